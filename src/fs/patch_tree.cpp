// SPDX-License-Identifier: MIT
#include "fs/patch_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/beneath.h"

// Opens the patch directory in one of two ways and sorts failures into verdicts. Without links a
// single openat settles it; with links the name is resolved beneath the package and the result is
// then checked for kind and identity.
PatchTree open_patch_tree(int package_fd, bool allow_link, UniqueFd& tree, int& err) {
  err = 0;
  if (!allow_link) {
    tree.reset(openat(package_fd, "patch_data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree) return PatchTree::opened;
    err = errno;
    // A link refused by these flags can show up as either errno.
    return err == ELOOP || err == ENOTDIR ? PatchTree::not_directory : PatchTree::unreachable;
  }
  BeneathRoot package;
  if (!make_beneath_root(package_fd, true, package, &err)) return PatchTree::unreachable;
  BeneathTarget target = resolve_beneath(package, "patch_data");
  err = target.err;
  switch (target.verdict) {
    case Beneath::inside:
      break;
    case Beneath::outside:
    case Beneath::absolute:
      return PatchTree::outside;
    default:
      return PatchTree::unreachable;
  }
  if (!S_ISDIR(target.st.st_mode)) return PatchTree::not_directory;
  // A link with the text "." resolves to the package itself, which device and inode reveal.
  if (file_id_of(target.st) == package.id) return PatchTree::outside;
  tree = std::move(target.dir);
  return PatchTree::opened;
}
