// SPDX-License-Identifier: MIT
#include "progress/state_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "fs/full_io.h"
#include "fs/owner_rule.h"
#include "fs/path_text.h"

namespace {

constexpr char lock_name[] = "lock";
// The most that is read back of a holder's package path; a longer one is cut in the message.
constexpr size_t holder_limit = 4096;

// Opens the directory `path` (links followed: the device's own configuration chose it), making it when
// missing: the last component only, or with `parents` every missing one.
UniqueFd open_or_make(const std::string& path, bool create, bool parents, int* err) {
  UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The errno is stored even when the open succeeds, so a caller must look at the descriptor first
  // and at the error only when there is none.
  if (dir || errno != ENOENT || !create) {
    *err = errno;
    return dir;
  }
  const std::string trimmed = without_trailing_slashes(path);
  const std::string parent = parent_of(trimmed);
  // The recursion ends at a directory that exists or at a path that is its own parent.
  if (parents && parent != trimmed) {
    UniqueFd above = open_or_make(parent, true, true, err);
    if (!above) return dir;
  }
  // EEXIST is accepted because another run may have made the directory since the first open; the
  // open below still fails if the name is not a directory.
  if (mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = errno;
    return dir;
  }
  dir.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  *err = errno;
  return dir;
}

}  // namespace

// The first source that is set wins, an empty string counting as unset. A relative XDG_STATE_HOME
// or HOME is passed over, since the directory would then depend on where the command was started.
StateDirChoice choose_state_dir(const std::string& option, const char* setting, const char* xdg_state_home,
                                const char* home, bool is_root, const char* built_in) {
  StateDirChoice choice;
  if (!option.empty()) {
    choice.path = option;
  } else if (setting != nullptr && *setting != '\0') {
    choice.path = setting;
  } else if (!is_root && xdg_state_home != nullptr && *xdg_state_home == '/') {
    choice.path = std::string(xdg_state_home) + "/patch_apply";
    // Set only for the two defaults of a user. For a directory named by option, setting or build,
    // a missing parent is an error: with /data missing, /data/state is not made.
    choice.make_parents = true;
  } else if (!is_root && home != nullptr && *home == '/') {
    choice.path = std::string(home) + "/.local/state/patch_apply";
    choice.make_parents = true;
  } else {
    choice.path = built_in;
  }
  return choice;
}

StateDirOpen open_state_dir(const StateDirChoice& choice, bool create, StateDir& dir, std::string* offender, int* err) {
  dir.path = choice.path;
  dir.fd = open_or_make(choice.path, create, choice.make_parents, err);
  if (!dir.fd) {
    if (*err == ENOENT && !create) return StateDirOpen::missing;
    // These errors concern the path itself or the rights on it, so the caller can name it; the
    // others, such as ENOSPC or EROFS, are reported by errno.
    if (*err == ENOTDIR || *err == EACCES || *err == EPERM || *err == ELOOP) {
      *offender = choice.path;
      return StateDirOpen::refused;
    }
    return StateDirOpen::fault;
  }
  // Owner and mode are read from the open descriptor, not the path, so they belong to the
  // directory that is used even if the path is renamed meanwhile.
  struct stat st {};
  if (fstat(dir.fd.get(), &st) != 0) {
    *err = errno;
    return StateDirOpen::fault;
  }
  // Its own, and nobody else may write it: what it holds decides what root believes.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *offender = choice.path;
    return StateDirOpen::refused;
  }
  if (geteuid() == 0 && !ancestors_keep_owner_rule(dir.fd.get(), offender)) return StateDirOpen::refused;
  struct statfs fs {};
  // A failed fstatfs() does not fail the open; the directory then counts as not in memory.
  if (fstatfs(dir.fd.get(), &fs) == 0) {
    // The magic numbers are 32 bits; f_type is a signed int on 32-bit ARM, a long elsewhere.
    const auto type = static_cast<unsigned int>(fs.f_type);
    if (type == TMPFS_MAGIC) {
      dir.in_memory = true;
      dir.fs_name = "tmpfs";
    } else if (type == RAMFS_MAGIC) {
      dir.in_memory = true;
      dir.fs_name = "ramfs";
    }
  }
  return StateDirOpen::opened;
}

InstallLock::Taken InstallLock::take(int state_fd, bool exclusive, std::string* holder, int* err) {
  // An install opens for writing because announce() writes through the same descriptor; a check
  // opens read-only and creates nothing.
  fd_.reset(exclusive ? openat(state_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                      : openat(state_fd, lock_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_) {
    *err = errno;
    return !exclusive && errno == ENOENT ? Taken::no_lock : Taken::fault;
  }
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = errno != 0 ? errno : EINVAL;
    return Taken::fault;
  }
  // LOCK_NB returns at once instead of waiting for the other run. The kernel drops the lock when
  // the open file is closed, so even a killed run leaves none behind, and O_CLOEXEC keeps a
  // program started by exec from holding it on.
  if (flock(fd_.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    *err = errno;
    if (errno != EWOULDBLOCK) return Taken::fault;
    char text[holder_limit];
    // The text may be empty, as the holder takes the lock before it announces its package; the
    // holder string is then empty too.
    const ssize_t got = pread(fd_.get(), text, sizeof text, 0);
    holder->assign(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!holder->empty() && holder->back() == '\n') holder->pop_back();
    fd_.reset();
    return Taken::held;
  }
  return Taken::taken;
}

void InstallLock::announce(const std::string& package_path) {
  // Needs the lock taken as exclusive, since a shared one is open read-only. The file is emptied
  // first so that a path of 10 bytes does not keep the tail of an earlier one of 30.
  const std::string text = package_path + "\n";
  // Only for messages: a failure here changes nothing of the install.
  if (ftruncate(fd_.get(), 0) == 0) (void)!pwrite_all(fd_.get(), text.data(), text.size(), 0);
}
