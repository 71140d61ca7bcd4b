#include "app/package_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/dir_entries.h"
#include "crypto/handles.h"
#include "crypto/paths.h"

namespace {

struct Removal {
  bool failed = false;

  void report(const std::string& path, int err) {
    if (!failed) fprintf(stderr, "Unable to remove %s (%d:%s)\n", path.c_str(), err, strerror(err));
    failed = true;
  }
};

// Like rm: never the root of the file system, the current directory or its parent (a link to any of
// them is only a link, and goes).
bool is_protected(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat status {};
  const bool is_link = lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  return last == "." || last == ".." || (!is_link && resolved_path(path) == "/");
}

void remove_entry(const std::string& path, Removal& removal) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
  // Whatever the reason the name cannot go (a directory, or a parent that is not writable), a
  // directory is still emptied: nothing of the package stays behind that could be removed.
  const int unlink_errno = errno;
  std::vector<std::string> names;
  {
    // O_NOFOLLOW | O_DIRECTORY: only a real directory is entered, never a link's target. The listing
    // is read and closed before the descent, so no descriptor is held per level.
    UniqueFd dir_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueDir dir(dir_fd ? fdopendir(dir_fd.get()) : nullptr);
    if (!dir) {
      if (errno == ENOTDIR || errno == ELOOP) {
        removal.report(path, unlink_errno);  // not a directory: the unlink's own failure stands
      } else if (errno != ENOENT) {
        removal.report(path, errno);
      }
      return;
    }
    dir_fd.release();  // the stream owns it now
    names = read_entry_names(dir.get());
  }
  for (const std::string& name : names) remove_entry(path + "/" + name, removal);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) removal.report(path, errno);
}

}  // namespace

int remove_package_dir(const char* package_path) {
  Removal removal;
  // "pkg/" names the same package as "pkg"; a trailing slash must not make a link's target count.
  const std::string path = without_trailing_slashes(package_path);
  if (!path.empty() && is_protected(path)) {
    removal.report(package_path, EINVAL);
    return -1;
  }
  remove_entry(path, removal);
  return removal.failed ? -1 : 0;
}
