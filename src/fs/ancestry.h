#pragma once

// Whether one directory lies below another, told by climbing ".." from the open directory and comparing
// device and inode: no path is resolved, so links and renames cannot make it lie.

#include "fs/file_id.h"

// 1 when the directory open at `dir_fd` is `ancestor` or lies below it, 0 when it does not (the climb
// reached "/"), -1 with errno set when a step cannot be taken.
int directory_is_within(int dir_fd, const FileId& ancestor);
