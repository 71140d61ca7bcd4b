#include "fs/patch_tree.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/beneath.h"

PatchTree open_patch_tree(int package_fd, UniqueFd& tree, int& err) {
  err = 0;
  BeneathRoot package;
  if (make_beneath_root(package_fd, true, package) != 0) {
    err = errno;
    return PatchTree::unreachable;
  }
  BeneathTarget target;
  switch (resolve_beneath(package, "patch_data", target, err)) {
    case Beneath::inside:
      break;
    case Beneath::outside:
    case Beneath::absolute:
      return PatchTree::outside;
    default:
      return PatchTree::unreachable;
  }
  if (!S_ISDIR(target.st.st_mode)) return PatchTree::not_directory;
  if (file_id_of(target.st) == package.id) return PatchTree::outside;
  tree = std::move(target.dir);
  return PatchTree::opened;
}
