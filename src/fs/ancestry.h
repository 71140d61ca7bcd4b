#pragma once

// Climbing from an open directory to "/" through "..", comparing device and inode: no path is resolved,
// so links and renames cannot make it lie.

#include <sys/stat.h>

#include <functional>

#include "fs/file_id.h"

// Calls `visit` with the status of the directory open at `dir_fd`, then of each directory above it, "/"
// last, until `visit` returns false. Returns 1 when `visit` stopped the climb, 0 when it accepted "/"
// too, -1 with errno set when a step cannot be taken.
int climb_to_root(int dir_fd, const std::function<bool(const struct stat&)>& visit);

// 1 when the directory open at `dir_fd` is `ancestor` or lies below it, 0 when it does not (the climb
// reached "/"), -1 with errno set when a step cannot be taken.
int directory_is_within(int dir_fd, const FileId& ancestor);
