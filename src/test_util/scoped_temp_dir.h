// SPDX-License-Identifier: MIT
#pragma once

// A fresh directory for one unit test, removed with everything in it when the test ends.

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>

#include "fs/tree_removal.h"
#include "fs/unique_fd.h"

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/unit.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScopedTempDir() {
    if (path_.empty()) return;
    RemovalReport ignored;
    remove_entry_tree(AT_FDCWD, path_, path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in the directory `dir_path` but "." and "..", in listing order.
inline std::vector<std::string> list_names(const std::string& dir_path) {
  std::vector<std::string> names;
  UniqueDir dir(opendir(dir_path.c_str()));
  while (dir) {
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}
