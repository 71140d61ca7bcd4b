#pragma once

// The packer's --verify: whether patch_apply of this build can decrypt a package, checked without
// writing anything.

#include <string>

#include "sign/public_key.h"

// Checks "<package_path>/patch_data" (plain concatenation, as patch_apply forms it): every regular file
// at any depth must be a whole ciphertext (ciphertext_check.h), real directories are walked, symbolic
// links are never followed (their targets are checked where they stand) but must stay inside the tree,
// anything else is bad, and the patch entry "patch" must be there and lead to a regular file. Prints one
// line per bad entry on standard output ("<path>: <reason>", "patch entry <path> is missing"), in
// byte order of the paths; when all is good a summary line there, otherwise "patch_pack: ..." on
// standard error. Returns 0 when all is good, -1 otherwise.
//
// A manifest ("<package_path>/manifest", sign/manifest.h) is checked against the files: each regular file
// listed, each listed file there with the listed SHA-256, nothing but directories and regular files.
// With `key`, the manifest and its signature "<package_path>/manifest.sig" must be there and the
// signature must verify with it.
int verify_package(const std::string& package_path, const PublicKey* key = nullptr);
