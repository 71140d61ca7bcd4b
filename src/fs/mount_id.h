// SPDX-License-Identifier: MIT
#pragma once

// Which mount a file is on. Two places can be renamed into each other only on one mount: rename(2)
// fails with EXDEV between two mounts whatever their devices say, and on an overlay a file's st_dev is
// that of the layer it is in (it differs from its directory's), while the overlay renames and
// exchanges between its files all the same. So "the same file system" is the same mount id.

#include <string>

// The mount id of `name` in the directory open at `dir_fd` (links not followed; "" for the directory
// itself): statx's STATX_MNT_ID (Linux 5.8 and later), else the "mnt_id" of /proc/self/fdinfo for a
// descriptor opened on it (O_PATH). Returns false with the errno in `err` when neither tells.
bool mount_id_at(int dir_fd, const char* name, unsigned long long* id, int* err);

// What /proc/self/mountinfo says of the mount `id`: its file system type ("" when it is not listed)
// and whether it is an overlay mounted "volatile" (nothing written to it survives a crash, whatever is
// flushed).
struct MountFacts {
  std::string type;
  bool volatile_overlay = false;
};
MountFacts mount_facts(unsigned long long id);
