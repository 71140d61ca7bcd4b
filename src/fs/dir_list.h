// SPDX-License-Identifier: MIT
#pragma once

// Reading a directory's listing through its descriptor, shared by every walk of both tools.

#include <string>
#include <vector>

struct DirName {
  std::string name;
  unsigned char type = 0;  // d_type: DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN
};

// Reads the names in the open directory `dir_fd`, in directory-stream order, without "." and "..".
// The listing goes through a descriptor of its own (dir_fd and its offset stay as they are) that is
// closed before this returns. Returns false with the errno in `err` when the directory cannot be opened
// (no names) or a read fails part-way (the names read before it are kept).
bool list_directory(int dir_fd, std::vector<DirName>& names, int* err);

// Byte order of the names, as the packer keeps its trees.
void sort_by_name(std::vector<DirName>& names);
