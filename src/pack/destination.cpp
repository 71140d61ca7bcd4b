#include "pack/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/package_removal.h"
#include "crypto/handles.h"
#include "pack/tree_path.h"

namespace {

// 1 when the directory holds nothing but "." and "..", 0 when it holds more, -1 (errno set) when it
// cannot be read.
int directory_is_empty(const std::string& path) {
  UniqueDir dir(opendir(path.c_str()));
  if (!dir) return -1;
  while (struct dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return 0;
  }
  return 1;
}

int refuse(const std::string& message) {
  fprintf(stderr, "patch_pack: %s\n", message.c_str());
  return -1;
}

int refuse_errno(const char* what, const std::string& path, int err) {
  fprintf(stderr, "patch_pack: %s %s (%d:%s)\n", what, path.c_str(), err, strerror(err));
  return -1;
}

}  // namespace

std::string last_component(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int check_destination(const std::string& package, const std::string& source_root, bool force,
                      Destination& dest) {
  dest.path = without_trailing_slashes(package);
  const std::string name = last_component(dest.path);
  if (dest.path.empty() || name.empty() || name == "." || name == "..") {
    return refuse("destination '" + package + "' must end in a name, not in '.', '..' or '/'");
  }
  const std::string parent = parent_of(dest.path);
  const std::string parent_real = resolved_path(parent);
  if (parent_real.empty()) return refuse_errno("cannot reach the directory of the destination:", parent, errno);
  const std::string dest_real = (parent_real == "/" ? "" : parent_real) + "/" + name;
  const std::string source_real = resolved_path(source_root);
  if (source_real.empty()) return refuse_errno("cannot resolve source", source_root, errno);
  if (path_is_within(dest_real, source_real)) {
    return refuse("destination " + dest.path + " lies inside the source tree " + source_root);
  }

  struct stat status {};
  if (lstat(dest.path.c_str(), &status) != 0) {
    if (errno != ENOENT) return refuse_errno("cannot examine destination", dest.path, errno);
    dest.state = DestinationState::absent;
    return 0;
  }
  if (S_ISDIR(status.st_mode)) {
    const int empty = directory_is_empty(dest.path);
    if (empty == 1) {
      dest.state = DestinationState::empty_dir;
      return 0;
    }
    if (empty < 0 && !force) return refuse_errno("cannot read destination", dest.path, errno);
  }
  if (!force) {
    return refuse("destination " + dest.path + " exists and is not an empty directory (--force replaces it)");
  }
  if (path_is_within(source_real, dest_real)) {
    return refuse("source " + source_root + " lies inside " + dest.path + ", which --force would replace");
  }
  dest.state = DestinationState::occupied;
  return 0;
}

int create_temp_package(const Destination& dest, std::string& temp_path) {
  temp_path = dest.path + ".tmp.XXXXXX";
  if (mkdtemp(temp_path.data()) == nullptr) {
    const int err = errno;
    refuse_errno("cannot create", temp_path, err);
    temp_path.clear();
    return -1;
  }
  // mkdtemp makes it 0700; a package directory is an ordinary one.
  const mode_t mask = umask(0);
  umask(mask);
  if (chmod(temp_path.c_str(), 0777 & ~mask) != 0) {
    const int err = errno;
    refuse_errno("cannot set the mode of", temp_path, err);
    remove_package_dir(temp_path.c_str());
    temp_path.clear();
    return -1;
  }
  return 0;
}

int place_package(const std::string& temp_path, const Destination& dest) {
  if (dest.state == DestinationState::occupied) {
    if (renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, dest.path.c_str(), RENAME_EXCHANGE) == 0) {
      // The old destination now sits at temp_path.
      if (remove_package_dir(temp_path.c_str()) != 0) {
        return refuse(dest.path + " is in place, but its old content, moved to " + temp_path +
                      ", could not be removed completely");
      }
      return 0;
    }
    // File systems without the exchange (and a destination gone meanwhile): remove, then rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT) {
      const int err = errno;
      refuse_errno("cannot replace", dest.path, err);
      remove_package_dir(temp_path.c_str());
      return -1;
    }
    if (remove_package_dir(dest.path.c_str()) != 0) {
      refuse("cannot replace " + dest.path + ": its old content could not be removed");
      remove_package_dir(temp_path.c_str());
      return -1;
    }
  }
  if (rename(temp_path.c_str(), dest.path.c_str()) != 0) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot move %s to %s (%d:%s)\n", temp_path.c_str(), dest.path.c_str(), err,
            strerror(err));
    remove_package_dir(temp_path.c_str());
    return -1;
  }
  return 0;
}
