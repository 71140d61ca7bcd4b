#pragma once

// Where a symbolic link of a tree leads when the tree is moved elsewhere (into a package): the link text
// is followed step by step inside the tree, as the kernel would with the tree's root as the top. Going
// above the root, or an absolute text anywhere on the way, leaves the tree wherever it is placed.

#include <string>

enum class LinkVerdict {
  inside,      // leads to an existing entry of the tree
  outside,     // ".." climbs above the tree's root
  absolute,    // an absolute link text on the way
  missing,     // the target, or a directory on the way, does not exist
  loop,        // more than 40 links on the way
  unreadable,  // an entry on the way cannot be examined (error holds errno)
};

struct LinkResolution {
  LinkVerdict verdict = LinkVerdict::missing;
  std::string target;  // for `inside`: the target's path below the root ("" for the root itself)
  int error = 0;       // for `unreadable`
};

// Resolves the link at `link_rel` (a path below `root` whose directories are real directories).
LinkResolution resolve_link_in_tree(const std::string& root, const std::string& link_rel);

// A short phrase saying why a link is refused, for messages; `tree` names the tree ("the source tree",
// "the package"). Only for verdicts other than `inside`.
std::string describe_link_problem(const LinkResolution& resolution, const char* tree);
