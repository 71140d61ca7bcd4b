#include "pack/source_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/dir_entries.h"
#include "crypto/handles.h"
#include "pack/link_resolve.h"
#include "pack/tree_path.h"

namespace {

struct Check {
  SourceTree& tree;
  int problems = 0;

  void refuse(const std::string& path, const std::string& why) {
    fprintf(stderr, "patch_pack: %s: %s\n", path.c_str(), why.c_str());
    ++problems;
  }
  void refuse_errno(const std::string& path, const char* what, int err) {
    refuse(path, std::string(what) + " (" + std::to_string(err) + ":" + strerror(err) + ")");
  }
};

const char* kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Opening is the only sure test that the packer will be able to read the file later.
void check_readable(const std::string& path, Check& check) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) check.refuse_errno(path, "cannot read", errno);
}

void check_directory(const std::string& rel, Check& check);

void check_entry(const std::string& rel, Check& check) {
  const std::string path = join_tree_path(check.tree.root, rel);
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    check.refuse_errno(path, "cannot examine", errno);
    return;
  }
  SourceEntry entry{rel, status.st_mode, {}};
  if (S_ISDIR(status.st_mode)) {
    check.tree.entries.push_back(std::move(entry));
    check_directory(rel, check);
  } else if (S_ISREG(status.st_mode)) {
    check_readable(path, check);
    check.tree.entries.push_back(std::move(entry));
  } else if (S_ISLNK(status.st_mode)) {
    const LinkResolution resolution = resolve_link_in_tree(check.tree.root, rel);
    if (resolution.verdict != LinkVerdict::inside) {
      check.refuse(path, describe_link_problem(resolution, "the source tree"));
      return;
    }
    std::vector<char> text(static_cast<size_t>(status.st_size) + 2);
    ssize_t got = readlink(path.c_str(), text.data(), text.size());
    if (got < 0 || static_cast<size_t>(got) >= text.size()) {
      check.refuse(path, "link changed while being checked");
      return;
    }
    entry.link_text.assign(text.data(), static_cast<size_t>(got));
    check.tree.entries.push_back(std::move(entry));
  } else {
    check.refuse(path, std::string(kind_name(status.st_mode)) +
                           ": only regular files, directories and symbolic links can be packed");
  }
}

void check_directory(const std::string& rel, Check& check) {
  const std::string path = join_tree_path(check.tree.root, rel);
  std::vector<std::string> names;
  {
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) {
      check.refuse_errno(path, "cannot open directory", errno);
      return;
    }
    names = read_entry_names(dir.get());
    if (errno != 0) {
      check.refuse_errno(path, "cannot read directory", errno);
      return;
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) check_entry(rel.empty() ? name : rel + "/" + name, check);
}

// The source itself: a directory (a link to one is followed), checked before anything below it.
int check_root(const std::string& root, struct stat& status) {
  if (stat(root.c_str(), &status) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      fprintf(stderr, "patch_pack: source %s does not exist\n", root.c_str());
    } else {
      fprintf(stderr, "patch_pack: cannot examine source %s (%d:%s)\n", root.c_str(), err, strerror(err));
    }
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) {
    fprintf(stderr, "patch_pack: source %s is not a directory\n", root.c_str());
    return -1;
  }
  return 0;
}

void check_patch_entry(Check& check) {
  const std::string entry = join_tree_path(check.tree.root, "patch");
  struct stat status {};
  if (lstat(entry.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      fprintf(stderr, "patch_pack: %s has no patch entry: %s is missing\n", check.tree.root.c_str(),
              entry.c_str());
      ++check.problems;
    } else {
      check.refuse_errno(entry, "cannot examine the patch entry", errno);
    }
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    check.refuse(entry, "the patch entry must be a regular file");
  } else if ((status.st_mode & 0111) == 0) {
    fprintf(stderr, "patch_pack: warning: %s is not executable; patch_apply's shell will not run it\n",
            entry.c_str());
  }
}

}  // namespace

int check_source_tree(const std::string& source, SourceTree& tree) {
  tree.root = without_trailing_slashes(source);
  tree.entries.clear();
  struct stat root_status {};
  if (check_root(tree.root, root_status) != 0) return -1;
  Check check{tree};
  check_patch_entry(check);
  tree.entries.push_back(SourceEntry{"", root_status.st_mode, {}});
  check_directory("", check);
  if (check.problems != 0) {
    tree.entries.clear();
    return -1;
  }
  return 0;
}
