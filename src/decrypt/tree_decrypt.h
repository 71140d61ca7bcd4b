#pragma once

// The depth-first walk that decrypts every file of a package's patch tree in place.
//
// The walk (fs/tree_walk.h) takes each directory's entries in directory-stream order, "." and ".."
// skipped: directories are descended into once per run, regular files are decrypted once per run,
// anything else is skipped (not_regular). Links are resolved beneath the tree's root (fs/beneath.h):
// one leading inside is followed (the link stays, the file it leads to is replaced; a directory is
// walked), one leading outside is skipped (link_outside), one leading nowhere too (link_nowhere). A
// file reached again (a link to it, a hard link) is not handed to the decryption again. Every entry's
// outcome goes to the report, in the walk's order (decrypt/tree_event.h).
//
// With a checked manifest, every file is decrypted against its listed hash, and an entry that is not in
// it, or is neither a directory nor a regular file, changed after the check (changed). Files staged
// while the manifest was checked are put in place in their turn.
//
// With a pool, files are decrypted on its workers while the walk goes on, large ones in segments on all
// of them (decrypt/decrypt_queue.h, decrypt/segmented_decrypt.h). Without, everything happens on this
// thread, one file after the other.

#include <set>
#include <string>

#include "decrypt/staging.h"
#include "decrypt/tree_event.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"
#include "sign/manifest.h"

class WorkerPool;

// What the decryption did, for the patch entry (entry/run_entry.h).
struct DecryptResult {
  UniqueFd tree;               // the tree that was walked; empty when it could not be walked at all
  std::set<FileId> decrypted;  // the files now holding plaintext this run wrote
  int failures = 0;            // files that failed, and entries below the root that could not be
                               // examined, opened or checked: when any did, the entry is not run
};

// Walks and decrypts the tree open at `tree` (shown as `tree_path`). `manifest` (may be null) is the
// checked manifest, `staged` what was decrypted while it was checked. Returns the tree again in the
// result, or an empty one when the tree cannot be walked (its descriptor cannot be examined).
DecryptResult decrypt_tree(UniqueFd tree, const std::string& tree_path, const ManifestHashes* manifest,
                           Staging& staged, WorkerPool* pool, TreeReport& report);
