/*
 * Answers questions about paths from their text alone, except resolved_path, which asks the file
 * system.
 */
#include "crypto/paths.h"

#include <stdlib.h>

#include "crypto/handles.h"

std::string resolved_path(const std::string& path) {
  UniqueMalloc<char> real(realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

bool path_is_within(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, root.size(), root) != 0) return false;
  // With root "/usr", "/usr/bin" is inside and "/usrlocal" is not.
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Skips a run of slashes: "/a//b" gives "/a", while "/a" has nothing before its slash and gives
  // "/".
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}
