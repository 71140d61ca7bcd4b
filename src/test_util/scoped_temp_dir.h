// SPDX-License-Identifier: MIT
#pragma once

// A fresh directory for one unit test, removed with everything in it when the test ends.

#include <stdlib.h>

#include <cstdio>
#include <string>

#include <fcntl.h>

#include "fs/tree_removal.h"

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
