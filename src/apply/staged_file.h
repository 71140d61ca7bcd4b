#pragma once

// Large files decrypted while the manifest is checked, in the same read that hashes them, so that a
// signed package's large files are read once: the plaintext waits under its temporary name (registered
// for removal on a terminating signal) until the walk reaches the file and puts it in place, or is
// removed when the package is refused. Nothing is in place before the whole check has passed.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/messages.h"
#include "fs/file_id.h"
#include "fs/temp_file.h"
#include "fs/unique_fd.h"

struct StagedFile {
  UniqueFd dir;         // the directory holding the file and its temporary file
  std::string name;
  FileId cipher_id;     // the file as it was read
  TempFile temp;        // the whole plaintext, closed, owner and mode copied
  FileId plaintext_id;
};

// By the directory's identity and the name in it.
using StagedFiles = std::map<std::pair<FileId, std::string>, std::unique_ptr<StagedFile>>;

// At most this many files wait at once (each holds a descriptor and a temporary file's slot).
constexpr size_t max_staged_files = 8;
