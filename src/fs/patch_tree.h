// SPDX-License-Identifier: MIT
#pragma once

// The patch tree of a package, "patch_data", opened the same way by the installer and by the packer's
// --verify.

#include "fs/unique_fd.h"

enum class PatchTree {
  opened,         // `tree` holds the directory
  outside,        // a link leading outside the package, or to the package itself
  not_directory,  // there, but not a directory (with links refused: a link)
  unreachable,    // missing, or a lookup failed (err holds errno)
};

// Opens "patch_data" of the package directory open at `package_fd`. With `allow_link`, it may be a link,
// but only to a directory inside the package other than the package itself (resolved beneath the
// package, fs/beneath.h); without, it must be a directory itself (a package with a manifest holds only
// directories and regular files).
PatchTree open_patch_tree(int package_fd, bool allow_link, UniqueFd& tree, int& err);
