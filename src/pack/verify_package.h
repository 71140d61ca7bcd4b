// SPDX-License-Identifier: MIT
#pragma once

// The packer's --verify: whether patch_apply of this build can decrypt a package, checked without
// writing anything.

#include <string>
#include <vector>

#include "sign/public_key.h"

// Checks "<package_path>/patch_data" (plain concatenation, as patch_apply forms it): every regular file
// at any depth must be a whole ciphertext (ciphertext_check.h), real directories are walked, symbolic
// links are never followed (their targets are checked where they stand) but must stay inside the tree,
// anything else is bad, and the patch entry "patch" must be there and lead to a regular file. Prints one
// line per bad entry on standard output ("<path>: <reason>", "patch entry <path> is missing"), in
// byte order of the paths; when all is good a summary line there, otherwise "patch_pack: ..." on
// standard error. Returns 0 when all is good, -1 otherwise.
//
// The signed files (sign/package_manifest.h) are checked against the files as the installer checks
// them, and each problem is one line in the installer's words (sign/signed_check.h): each regular file
// listed, each listed file there with the listed SHA-256, every directory and file with the mode and
// size the metadata gives, nothing but directories and regular files. With `keys`, the manifest and its
// signature "<package_path>/manifest.sig" must be there and the signature must verify with one of them.
int verify_package(const std::string& package_path, const std::vector<PublicKey>& keys = {});
