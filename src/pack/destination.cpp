// SPDX-License-Identifier: MIT
#include "pack/destination.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/messages.h"
#include "fs/ancestry.h"
#include "fs/dir_list.h"
#include "fs/path_text.h"
#include "fs/temp_file.h"
#include "fs/tree_removal.h"

namespace {

// Always returns -1, so that a caller can print and fail in one return statement.
int refuse(const std::string& message) {
  fprintf(stderr, "patch_pack: %s\n", message.c_str());
  return -1;
}

// Takes the error number as an argument, so that printing cannot change it first.
int refuse_errno(const char* what, const std::string& path, int err) {
  fprintf(stderr, "patch_pack: %s %s %s\n", what, path.c_str(), errno_text(err).c_str());
  return -1;
}

// The first entry a removal could not remove, as patch_apply names it too.
void report_removal(const RemovalReport& report) {
  if (report.failed) fprintf(stderr, "%s\n", removal_failed_text(report.path, report.err).c_str());
}

bool remove_tree(int parent_fd, const std::string& name, const std::string& shown_path,
                 const FileId* expected = nullptr) {
  RemovalReport report;
  const bool removed = remove_entry_tree(parent_fd, name, shown_path, report, expected);
  report_removal(report);
  return removed;
}

// 1 when the directory holds nothing but "." and "..", 0 when it holds more, -1 (errno set) when it
// cannot be read.
int directory_is_empty(int dir_fd) {
  std::vector<DirName> names;
  int err = 0;
  if (!list_directory(dir_fd, names, &err)) {
    // Callers read errno, as they do after a failed open. A listing that broke off part-way also
    // ends here, so it never passes for an empty directory.
    errno = err;
    return -1;
  }
  return names.empty() ? 1 : 0;
}

}  // namespace

