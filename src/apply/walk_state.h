#pragma once

// What a decryption run knows of the tree as it goes: where it is, what it has done.

#include <set>

#include "apply/staged_file.h"
#include "apply/status_line.h"
#include "fs/beneath.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"
#include "sign/manifest.h"

struct WalkState {
  UniqueFd root_fd;                  // the patch tree, once opened
  BeneathRoot root;                  // the same, for resolving links beneath it
  std::set<FileId> entered_dirs;     // directories walked or being walked in this run
  std::set<FileId> decrypted_files;  // files whose plaintext this run wrote
  std::set<FileId> failed_files;     // files that could not be read, decrypted or written
  int other_failures = 0;            // entries below the root whose files could not even be reached
  StatusLine* status = nullptr;      // where each entry's outcome goes, when the caller wants it
  const ManifestHashes* manifest = nullptr;  // a checked manifest: each file's ciphertext hash
  StagedFiles* staged = nullptr;     // files the check decrypted already, waiting to be put in place

  // Regular files of the tree that failed, and directories and entries that could not be examined:
  // when any did, the patch entry is not run.
  int failures() const { return static_cast<int>(failed_files.size()) + other_failures; }
};

