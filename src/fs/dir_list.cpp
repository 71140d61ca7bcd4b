// SPDX-License-Identifier: MIT
#include "fs/dir_list.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/unique_fd.h"

bool list_directory(int dir_fd, std::vector<DirName>& names, int* err) {
  names.clear();
  UniqueFd own(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) {
    *err = errno;
    return false;
  }
  UniqueDir dir(fdopendir(own.get()));
  if (!dir) {
    *err = errno;
    return false;
  }
  own.release();  // the stream owns it now
  for (;;) {
    // readdir tells the end from an error by errno alone, and keeping a name may have set it.
    errno = 0;
    const struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(DirName{entry->d_name, entry->d_type});
    }
  }
  if (errno != 0) {
    *err = errno;
    return false;
  }
  return true;
}

void sort_by_name(std::vector<DirName>& names) {
  std::sort(names.begin(), names.end(), [](const DirName& a, const DirName& b) { return a.name < b.name; });
}
