#pragma once

// The patch tree of a package, "patch_data", opened the same way by the installer and by the packer's
// --verify: it may be a link, but only to a directory inside the package other than the package itself.

#include "fs/unique_fd.h"

enum class PatchTree {
  opened,         // `tree` holds the directory
  outside,        // a link leading outside the package, or to the package itself
  not_directory,  // there, but not a directory
  unreachable,    // missing, or a lookup failed (err holds errno)
};

// Opens "patch_data" of the package directory open at `package_fd`, links resolved beneath the package
// (fs/beneath.h). Prints nothing.
PatchTree open_patch_tree(int package_fd, UniqueFd& tree, int& err);
