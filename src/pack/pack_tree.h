#pragma once

// Writes the package's patch tree from a checked source tree.

#include <string>

#include "pack/source_check.h"

// Creates `tree_dir` (which must not exist) and below it, for each entry of `tree` in order: a
// directory, a symbolic link with the same text, or the file's ciphertext under the run's key and IV
// (AES-256-CBC, PKCS#7, no header), streamed chunk by chunk through a temporary file that a terminating
// signal removes (crypto/temp_file.h). Files take the source's permission bits, set-ID and sticky bits
// included; directories get theirs last, once nothing more is written into them. An entry that changed
// since it was checked stops the run. Returns 0, or -1 after printing why on standard error (the
// shared crypto helpers print their own line on standard output first). Leaves what it wrote on
// failure: the caller removes the whole directory.
int write_package_tree(const SourceTree& tree, const std::string& tree_dir);
