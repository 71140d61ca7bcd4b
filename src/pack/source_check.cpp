// SPDX-License-Identifier: MIT
#include "pack/source_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "pack/link_resolve.h"

namespace {

// Examines a source tree before packing and records what the package will hold. The root is opened
// once, the patch entry is looked at on its own, and then a sorted walk hands each entry to a
// visitor that either appends it to the list or reports and counts a problem. Problems do not stop
// the walk, so one run can show them all. The list is handed over only if the count is still zero
// at the end, and the writer later replays it in the same order.
const char* kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Fills the caller's tree while counting problems. It holds references to the tree and to the link
// root, so both must outlive the walk.
class CheckVisitor : public TreeVisitor {
 public:
  CheckVisitor(SourceTree& tree, const BeneathRoot& root, bool allow_links)
      : tree_(tree), root_(root), allow_links_(allow_links) {}

  // Also raised directly by check_patch_entry; any value other than zero makes the whole check
  // fail.
  int problems = 0;

  void refuse(const std::string& path, const std::string& why) {
    fprintf(stderr, "patch_pack: %s: %s\n", path.c_str(), why.c_str());
    ++problems;
  }
  // A source others may write is packed all the same, but no package lets others write a file of it.
  static void warn_if_writable(const std::string& path, const struct stat& st) {
    // Links are skipped because their permission bits commonly read 0777 and do not control
    // access.
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    fprintf(stderr, "patch_pack: warning: %s is writable by %s; the package does not let others write it\n",
            path.c_str(), (st.st_mode & S_IWOTH) != 0 ? "others" : "its group");
  }

  void refuse_errno(const std::string& path, const char* what, int err) {
    refuse(path, std::string(what) + " " + errno_text(err));
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    warn_if_writable(entry.path, entry.st);
    // Only the write bit for others is cleared, so 0100666 is stored as 0100664. The file type
    // bits must stay, since the writer compares them with what it finds.
    SourceEntry source{entry.rel, entry.st.st_mode & ~static_cast<mode_t>(S_IWOTH), entry.st.st_size, {}};
    if (S_ISDIR(entry.st.st_mode)) {
      tree_.entries.push_back(std::move(source));
      return WalkStep::descend;
    }
    if (S_ISREG(entry.st.st_mode)) {
      // Opening is the only sure test that the packer will be able to read the file later.
      UniqueFd fd(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // The entry is still appended after a refusal; that does no harm, as the list is emptied
      // when any problem was counted.
      if (!fd) refuse_errno(entry.path, "cannot read", errno);
      tree_.entries.push_back(std::move(source));
    } else if (S_ISLNK(entry.st.st_mode) && !allow_links_) {
      refuse(entry.path, "symbolic link: a signed package holds only directories and regular files");
    } else if (S_ISLNK(entry.st.st_mode)) {
      // Resolved from the link's path below the root, so a relative target is judged from the
      // place where the link stands.
      const BeneathTarget target = resolve_beneath(root_, entry.rel);
      if (!target.found()) {
        refuse(entry.path, describe_link_problem(target, "the source tree"));
        return WalkStep::next;
      }
      // Longer than when it was examined: replaced meanwhile.
      int err = 0;
      if (!read_link_text(entry.dir_fd, entry.name.c_str(), source.link_text, &err) ||
          source.link_text.size() > static_cast<size_t>(entry.st.st_size) + 1) {
        refuse(entry.path, "link changed while being checked");
        return WalkStep::next;
      }
      tree_.entries.push_back(std::move(source));
    } else {
      refuse(entry.path, std::string(kind_name(entry.st.st_mode)) +
                             ": only regular files, directories and symbolic links can be packed");
    }
    return WalkStep::next;
  }

  // Whatever the walk could not look at counts as a problem, because an unseen entry would
  // otherwise be left out of the package without notice.
  void cannot_examine(const std::string& path, int err) override { refuse_errno(path, "cannot examine", err); }
  void cannot_open(const std::string& path, int err) override { refuse_errno(path, "cannot open directory", err); }
  void listing_incomplete(const std::string& path, int err) override {
    refuse_errno(path, "cannot read directory", err);
  }

 private:
  SourceTree& tree_;
  const BeneathRoot& root_;
  bool allow_links_;
};

// The source itself: a directory (a link to one is followed: the caller chose the path).
int open_root(SourceTree& tree) {
  tree.root_fd.reset(open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tree.root_fd) return 0;
  // Saved at once, since the printing calls below may change errno.
  const int err = errno;
  if (err == ENOENT) {
    fprintf(stderr, "patch_pack: source %s does not exist\n", tree.root.c_str());
  } else if (err == ENOTDIR) {
    fprintf(stderr, "patch_pack: source %s is not a directory\n", tree.root.c_str());
  } else {
    fprintf(stderr, "patch_pack: cannot examine source %s %s\n", tree.root.c_str(), errno_text(err).c_str());
  }
  return -1;
}

// Works on the open root and not on the path, so it examines the same directory as the walk. A
// missing execute bit only warns and leaves the count alone.
void check_patch_entry(const SourceTree& tree, CheckVisitor& check) {
  const std::string entry = join_path(tree.root, "patch");
  struct stat status {};
  // The link itself is examined, so a "patch" that is a symbolic link is refused even where links
  // are allowed elsewhere in the tree.
  if (fstatat(tree.root_fd.get(), "patch", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      fprintf(stderr, "patch_pack: %s has no patch entry: %s is missing\n", tree.root.c_str(), entry.c_str());
      // Counted by hand because this message has its own wording and does not go through refuse().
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

int check_source_tree(const std::string& source, SourceTree& tree, bool allow_links) {
  tree.root = without_trailing_slashes(source);
  tree.entries.clear();
  if (open_root(tree) != 0) return -1;
  struct stat root_status {};
  BeneathRoot root;
  if (fstat(tree.root_fd.get(), &root_status) != 0 || !make_link_root(tree.root_fd.get(), root)) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot examine source %s %s\n", tree.root.c_str(), errno_text(err).c_str());
    return -1;
  }
  CheckVisitor check(tree, root, allow_links);
  check_patch_entry(tree, check);
  CheckVisitor::warn_if_writable(tree.root, root_status);
  // The walk does not report the root through visit(), so it is added here. It has to come before
  // the walk: the writer takes entries[0] as the root and starts comparing at index 1.
  tree.entries.push_back(SourceEntry{"", root_status.st_mode & ~static_cast<mode_t>(S_IWOTH), 0, {}});
  WalkOptions options;
  // Gives a repeatable order, which the writer's second walk depends on.
  options.sorted = true;
  walk_tree(tree.root_fd.get(), tree.root, options, check);
  if (check.problems != 0) {
    // A caller that got -1 finds no partial list to pack from.
    tree.entries.clear();
    return -1;
  }
  return 0;
}
