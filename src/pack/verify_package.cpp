#include "pack/verify_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/dir_entries.h"
#include "crypto/handles.h"
#include "pack/ciphertext_check.h"
#include "pack/link_resolve.h"
#include "pack/tree_path.h"

namespace {

struct Verify {
  std::string root;
  long long files = 0;
  long long bad = 0;

  void report(const std::string& path, const std::string& reason) {
    printf("%s: %s\n", path.c_str(), reason.c_str());
    ++bad;
  }
};

std::string errno_text(const char* what, int err) {
  return std::string(what) + " (" + std::to_string(err) + ":" + strerror(err) + ")";
}

void verify_file(const std::string& path, Verify& verify) {
  ++verify.files;
  // O_NOFOLLOW | O_NONBLOCK: an entry swapped for a link or a named pipe meanwhile is neither followed
  // nor waited on.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    verify.report(path, errno_text("cannot read", errno));
    return;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    verify.report(path, errno_text("cannot examine", errno));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    verify.report(path, "not a regular file");
    return;
  }
  std::string reason;
  if (check_ciphertext(fd.get(), status.st_size, reason) != 0) verify.report(path, reason);
}

void verify_directory(const std::string& rel, Verify& verify) {
  const std::string path = join_tree_path(verify.root, rel);
  std::vector<std::string> names;
  {
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) {
      verify.report(path, errno_text("cannot open directory", errno));
      return;
    }
    names = read_entry_names(dir.get());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child = join_tree_path(verify.root, child_rel);
    struct stat status {};
    if (lstat(child.c_str(), &status) != 0) {
      verify.report(child, errno_text("cannot examine", errno));
    } else if (S_ISDIR(status.st_mode)) {
      verify_directory(child_rel, verify);
    } else if (S_ISREG(status.st_mode)) {
      verify_file(child, verify);
    } else if (S_ISLNK(status.st_mode)) {
      const LinkResolution resolution = resolve_link_in_tree(verify.root, child_rel);
      if (resolution.verdict != LinkVerdict::inside) {
        verify.report(child, describe_link_problem(resolution, "the package"));
      }
    } else {
      verify.report(child, "not a regular file");
    }
  }
}

// The patch entry may be a link, as long as it stays inside and leads to a regular file (a link leading
// elsewhere was reported by the walk).
void verify_patch_entry(Verify& verify) {
  const std::string entry = join_tree_path(verify.root, "patch");
  struct stat status {};
  if (lstat(entry.c_str(), &status) != 0) {
    printf("patch entry %s is missing\n", entry.c_str());
    ++verify.bad;
    return;
  }
  if (S_ISLNK(status.st_mode)) {
    if (resolve_link_in_tree(verify.root, "patch").verdict != LinkVerdict::inside) return;
    if (stat(entry.c_str(), &status) != 0) return;
  }
  if (!S_ISREG(status.st_mode)) {
    printf("patch entry %s is not a regular file\n", entry.c_str());
    ++verify.bad;
  }
}

// The tree's root may be a link too, but only to a place inside the package, as for patch_apply.
int check_tree_root(const std::string& package_path, Verify& verify) {
  struct stat status {};
  if (stat(verify.root.c_str(), &status) != 0) {
    verify.report(verify.root, errno_text("cannot open directory", errno));
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) {
    verify.report(verify.root, "not a directory");
    return -1;
  }
  const std::string root_real = resolved_path(verify.root);
  const std::string package_real = resolved_path(package_path);
  if (root_real.empty() || package_real.empty() || root_real == package_real ||
      !path_is_within(root_real, package_real)) {
    verify.report(verify.root, "link leads outside the package");
    return -1;
  }
  return 0;
}

}  // namespace

int verify_package(const std::string& package_path) {
  struct stat status {};
  if (stat(package_path.c_str(), &status) != 0) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot open package %s (%d:%s)\n", package_path.c_str(), err, strerror(err));
    return -1;
  }
  Verify verify;
  verify.root = package_path + "/patch_data";
  if (check_tree_root(package_path, verify) == 0) {
    verify_directory("", verify);
    verify_patch_entry(verify);
  }
  if (verify.bad != 0) {
    fflush(stdout);
    fprintf(stderr, "patch_pack: %s failed verification: %lld problem%s\n", package_path.c_str(), verify.bad,
            verify.bad == 1 ? "" : "s");
    return -1;
  }
  printf("%s: all %lld files decrypt with valid padding; patch entry present\n", verify.root.c_str(),
         verify.files);
  return 0;
}
