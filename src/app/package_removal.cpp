#include "app/package_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/handles.h"

namespace {

struct Removal {
  bool failed = false;

  void report(const std::string& path, int err) {
    if (!failed) fprintf(stderr, "Unable to remove %s (%d:%s)\n", path.c_str(), err, strerror(err));
    failed = true;
  }
};

void remove_entry(int parent_fd, const char* name, const std::string& path, Removal& removal);

void remove_children(int dir_fd, const std::string& path, Removal& removal) {
  // Collect first: removing while reading would make the stream skip entries.
  std::vector<std::string> names;
  {
    int list_fd = dup(dir_fd);
    UniqueDir dir(list_fd >= 0 ? fdopendir(list_fd) : nullptr);
    if (!dir) {
      if (list_fd >= 0) close(list_fd);
      removal.report(path, errno);
      return;
    }
    while (struct dirent* entry = readdir(dir.get())) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : names) remove_entry(dir_fd, name.c_str(), path + "/" + name, removal);
}

void remove_entry(int parent_fd, const char* name, const std::string& path, Removal& removal) {
  if (unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return;
  // Whatever the reason the name cannot go (a directory, or a parent that is not writable), a
  // directory is still emptied: nothing of the package stays behind that could be removed.
  const int unlink_errno = errno;
  // O_NOFOLLOW | O_DIRECTORY: only a real directory is entered, never a link's target.
  UniqueFd dir_fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOTDIR || errno == ELOOP) {
      removal.report(path, unlink_errno);  // not a directory: the unlink's own failure stands
    } else if (errno != ENOENT) {
      removal.report(path, errno);
    }
    return;
  }
  remove_children(dir_fd.get(), path, removal);
  dir_fd.reset();
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) removal.report(path, errno);
}

}  // namespace

int remove_package_dir(const char* package_path) {
  Removal removal;
  remove_entry(AT_FDCWD, package_path, package_path, removal);
  return removal.failed ? -1 : 0;
}
