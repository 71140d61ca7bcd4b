// SPDX-License-Identifier: MIT
#include "fs/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "fs/dir_list.h"
#include "fs/file_id.h"

namespace {

struct Level {
  std::string name;  // in the parent; "" for the root
  struct stat st {};  // of the directory itself
  std::vector<DirName> names;
  size_t next = 0;
  size_t path_len = 0;  // lengths of the walk's path and rel before this level's name was added
  size_t rel_len = 0;
  bool by_name = true;  // entered by name from the parent, so that ".." leads back to it
  UniqueFd anchor;      // entered through a handed-in descriptor: the parent's, to return to
  UniqueFd base;        // entered through a handed-in descriptor: its own, to find levels below again
};

class Walk {
 public:
  Walk(int root_fd, const std::string& root_path, const WalkOptions& options, TreeVisitor& visitor)
      : root_fd_(root_fd), options_(options), visitor_(visitor), path_(root_path) {}

  bool run() {
    UniqueFd root(fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    Level level;
    level.name.clear();
    if (!root || fstat(root.get(), &level.st) != 0 || !read_listing(root.get(), level)) {
      visitor_.cannot_open(path_, errno);
      return false;
    }
    levels_.push_back(std::move(level));
    visitor_.enter(WalkEntry{-1, levels_.back().name, path_, rel_, levels_.back().st, FileId{}}, root.get());
    cur_ = std::move(root);
    while (!levels_.empty() && !stopped_) {
      Level& top = levels_.back();
      if (top.next < top.names.size()) {
        const DirName name = top.names[top.next++];
        visit(name.name);
      } else {
        finish_top();
      }
    }
    return true;
  }

 private:
  bool read_listing(int dir_fd, Level& level) {
    int err = 0;
    if (!list_directory(dir_fd, level.names, &err)) {
      if (level.names.empty()) {
        errno = err;
        return false;
      }
      visitor_.listing_incomplete(path_, err);
    }
    if (options_.sorted) sort_by_name(level.names);
    return true;
  }

  void append(const std::string& name) {
    path_ += '/';
    path_ += name;
    if (!rel_.empty()) rel_ += '/';
    rel_ += name;
  }
  void restore(size_t path_len, size_t rel_len) {
    path_.resize(path_len);
    rel_.resize(rel_len);
  }

  void visit(const std::string& name) {
    if (visitor_.leave_out(file_id_of(levels_.back().st), name)) return;
    const size_t path_len = path_.size();
    const size_t rel_len = rel_.size();
    append(name);
    struct stat st {};
    if (!cur_ || fstatat(cur_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      visitor_.cannot_examine(path_, cur_ ? errno : ENOENT);
      restore(path_len, rel_len);
      return;
    }
    UniqueFd into;
    const WalkStep step = visitor_.visit(WalkEntry{cur_.get(), name, path_, rel_, st, file_id_of(levels_.back().st)}, into);
    if (step == WalkStep::stop) stopped_ = true;
    if (step != WalkStep::descend || !descend(name, std::move(into), path_len, rel_len)) {
      restore(path_len, rel_len);
    }
  }

  // Opens and lists the child; on success it becomes the current level.
  bool descend(const std::string& name, UniqueFd into, size_t path_len, size_t rel_len) {
    Level level;
    level.name = name;
    level.path_len = path_len;
    level.rel_len = rel_len;
    level.by_name = !into;
    UniqueFd child = level.by_name
                         ? UniqueFd(openat(cur_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                         : std::move(into);
    if (!child || fstat(child.get(), &level.st) != 0 || !read_listing(child.get(), level)) {
      visitor_.cannot_open(path_, errno);
      return false;
    }
    if (!level.by_name) {
      level.base.reset(fcntl(child.get(), F_DUPFD_CLOEXEC, 0));
      if (!level.base) {
        visitor_.cannot_open(path_, errno);
        return false;
      }
    }
    visitor_.enter(WalkEntry{cur_.get(), level.name, path_, rel_, level.st, file_id_of(levels_.back().st)}, child.get());
    if (!level.by_name) level.anchor = std::move(cur_);
    cur_ = std::move(child);  // a by-name level lets go of the parent: ".." finds it again
    levels_.push_back(std::move(level));
    return true;
  }

  // Opens level `k` again from the nearest level whose descriptor is held, by name, checking each step.
  UniqueFd reopen_level(size_t k) {
    size_t m = k;
    while (m > 0 && !levels_[m].base) --m;
    UniqueFd fd(fcntl(m == 0 ? root_fd_ : levels_[m].base.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t j = m + 1; fd && j <= k; ++j) {
      UniqueFd next(openat(fd.get(), levels_[j].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (next && (fstat(next.get(), &st) != 0 || file_id_of(st) != file_id_of(levels_[j].st))) {
        next.reset();
        errno = ESTALE;
      }
      fd = std::move(next);
    }
    return fd;
  }

  UniqueFd parent_of_top() {
    Level& top = levels_.back();
    const Level& parent = levels_[levels_.size() - 2];
    if (!top.by_name) return std::move(top.anchor);
    if (cur_) {
      UniqueFd up(openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (up && fstat(up.get(), &st) == 0 && file_id_of(st) == file_id_of(parent.st)) return up;
    }
    return reopen_level(levels_.size() - 2);
  }

  void finish_top() {
    if (levels_.size() == 1) {
      visitor_.leave(WalkEntry{-1, levels_.back().name, path_, rel_, levels_.back().st, FileId{}}, cur_.get());
      levels_.pop_back();
      return;
    }
    UniqueFd parent = parent_of_top();
    const int lost_errno = errno;
    Level& top = levels_.back();
    visitor_.leave(WalkEntry{parent.get(), top.name, path_, rel_, top.st, file_id_of(levels_[levels_.size() - 2].st)}, cur_.get());
    restore(top.path_len, top.rel_len);
    levels_.pop_back();
    cur_ = std::move(parent);
    if (!cur_) {
      // The parent moved away since it was entered: what is left of it is not walked.
      visitor_.cannot_open(path_, lost_errno);
      levels_.back().next = levels_.back().names.size();
    }
  }

  int root_fd_;
  const WalkOptions& options_;
  TreeVisitor& visitor_;
  std::string path_;
  std::string rel_;
  std::vector<Level> levels_;
  UniqueFd cur_;
  bool stopped_ = false;
};

}  // namespace

bool walk_tree(int root_fd, const std::string& root_path, const WalkOptions& options, TreeVisitor& visitor) {
  return Walk(root_fd, root_path, options, visitor).run();
}