int check_destination(const std::string& package, int source_fd, const std::string& source_path, bool force,
                      Destination& dest) {
  dest.path = without_trailing_slashes(package);
  dest.name = last_component(dest.path);
  // place_package renames onto this name within its parent, which these special names do not
  // allow.
  if (dest.path.empty() || dest.name == "/" || dest.name == "." || dest.name == "..") {
    return refuse("destination '" + package + "' must end in a name, not in '.', '..' or '/'");
  }
  const std::string parent = parent_of(dest.path);
  // Creating, renaming and removing all go through this descriptor, so they stay in the same
  // directory even if its path leads elsewhere later.
  dest.parent.reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest.parent) return refuse_errno("cannot reach the directory of the destination:", parent, errno);
  struct stat source_st {};
  if (fstat(source_fd, &source_st) != 0) return refuse_errno("cannot examine source", source_path, errno);
  // Compares file identity, not path text, so a destination that reaches the source through a link
  // is found too.
  const Within parent_in_source = directory_is_within(dest.parent.get(), file_id_of(source_st));
  if (parent_in_source == Within::unknown) {
    return refuse_errno("cannot examine the directory of the destination:", parent, errno);
  }
  if (parent_in_source == Within::yes) {
    return refuse("destination " + dest.path + " lies inside the source tree " + source_path);
  }

  struct stat status {};
  // Not following links makes a dangling link count as an existing destination.
  if (fstatat(dest.parent.get(), dest.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refuse_errno("cannot examine destination", dest.path, errno);
    dest.state = DestinationState::absent;
    return 0;
  }
  UniqueFd dest_dir;
  if (S_ISDIR(status.st_mode)) {
    // If a link has taken the directory's place since fstatat, the open fails instead of listing
    // the link's target.
    dest_dir.reset(openat(dest.parent.get(), dest.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int empty = dest_dir ? directory_is_empty(dest_dir.get()) : -1;
    if (empty == 1) {
      // Accepted without force, because renaming a directory onto an empty one replaces it and
      // loses nothing.
      dest.state = DestinationState::empty_dir;
      return 0;
    }
    // With force the content need not be known, so an unreadable directory goes on to be treated
    // as occupied.
    if (empty < 0 && !force) return refuse_errno("cannot read destination", dest.path, errno);
  }
  if (!force) {
    return refuse("destination " + dest.path + " exists and is not an empty directory (--force replaces it)");
  }
  // A link is replaced itself, whatever it leads to; a directory must not hold the source.
  if (S_ISDIR(status.st_mode) && directory_is_within(source_fd, file_id_of(status)) == Within::yes) {
    return refuse("source " + source_path + " lies inside " + dest.path + ", which --force would replace");
  }
  dest.state = DestinationState::occupied;
  return 0;
}

int create_temp_package(const Destination& dest, TempPackage& temp) {
  constexpr char suffix[] = ".tmp.";
  constexpr size_t random_chars = 6;
  // Keeps the whole name within NAME_MAX: with 255, the 5 characters of the suffix and 6 random
  // ones leave 244, so a name of 250 is cut to 244. sizeof counts the terminating zero, hence the
  // 1.
  const size_t room = NAME_MAX - (sizeof suffix - 1) - random_chars;
  const std::string stem = dest.name.substr(0, room);
  // The path up to the name, for messages only: "out/pkg" gives "out/", and a bare "pkg" gives "".
  const std::string prefix = dest.path.substr(0, dest.path.size() - dest.name.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char chars[random_chars];
    random_name_chars(chars, random_chars);
    temp.name = stem + suffix + std::string(chars, random_chars);
    temp.path = prefix + temp.name;
    // 0777 less the umask: a package directory is an ordinary one.
    if (mkdirat(dest.parent.get(), temp.name.c_str(), 0777) == 0) break;
    // EEXIST only means that the drawn name is taken, so another is drawn, up to 100 in all; other
    // errors would come back each time.
    if (errno != EEXIST || attempt == 99) {
      const int err = errno;
      refuse_errno("cannot create", temp.path, err);
      temp.name.clear();
      return -1;
    }
  }
  temp.dir.reset(openat(dest.parent.get(), temp.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Creating and opening are two steps, so what was opened is accepted only if this user owns it.
  // A directory of another owner is reported as EPERM, as there is no errno for it.
  if (!temp.dir || fstat(temp.dir.get(), &st) != 0 || st.st_uid != geteuid()) {
    const int err = temp.dir ? EPERM : errno;
    refuse_errno("cannot open the directory it created:", temp.path, err);
    // With the name cleared, a later discard_temp_package leaves whatever sits there alone.
    temp.name.clear();
    return -1;
  }
  // Lets discard_temp_package remove only this very directory, not one that took its name.
  temp.id = file_id_of(st);
  return 0;
}

void discard_temp_package(TempPackage& temp, const Destination& dest) {
  // An empty name means there is nothing to remove: creation failed, the package was placed, or it
  // was discarded already.
  if (temp.name.empty()) return;
  temp.dir.reset();
  remove_tree(dest.parent.get(), temp.name, temp.path, &temp.id);
  temp.name.clear();
}

int place_package(TempPackage& temp, const Destination& dest) {
  const int parent = dest.parent.get();
  if (dest.state == DestinationState::occupied) {
    // The exchange is one step, so the destination name leads to the old content or the new
    // package at every moment.
    if (renameat2(parent, temp.name.c_str(), parent, dest.name.c_str(), RENAME_EXCHANGE) == 0) {
      // The old destination now sits at the temporary name.
      temp.dir.reset();
      const std::string old_path = temp.path;
      const std::string old_name = temp.name;
      // This name now holds the old content, which must not be taken for an unfinished package any
      // more. temp.id belongs to the new package, so the removal below goes without an expected
      // identity.
      temp.name.clear();
      if (!remove_tree(parent, old_name, old_path)) {
        // The result is -1 although the new package is in place; only the leftovers are the
        // failure.
        return refuse(dest.path + " is in place, but its old content, moved to " + old_path +
                      ", could not be removed completely");
      }
      return 0;
    }
    // File systems without the exchange (and a destination gone meanwhile): remove, then rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT) {
      const int err = errno;
      refuse_errno("cannot replace", dest.path, err);
      discard_temp_package(temp, dest);
      return -1;
    }
    // Unlike the exchange, this leaves a time with no destination at all, and a failure part-way
    // can leave the old content incomplete.
    if (!remove_tree(parent, dest.name, dest.path)) {
      refuse("cannot replace " + dest.path + ": its old content could not be removed");
      discard_temp_package(temp, dest);
      return -1;
    }
  }
  // Reached for an absent or empty destination and after the removal above. If the empty directory
  // has been filled since the check, the rename fails and its content stays.
  if (renameat(parent, temp.name.c_str(), parent, dest.name.c_str()) != 0) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot move %s to %s %s\n", temp.path.c_str(), dest.path.c_str(), errno_text(err).c_str());
    discard_temp_package(temp, dest);
    return -1;
  }
  temp.dir.reset();
  // The package has left its temporary name, so a later discard must find nothing to do.
  temp.name.clear();
  return 0;
}
