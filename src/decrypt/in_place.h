// SPDX-License-Identifier: MIT
#pragma once

// Decrypting a file where it is, for a file whose plaintext cannot be staged beside the tree (no room
// for a copy even alone, a directory this user may not write, another file system): chunk by chunk, and
// before a chunk is overwritten its ciphertext is saved in the state directory beside the journal
// (alternately in two chunk files) and the journal says which chunk that is (progress/journal.h), so
// that a run cut short anywhere leaves a file that the next run finishes. Slow by design: three flushes
// a chunk. A file with more names than the tree holds for it (a hard link from outside the package) is
// never written: it fails (outside_link).

#include <string>
#include <vector>

#include "decrypt/file_decrypt.h"
#include "fs/unique_fd.h"
#include "progress/journal.h"
#include "sign/metadata.h"

constexpr size_t in_place_chunk_size = 64 * 1024;

// Decrypts the file `name` of `dir_fd` (`rel` below patch_data) in place; `plain.plain_sha256` is what
// its plaintext must hash to (learnt by decrypting it into nowhere first), `names_in_tree` how many
// names the tree has for it. The journal's directory holds the chunk files. With `resume` (the journal
// of an earlier run that was cut short on this file), goes on from where that run was. On success the
// file holds its plaintext, with its mode and owner (it is the same file), and the journal says so.
// `record` on a failure to save a chunk or write the journal; `changed` when the plaintext is not the
// one expected (the file is then broken). `progress` is told after each chunk how far the file is.
FileResult decrypt_in_place(int dir_fd, const std::string& name, const std::string& rel, const RecordedPlain& plain,
                            size_t names_in_tree, Journal& journal, const InPlaceProgress* resume,
                            const ReadProgress* progress = nullptr);

// Decrypting a file without room for a copy into a new file in the same space, where the file system
// frees a ciphertext's blocks as they are done (Staging::moves_files): the new file is made in the
// package's move directory (move_dir_name, this user's own, kept across runs until the move ends), and
// chunk by chunk its plaintext is written and flushed, the journal records how far it is (the moved
// line, flushed) and only then is the chunk's ciphertext freed (a hole punched, block-aligned). The
// whole new file is checked against `plain.plain_sha256` (learnt by decrypting into nowhere first)
// before it takes the name; the package's file, the inode that came with the package, is never
// written, so nothing a descriptor opened on it before the hand-over writes reaches the plaintext.
// Two flushes a chunk; chunks of `chunk_size` bytes (a multiple of the block size, 64 KiB at least),
// each read, decrypted and written a buffer of cipher_chunk_size at a time, so that the chunk follows
// the room there is and the memory does not. The plaintext is hashed as it is written (what earlier runs
// of a resumed move wrote is read back first).
//
// `package_fd`: the package's top directory; `dir_fd`/`name`: the file, `rel` below patch_data;
// `others`: its other names in the tree (hard links, whose directories the caller found again on the
// same mount); `signed_entry`: the signed mode, if any. A file with a name outside the tree is not
// moved (outside_link): that name would keep the freed file. The other names go to the journal with the
// move; once the new file is whole and checked, each that still holds the package's file is re-pointed
// at it (an exchange, its directory flushed), and only then does the file's own name take it: at every
// instant each name holds the package's file or the whole new one.
//
// With `resume` (a move line of the journal, the run cut short), goes on from the last moved line, or,
// where the new file has the name already, only ends the move (`others`: the journal's other names). On
// success the names hold the new file, with the file's mode and owner, and the journal says so (a
// staged line for each: the new file's handle and size). `neither` when what the journal says cannot be
// found again (the move directory or its file replaced); `changed` when the plaintext is not the one
// expected; `write` with ENOSPC where even one chunk does not fit (nothing is freed before its chunk is
// written, so the same command goes on). An other name no longer found holding the package's file (nor
// the new one) is left as it is, and says so in its `step` (`moved`), as one that could not be
// re-pointed does (`commit`, `err`); a fault of the system there stops the move before the file's own
// name is taken (`commit`, `err`), for the same command to finish.
constexpr size_t move_chunk_min = 64 * 1024;
constexpr size_t move_chunk_max = 64 * 1024 * 1024;
// The chunk size for a file system with `free_bytes` free: half of it, within the bounds above (the
// plaintext of a chunk is written before its ciphertext is freed; the other half is left to whatever
// else writes there meanwhile).
size_t move_chunk_size(unsigned long long free_bytes);

// Another name in the tree of a file being moved.
struct MovedName {
  UniqueFd dir;      // its directory, found again (not open: not found)
  std::string name;  // its name there
  std::string rel;   // its path below patch_data
  FileResult::Step step = FileResult::Step::done;  // what became of it
  int err = 0;
};

FileResult decrypt_into_new_file(int package_fd, int dir_fd, const std::string& name, const std::string& rel,
                                 std::vector<MovedName>& others, const RecordedPlain& plain,
                                 const EntryMetadata* signed_entry, size_t chunk_size, Journal& journal,
                                 const InPlaceProgress* resume, const ReadProgress* progress = nullptr);
