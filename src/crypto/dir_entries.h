#pragma once

// Reading a directory's listing, shared by the walk, the removal and the packer.

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// The names in `dir`, in directory-stream order, without "." and "..". A read error ends the list
// early and leaves errno non-zero (it is cleared first, so callers that care can tell).
inline std::vector<std::string> read_entry_names(DIR* dir) {
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  return names;
}
