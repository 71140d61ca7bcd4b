// SPDX-License-Identifier: MIT
#pragma once

// The refusals of the packer's source tree, all found before anything is created, and the list of what
// the package will hold.

#include <sys/types.h>

#include <string>
#include <vector>

#include "fs/unique_fd.h"

struct SourceEntry {
  std::string rel;        // path below the source root; "" for the root itself
  mode_t mode = 0;        // type and permission bits, as fstatat gave them (links not followed)
  off_t size = 0;         // for a regular file: its size when it was checked
  std::string link_text;  // for a symbolic link: its text, copied as it is
};

struct SourceTree {
  std::string root;                  // the source directory as given, without trailing slashes
  UniqueFd root_fd;                  // the source directory, opened once; everything below goes through it
  std::vector<SourceEntry> entries;  // root first, then depth first, names in byte order
};

// Checks `source` and everything below it, through descriptors (fs/tree_walk.h): it must be a directory
// holding a regular file "patch"; every entry must be a regular file the process can read, a directory
// it can list, or a symbolic link that stays inside the tree once packed (see link_resolve.h). Prints
// every problem found as one line "patch_pack: ..." on standard error and returns -1 if there was any;
// otherwise fills `tree` and returns 0. Warns (and still returns 0) when the patch entry has no execute
// bit. Without `allow_links` (a package to be signed), a symbolic link is refused too.
int check_source_tree(const std::string& source, SourceTree& tree, bool allow_links = true);
