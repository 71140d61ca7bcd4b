// SPDX-License-Identifier: MIT
#pragma once

// Where a symbolic link of a tree leads when the tree is moved elsewhere (into a package): the link is
// followed beneath the tree's root descriptor (fs/beneath.h), the root as the top. Going above the root,
// or an absolute text anywhere on the way, leaves the tree wherever it is placed.

#include <string>

#include "fs/beneath.h"

// A tree root for resolve_beneath: `fd` is the tree's root directory, kept open by the caller. Every
// absolute link text counts as leaving the tree (none is known to stay inside once the tree moves).
bool make_link_root(int fd, BeneathRoot& root);

// A short phrase saying why a link is refused, for messages; `tree` names the tree ("the source tree",
// "the package"). Only for verdicts other than `inside`.
std::string describe_link_problem(const BeneathTarget& target, const char* tree);
