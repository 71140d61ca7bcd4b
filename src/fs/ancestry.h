// SPDX-License-Identifier: MIT
#pragma once

// Climbing from an open directory to "/" through "..", comparing device and inode: no path is resolved,
// so links and renames cannot make it lie.

#include <sys/stat.h>

#include <functional>

#include "fs/file_id.h"

enum class Climb {
  stopped,       // `visit` returned false for a directory on the way
  reached_root,  // `visit` accepted every directory, "/" last
  failed,        // a step could not be taken (errno set)
};

// Calls `visit` with the status of the directory open at `dir_fd`, then of each directory above it, "/"
// last, until `visit` returns false; with each, a descriptor (O_PATH) of it for as long as the call.
Climb climb_to_root(int dir_fd, const std::function<bool(const struct stat&, int fd)>& visit);

enum class Within {
  yes,      // the directory open at `dir_fd` is `ancestor` or lies below it
  no,       // the climb reached "/" without meeting it
  unknown,  // a step could not be taken (errno set)
};
Within directory_is_within(int dir_fd, const FileId& ancestor);
