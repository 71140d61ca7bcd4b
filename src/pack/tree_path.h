#pragma once

// Paths below a tree's root, as the packer keeps them: relative, '/'-separated, "" for the root itself.

#include <string>

#include "crypto/paths.h"

// "<root>/<rel>", or the root itself for "".
inline std::string join_tree_path(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}
