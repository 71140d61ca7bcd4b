// SPDX-License-Identifier: MIT
#pragma once

// Writes the package's patch tree from a checked source tree.

#include <string>

#include "pack/source_check.h"
#include "sign/manifest.h"
#include "sign/metadata.h"

// Creates the directory "patch_data" in the open (new, empty) package directory `package_fd` and below
// it, walking the source again through descriptors in the checked order: for each entry a directory, a
// symbolic link with the same text, or the file's ciphertext under the run's key and IV (AES-256-CBC,
// PKCS#7, no header), streamed chunk by chunk through a temporary file that a terminating signal
// removes (fs/temp_file.h). Everything is created relative to the directory it goes into; files take
// the source's permission bits (set-ID and sticky included) on their open descriptor, directories get
// theirs last, through their own descriptor, once nothing more is written into them. An entry that
// changed since it was checked stops the run. `tree_path` names the new tree in messages. Returns 0,
// or -1 after printing why on standard error (the shared crypto helpers print their own line on
// standard output first). Leaves what it wrote on failure: the caller removes the whole directory.
// With `hashes`, also records the SHA-256 of every ciphertext written, by its path below patch_data; in
// `metadata`, the mode of every directory and file written and the size of every ciphertext. No mode
// written lets others write (the source check strips that bit).
int write_package_tree(const SourceTree& tree, int package_fd, const std::string& tree_path, ManifestHashes* hashes,
                       PackageMetadata& metadata);
