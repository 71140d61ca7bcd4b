#include "pack/link_resolve.h"

#include <cstring>

int make_link_root(int fd, BeneathRoot& root) { return make_beneath_root(fd, false, root); }

LinkResolution resolve_link_in_tree(const BeneathRoot& root, const std::string& link_rel) {
  LinkResolution resolution;
  BeneathTarget target;
  int err = 0;
  switch (resolve_beneath(root, link_rel, target, err)) {
    case Beneath::inside:
      resolution.verdict = LinkVerdict::inside;
      resolution.target = target.st;
      break;
    case Beneath::outside:
      resolution.verdict = LinkVerdict::outside;
      break;
    case Beneath::absolute:
      resolution.verdict = LinkVerdict::absolute;
      break;
    case Beneath::missing:
      resolution.verdict = LinkVerdict::missing;
      break;
    case Beneath::loop:
      resolution.verdict = LinkVerdict::loop;
      break;
    case Beneath::error:
      resolution.verdict = LinkVerdict::unreadable;
      break;
  }
  resolution.error = err;
  return resolution;
}

std::string describe_link_problem(const LinkResolution& resolution, const char* tree) {
  switch (resolution.verdict) {
    case LinkVerdict::inside:
      return "link stays inside " + std::string(tree);
    case LinkVerdict::outside:
      return "link leads outside " + std::string(tree);
    case LinkVerdict::absolute:
      return "absolute link: only a relative link stays inside " + std::string(tree);
    case LinkVerdict::missing:
      return "link leads nowhere (" + std::to_string(resolution.error) + ":" + strerror(resolution.error) + ")";
    case LinkVerdict::loop:
      return "too many levels of symbolic links";
    case LinkVerdict::unreadable:
      return "cannot follow link (" + std::to_string(resolution.error) + ":" + strerror(resolution.error) + ")";
  }
  return "link cannot be followed";
}
