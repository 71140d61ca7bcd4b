// SPDX-License-Identifier: MIT
#pragma once

// Decrypting every file of a package's patch tree, all or nothing and durably:
//
//   1. The walk (fs/tree_walk.h) takes each directory's entries in directory-stream order, "." and ".."
//      skipped, and decrypts each regular file into the staging directory (decrypt/staging.h), as many
//      as the file system has room for; the others it decrypts into nowhere, to know that they decrypt
//      and what their plaintext is. Directories are descended into once per run; anything but a
//      regular file is skipped (not_regular). Links are resolved beneath the tree's root
//      (fs/beneath.h): one leading inside is followed (the link stays, the file it leads to is
//      decrypted; a directory is walked), one leading outside is skipped (link_outside), one leading
//      nowhere too (link_nowhere). No file is decrypted twice in a run. Every entry's outcome goes to
//      the report, in the walk's order (decrypt/tree_event.h).
//   2. When a single file failed, nothing more is put in place: the staging is removed. A tree of up to
//      Staging::batch_files files that fits beside itself is then still all ciphertext; a larger one may
//      have had batches put in place already (see 3), which changes nothing of the outcome: a package
//      whose file failed is removed, its entry not run.
//   3. Otherwise the staged plaintexts are flushed (one syncfs), journalled (one flush), and exchanged
//      with their ciphertexts, each in its directory opened again by its path (the same directory and
//      file, by device and inode); what is not found so is looked for by a walk from the root by name.
//      When Staging::batch_files plaintexts wait, or the room is taken, this is done before the walk
//      goes on, for those reached by their one name (a file of more names waits for the end, when every
//      name is known), and the room measured again: what is held for the waiting plaintexts is bounded
//      whatever the tree, and each file is decrypted once.
//   4. The files that were not staged follow, in batches as the room allows, each batch flushed,
//      recorded and exchanged the same way; a file that does not fit even alone, or whose directory
//      this user may not write, is decrypted where it is (decrypt/in_place.h).
//
// With a checked manifest, every file is decrypted against its listed hash, and an entry that is not in
// it, or is neither a directory nor a regular file, changed after the check (changed). With the record
// of an interrupted run (its journal), a file it lists is done when it holds its plaintext, decrypted
// when it still holds its ciphertext, and a failure otherwise (neither); with a checked manifest, only a
// plaintext the journal binds to the ciphertext digest the manifest gives counts.
//
// With a pool, files are decrypted on its workers while the walk goes on, large ones in segments on all
// of them (decrypt/decrypt_queue.h, decrypt/segmented_decrypt.h).
//
// The report hears how far the work is (decrypt/tree_event.h): each file's share of the decryption
// pass as it is read (its signed size, or its size), another name of a file handled already at once;
// a file staged while the manifest was checked had its share then. The later decryption of a deferred
// file, into a later batch or where it is, is told in progress only (its share was told when it was
// decrypted into nowhere), but for a file an interrupted run began in place, which has its share there.
// Nothing of the commit walk is long: each exchange is one rename.

#include <set>
#include <string>

#include "common/system_fault.h"
#include "decrypt/file_id_set.h"
#include "decrypt/staging.h"
#include "decrypt/tree_event.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"
#include "progress/journal.h"
#include "sign/path_table.h"

class WorkerPool;

// What the decryption did, for the patch entry (entry/run_entry.h).
struct DecryptResult {
  UniqueFd tree;               // the tree that was walked; empty when it could not be walked at all
  FileIdSet decrypted;         // the files now holding plaintext this run wrote or found written
  int failures = 0;            // files that failed, and entries below the root that could not be
                               // examined, opened or checked: when any did, the entry is not run
  int failed_files = 0;        // of them: files (each once, whichever names reach it)
  int failed_dirs = 0;         // of them: directories that could not be opened or listed
  SystemFault fault;           // a fault of the system stopped the decryption (the package is to be
                               // kept)
};

// What the decryption is given besides the tree.
struct DecryptPlan {
  std::string package_path;                  // for messages about the files beside the tree
  const PathTable* signed_files = nullptr;   // the checked manifest and metadata, if any: each file's
                                             // ciphertext digest, signed mode and size
  const JournalState* progress = nullptr;    // the journal of an interrupted run, if any
  Journal* journal = nullptr;                // the journal to write (none for a check)
  std::string journal_path;                  // for messages
};

// Walks and decrypts the tree open at `tree` (shown as `tree_path`), staging in `staging`. Returns the
// tree again in the result, or an empty one when the tree cannot be walked (its descriptor cannot be
// examined). Messages for the in-place decryption go to the report as well. With a staging that is not
// open (a check), every file is decrypted into nowhere and nothing is written: `decrypted` then holds
// the files that would be.
DecryptResult decrypt_tree(UniqueFd tree, const std::string& tree_path, const DecryptPlan& plan, Staging& staging,
                           WorkerPool* pool, TreeReport& report);
