#include "pack/link_resolve.h"

#include "common/messages.h"

int make_link_root(int fd, BeneathRoot& root) { return make_beneath_root(fd, false, root); }

LinkResolution resolve_link_in_tree(const BeneathRoot& root, const std::string& link_rel) {
  LinkResolution resolution;
  BeneathTarget target;
  resolution.verdict = resolve_beneath(root, link_rel, target, resolution.error);
  if (resolution.verdict == Beneath::inside) resolution.target = target.st;
  return resolution;
}

std::string describe_link_problem(const LinkResolution& resolution, const char* tree) {
  switch (resolution.verdict) {
    case Beneath::inside:
      return "link stays inside " + std::string(tree);
    case Beneath::outside:
      return "link leads outside " + std::string(tree);
    case Beneath::absolute:
      return "absolute link: only a relative link stays inside " + std::string(tree);
    case Beneath::missing:
      return "link leads nowhere " + errno_text(resolution.error);
    case Beneath::loop:
      return "too many levels of symbolic links";
    case Beneath::error:
      return "cannot follow link " + errno_text(resolution.error);
  }
  return "link cannot be followed";
}
