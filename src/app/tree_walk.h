#pragma once

// The depth-first walk that decrypts every file of a package's patch tree in place.

#include <set>
#include <string>

#include "crypto/file_decrypt.h"

struct WalkState {
  std::string tree_real_path;        // the patch tree's resolved path; links must stay below it
  std::set<FileId> entered_dirs;     // directories walked or being walked in this run
  std::set<FileId> decrypted_files;  // files whose plaintext this run wrote
};

// Decrypts the tree "<package_path>/patch_data". Returns -1 when the tree root cannot be opened
// ("Can't open %s\n" on standard error) or is a link leading outside the package ("Skipping %s: link
// leads outside the package\n" on standard output); 0 otherwise, whatever happened to single files.
int decrypt_package_tree(const char* package_path, WalkState& state);

// Walks `dir_path` depth first, entries in directory-stream order, "." and ".." skipped: directories
// are descended into once per run, regular files are decrypted once per run, anything else is skipped
// with "Skipping %s: not a regular file\n", links leading outside the tree with
// "Skipping %s: link leads outside the package\n" (standard output). Returns 0 when the directory was
// listed, -1 when it cannot be opened ("Can't open %s\n" on standard error).
int walk_patch_tree(const std::string& dir_path, WalkState& state);
