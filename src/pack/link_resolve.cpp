// SPDX-License-Identifier: MIT
#include "pack/link_resolve.h"

#include "common/messages.h"

// Sets up the root that links are followed beneath, and words a refused link for messages.
bool make_link_root(int fd, BeneathRoot& root) { return make_beneath_root(fd, false, root); }

std::string describe_link_problem(const BeneathTarget& target, const char* tree) {
  switch (target.verdict) {
    case Beneath::inside:
      return "link stays inside " + std::string(tree);
    case Beneath::outside:
      return "link leads outside " + std::string(tree);
    case Beneath::absolute:
      return "absolute link: only a relative link stays inside " + std::string(tree);
    // Only this verdict and the last two read target.err, so it must be set for them.
    case Beneath::missing:
      return "link leads nowhere " + errno_text(target.err);
    case Beneath::loop:
      return "too many levels of symbolic links";
    case Beneath::error:
    case Beneath::untrusted:
      return "cannot follow link " + errno_text(target.err);
  }
  // Reached only for a value that is no enumerator, as the switch covers them all.
  return "link cannot be followed";
}
