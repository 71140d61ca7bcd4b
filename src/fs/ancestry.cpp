// SPDX-License-Identifier: MIT
#include "fs/ancestry.h"

#include <fcntl.h>

#include "fs/unique_fd.h"

// Climbs from an open directory to "/" one ".." at a time, showing each directory to a callback;
// the containment test is that climb, stopped at a matching identity.
Climb climb_to_root(int dir_fd, const std::function<bool(const struct stat&, int fd)>& visit) {
  // A descriptor of its own, so that moving up closes this one and leaves the caller's open.
  UniqueFd cur(openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!cur || fstat(cur.get(), &st) != 0) return Climb::failed;
  for (;;) {
    if (!visit(st, cur.get())) return Climb::stopped;
    UniqueFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up || fstat(up.get(), &up_st) != 0) return Climb::failed;
    if (file_id_of(up_st) == file_id_of(st)) return Climb::reached_root;  // "/": its ".." is itself
    cur = std::move(up);
    st = up_st;
  }
}

Within directory_is_within(int dir_fd, const FileId& ancestor) {
  // The test is inverted: a match returns false, so `stopped` means found.
  switch (climb_to_root(dir_fd, [&](const struct stat& st, int) { return file_id_of(st) != ancestor; })) {
    case Climb::stopped:
      return Within::yes;
    case Climb::reached_root:
      return Within::no;
    case Climb::failed:
      break;
  }
  return Within::unknown;
}
