// SPDX-License-Identifier: MIT
#include "fs/mount_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "fs/unique_fd.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

// The "mnt_id:" line of /proc/self/fdinfo/<fd>.
bool fdinfo_mount_id(int fd, unsigned long long* id, int* err) {
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  UniqueFd file(open(info.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    *err = errno;
    return false;
  }
  char text[1024];
  const ssize_t got = read(file.get(), text, sizeof text - 1);
  if (got < 0) {
    *err = errno;
    return false;
  }
  text[got] = '\0';
  const char* line = strstr(text, "mnt_id:");
  if (line == nullptr || sscanf(line, "mnt_id: %llu", id) != 1) {
    *err = ENOTSUP;
    return false;
  }
  return true;
}

}  // namespace

bool mount_id_at(int dir_fd, const char* name, unsigned long long* id, int* err) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct statx sx {};
  if (statx(dir_fd, name, flags, STATX_MNT_ID, &sx) == 0) {
    // No mount has id 0: an emulator (qemu-user) may say it knows the id and pass none.
    if ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id != 0) {
      *id = sx.stx_mnt_id;
      return true;
    }
  } else if (errno != ENOSYS) {
    *err = errno;
    return false;
  }
  if (*name == '\0') return fdinfo_mount_id(dir_fd, id, err);
  UniqueFd path(openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path) {
    *err = errno;
    return false;
  }
  return fdinfo_mount_id(path.get(), id, err);
}

MountFacts mount_facts(unsigned long long id) {
  MountFacts facts;
  FILE* info = fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return facts;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, info) > 0) {
    // <mount id> <parent id> <major:minor> <root> <mount point> <options> [optional...] - <type> <source> <super options>
    unsigned long long found = 0;
    if (sscanf(line, "%llu", &found) != 1 || found != id) continue;
    const char* rest = strstr(line, " - ");
    if (rest == nullptr) break;
    std::istringstream fields(rest + 3);
    std::string source;
    std::string options;
    fields >> facts.type >> source >> options;
    if (facts.type == "overlay") {
      std::istringstream list(options);
      for (std::string option; std::getline(list, option, ',');) {
        // Older kernels list the mount option as given, newer ones as the fsync mode it sets.
        if (option == "volatile" || option == "fsync=volatile") facts.volatile_overlay = true;
      }
    }
    break;
  }
  free(line);
  fclose(info);
  return facts;
}
