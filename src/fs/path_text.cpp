// SPDX-License-Identifier: MIT
#include "fs/path_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Splits, joins and normalises path text, and reads link text from the kernel. The text functions
// build on two steps, trimming trailing slashes and splitting into components, and do not touch
// the file system. The link readers at the end do, and they report failure through an errno.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  const std::string trimmed = without_trailing_slashes(path);
  const size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Skips a whole run of slashes: "a//pkg" gives "a", while in "//pkg" nothing but slashes comes
  // before the name, so the parent is "/".
  const size_t end = trimmed.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : trimmed.substr(0, end + 1);
}

std::string last_component(const std::string& path) {
  const std::string trimmed = without_trailing_slashes(path);
  if (trimmed == "/") return trimmed;
  const size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string join_path(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    // The end of the text acts as a last slash, so the final component is kept and the loop then
    // ends.
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string lexically_absolute(const std::string& path, const std::string& cwd) {
  std::string joined = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::string result;
  for (const std::string& part : split_path(joined)) {
    // With cwd "/w", "./a/../b" becomes "/w/a/../b". Folding ".." away could name another place if
    // "a" is a link.
    if (part != ".") result += "/" + part;
  }
  return result.empty() ? "/" : result;
}

void prepend_components(const std::string& path, std::deque<std::string>& pending) {
  const std::vector<std::string> parts = split_path(path);
  // Inserting the range as a whole keeps its order: "x/y" before a pending "z" gives x, y, z.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool kernel_path_of(int fd, std::string& text, int* err) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return read_link_text(AT_FDCWD, link.c_str(), text, err);
}

bool read_link_text(int dir_fd, const char* name, std::string& text, int* err) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t got = readlinkat(dir_fd, name, buffer.data(), buffer.size());
    if (got < 0) {
      *err = errno;
      return false;
    }
    // readlinkat cuts long text short without an error, so a completely filled buffer may hold
    // only part of it. A result of 256 bytes is read again with 512.
    if (static_cast<size_t>(got) < buffer.size()) {
      text.assign(buffer.data(), static_cast<size_t>(got));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}
