#pragma once

// Paths below a tree's root, as the packer keeps them: relative, '/'-separated, "" for the root itself.

#include <string>

// "<root>/<rel>", or the root itself for "".
inline std::string join_tree_path(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

// `path` without trailing slashes; "/" (or "//...") stays "/".
inline std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether `path` is `root` or lies below it; both absolute, without "." or ".." components.
inline bool path_is_within(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}
