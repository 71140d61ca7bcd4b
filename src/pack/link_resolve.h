#pragma once

// Where a symbolic link of a tree leads when the tree is moved elsewhere (into a package): the link is
// followed beneath the tree's root descriptor (fs/beneath.h), the root as the top. Going above the root,
// or an absolute text anywhere on the way, leaves the tree wherever it is placed.

#include <sys/stat.h>

#include <string>

#include "fs/beneath.h"

struct LinkResolution {
  // inside: leads to an existing entry of the tree; outside: ".." climbs above the root; absolute: an
  // absolute link text on the way; missing: the target, or a directory on the way, does not exist;
  // loop: more than 40 links on the way; error: an entry on the way cannot be examined.
  Beneath verdict = Beneath::missing;
  int error = 0;          // errno for `missing`, `loop` and `error`
  struct stat target {};  // for `inside`: the entry it leads to
};

// A tree root for resolve_link_in_tree: `fd` is the tree's root directory, kept open by the caller.
// Every absolute link text counts as leaving the tree.
int make_link_root(int fd, BeneathRoot& root);

// Resolves the link at `link_rel` (its path below the root).
LinkResolution resolve_link_in_tree(const BeneathRoot& root, const std::string& link_rel);

// A short phrase saying why a link is refused, for messages; `tree` names the tree ("the source tree",
// "the package"). Only for verdicts other than `inside`.
std::string describe_link_problem(const LinkResolution& resolution, const char* tree);
