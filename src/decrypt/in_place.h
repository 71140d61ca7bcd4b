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

#include "decrypt/file_decrypt.h"
#include "progress/journal.h"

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
