// SPDX-License-Identifier: MIT
#pragma once

// A file's identity on this system: device and inode, as stat gives them.

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

inline FileId file_id_of(const struct stat& status) { return FileId{status.st_dev, status.st_ino}; }
