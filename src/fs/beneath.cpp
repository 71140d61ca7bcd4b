// SPDX-License-Identifier: MIT
#include "fs/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "fs/ancestry.h"
#include "fs/path_text.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  unsigned long long flags;
  unsigned long long mode;
  unsigned long long resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

namespace {

// The kernel's limit on links followed in one lookup.
constexpr int max_links = 40;

bool fallback_forced = false;
bool openat2_missing = false;

Beneath fail(Beneath verdict, int code, int& err) {
  err = code;
  return verdict;
}

Beneath classify_errno(int code, int& err) {
  err = code;
  if (code == ENOENT || code == ENOTDIR) return Beneath::missing;
  if (code == ELOOP) return Beneath::loop;
  return Beneath::error;
}

// The rules of resolve_trusted.
bool others_may_add(const struct stat& st) { return others_may_write(st); }
bool safe_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && dir_out_of_others_reach(st); }

// Puts the components of `text` in front of those still to be looked up; a trailing slash becomes a
// trailing "." so that only a directory can stand before it.
void push_front_path(std::deque<std::string>& pending, const std::string& text) {
  prepend_components(text, pending);
  if (!text.empty() && text.back() == '/') {
    const size_t count = split_path(text).size();
    pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(count), ".");
  }
}

// An absolute link text as a path below the root, when it leads there ("" for the root itself).
bool relative_to_root(const BeneathRoot& root, const std::string& text, std::string& rel) {
  if (root.abs_path.empty()) return false;
  const std::vector<std::string> root_parts = split_path(root.abs_path);
  const std::vector<std::string> parts = split_path(text);
  if (parts.size() < root_parts.size()) return false;
  for (size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) return false;
  }
  rel.clear();
  for (size_t i = root_parts.size(); i < parts.size(); ++i) rel = join_path(rel, parts[i]);
  if (!text.empty() && text.back() == '/') rel += '/';
  return true;
}

// The component walk: the whole of the lookup, every policy, from `start` (or the root). Each link's text
// goes in front of the components still to be looked up, from where the walk is: the cost grows with
// the length of the texts.
class Walk {
 public:
  Walk(const BeneathRoot& root, unsigned flags, int& err) : root_(root), flags_(flags), err_(err) {}

  Beneath run(const std::string& path, int start_fd, BeneathTarget& target) {
    const bool from_root = start_fd < 0 || (!path.empty() && path[0] == '/');
    cur_.reset(fcntl(from_root ? root_.fd : start_fd, F_DUPFD_CLOEXEC, 0));
    if (!cur_ || fstat(cur_.get(), &cur_st_) != 0) return classify_errno(errno, err_);
    if (trusted() && climb_to_root(cur_.get(), [](const struct stat& st, int) { return safe_dir(st); }) !=
                         Climb::reached_root) {
      return untrusted();
    }
    ids_.assign(1, file_id_of(cur_st_));
    if (beneath() && !from_root) return fail(Beneath::error, EINVAL, err_);  // a tree is looked up from its root
    if (!path.empty() && path[0] == '/' && beneath()) {
      std::string rel;
      if (!relative_to_root(root_, path, rel)) return fail(Beneath::absolute, EXDEV, err_);
      push_front_path(pending_, rel);
    } else {
      push_front_path(pending_, path);
    }
    while (!pending_.empty()) {
      const std::string part = pending_.front();
      pending_.pop_front();
      if (part == ".") continue;  // `cur_` is a directory
      const Beneath step = part == ".." ? climb() : enter(part, pending_.empty(), target);
      if (step != Beneath::inside) return step;
      if (target.dir) return Beneath::inside;  // the last component, not a directory
    }
    // The path names a directory: the one the walk is in.
    target.dir.reset(openat(cur_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir || fstat(target.dir.get(), &target.st) != 0) {
      target.dir.reset();
      return classify_errno(errno, err_);
    }
    target.name = ".";
    return Beneath::inside;
  }

 private:
  bool beneath() const { return (flags_ & resolve_below_root) != 0; }
  bool trusted() const { return (flags_ & resolve_trusted) != 0; }
  bool no_links() const { return (flags_ & resolve_no_links) != 0; }
  Beneath untrusted() { return fail(Beneath::untrusted, EPERM, err_); }

  Beneath climb() {
    if (beneath() && ids_.size() == 1) return fail(Beneath::outside, EXDEV, err_);
    UniqueFd up(openat(cur_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || fstat(up.get(), &st) != 0) return classify_errno(errno, err_);
    if (beneath()) {
      ids_.pop_back();
      // Moved elsewhere since it was passed on the way down: where ".." leads is not known to be inside.
      if (file_id_of(st) != ids_.back()) return fail(Beneath::error, ESTALE, err_);
    }
    if (trusted() && !safe_dir(st)) return untrusted();
    cur_ = std::move(up);
    cur_st_ = st;
    return Beneath::inside;
  }

  // One name in the current directory: a directory is entered, a link's text put in front, anything else
  // is the target when it is the last component.
  Beneath enter(const std::string& part, bool last, BeneathTarget& target) {
    UniqueFd next(openat(cur_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next || fstat(next.get(), &st) != 0) {
      // Someone else could put it there before the lookup is repeated.
      if (trusted() && errno == ENOENT && others_may_add(cur_st_)) return untrusted();
      return classify_errno(errno, err_);
    }
    if (trusted() && others_may_add(cur_st_) && !trusted_owner(st)) return untrusted();
    if (S_ISLNK(st.st_mode)) return no_links() ? fail(Beneath::loop, ELOOP, err_) : follow(next.get());
    if (S_ISDIR(st.st_mode)) {
      if (trusted() && !safe_dir(st)) return untrusted();
      ids_.push_back(file_id_of(st));
      cur_ = std::move(next);
      cur_st_ = st;
      return Beneath::inside;
    }
    if (!last) return fail(Beneath::missing, ENOTDIR, err_);
    if (trusted() && (!trusted_owner(st) || others_may_write(st))) return untrusted();
    target.dir.reset(openat(cur_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir) return classify_errno(errno, err_);
    target.name = part;
    target.st = st;
    return Beneath::inside;
  }

  Beneath follow(int link_fd) {
    if (++links_ > max_links) return fail(Beneath::loop, ELOOP, err_);
    std::string text;
    int code = 0;
    if (!read_link_text(link_fd, "", text, &code)) return classify_errno(code, err_);
    if (text.empty()) return fail(Beneath::missing, ENOENT, err_);
    if (text[0] != '/') {
      push_front_path(pending_, text);
      return Beneath::inside;
    }
    std::string rel = text;
    if (beneath() && !relative_to_root(root_, text, rel)) return fail(Beneath::absolute, EXDEV, err_);
    cur_.reset(fcntl(root_.fd, F_DUPFD_CLOEXEC, 0));
    if (!cur_ || fstat(cur_.get(), &cur_st_) != 0) return classify_errno(errno, err_);
    ids_.assign(1, root_.id);
    push_front_path(pending_, rel);
    return Beneath::inside;
  }

  const BeneathRoot& root_;
  unsigned flags_;
  int& err_;
  int links_ = 0;
  UniqueFd cur_;
  struct stat cur_st_ {};
  std::vector<FileId> ids_;  // with resolve_below_root: the directories from the root down to `cur_`
  std::deque<std::string> pending_;
};

// The directory `rel` leads to below the root, by openat2. 1: opened; 0: openat2 cannot answer this one
// (the walk must); -1: a final answer in `verdict`.
int open_dir_by_openat2(const BeneathRoot& root, const std::string& rel, UniqueFd& dir, Beneath& verdict,
                        int& err) {
  if (fallback_forced || openat2_missing || rel.size() >= PATH_MAX) return 0;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = syscall(SYS_openat2, root.fd, path, &how, sizeof how);
    if (fd >= 0) {
      dir.reset(static_cast<int>(fd));
      return 1;
    }
    if (errno != EAGAIN) break;  // EAGAIN: a rename raced with the lookup
  }
  switch (errno) {
    case ENOSYS:
      openat2_missing = true;
      return 0;
    case EXDEV:         // ".." above the root, or an absolute link the walk may find inside
    case EAGAIN:        // renames kept racing
    case ENAMETOOLONG:  // a component the walk takes one at a time
    case EINVAL:
    case E2BIG:
    case EPERM:         // a filter refusing the call
      return 0;
    default:
      verdict = classify_errno(errno, err);
      return -1;
  }
}

// resolve_below_root with the kernel looking up the directories: each link in the last place puts its text
// after the directory part, looked up again. 0 when openat2 could not answer: the walk does it all.
int resolve_by_openat2(const BeneathRoot& root, const std::string& rel, BeneathTarget& target, Beneath& verdict,
                       int& err) {
  std::string path = rel;
  for (int links = 0;;) {
    const std::vector<std::string> parts = split_path(path);
    const bool names_directory = parts.empty() || path.back() == '/' || parts.back() == "." || parts.back() == "..";
    std::string head;
    for (size_t i = 0; i + (names_directory ? 0 : 1) < parts.size(); ++i) head = join_path(head, parts[i]);
    UniqueFd holder;
    const int opened = open_dir_by_openat2(root, head, holder, verdict, err);
    if (opened <= 0) return opened;
    if (names_directory) {
      if (fstat(holder.get(), &target.st) != 0) {
        verdict = classify_errno(errno, err);
        return -1;
      }
      target.dir = std::move(holder);
      target.name = ".";
      verdict = Beneath::inside;
      return 1;
    }
    const std::string& last = parts.back();
    struct stat st {};
    if (fstatat(holder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      verdict = classify_errno(errno, err);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links) {
        verdict = fail(Beneath::loop, ELOOP, err);
        return -1;
      }
      std::string text;
      int code = 0;
      if (!read_link_text(holder.get(), last.c_str(), text, &code)) {
        verdict = classify_errno(code, err);
        return -1;
      }
      if (text.empty()) {
        verdict = fail(Beneath::missing, ENOENT, err);
        return -1;
      }
      if (text[0] != '/') {
        path = join_path(head, text);
      } else if (!relative_to_root(root, text, path)) {
        verdict = fail(Beneath::absolute, EXDEV, err);
        return -1;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      target.dir.reset(openat(holder.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!target.dir || fstat(target.dir.get(), &target.st) != 0) {
        target.dir.reset();
        verdict = classify_errno(errno, err);
        return -1;
      }
      target.name = ".";
    } else {
      target.dir = std::move(holder);
      target.name = last;
      target.st = st;
    }
    verdict = Beneath::inside;
    return 1;
  }
}

}  // namespace

bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

bool dir_out_of_others_reach(const struct stat& st) {
  return trusted_owner(st) && (!others_may_write(st) || (st.st_mode & S_ISVTX) != 0);
}

bool make_beneath_root(int fd, bool absolute_links, BeneathRoot& root, int* err) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (err != nullptr) *err = errno;
    return false;
  }
  root.fd = fd;
  root.id = file_id_of(st);
  root.abs_path.clear();
  if (!absolute_links) return true;
  std::string text;
  int ignored = 0;
  if (kernel_path_of(fd, text, &ignored) && !text.empty() && text[0] == '/' &&
      text.find(" (deleted)") == std::string::npos) {
    root.abs_path = text;
  }
  return true;
}

BeneathTarget resolve_path(const BeneathRoot& root, const std::string& path, unsigned flags, int start_fd) {
  BeneathTarget target;
  if (flags == resolve_below_root) {
    int err = 0;
    const int by_kernel = resolve_by_openat2(root, path, target, target.verdict, err);
    if (by_kernel != 0) {
      if (!target.found()) target.dir.reset();
      target.err = err;
      return target;
    }
    target = BeneathTarget{};
  }
  int err = 0;
  const Beneath verdict = Walk(root, flags, err).run(path, start_fd, target);
  if (verdict != Beneath::inside) target = BeneathTarget{};
  target.verdict = verdict;
  target.err = err;
  return target;
}

ScopedBeneathFallback::ScopedBeneathFallback() { fallback_forced = true; }
ScopedBeneathFallback::~ScopedBeneathFallback() { fallback_forced = false; }

bool beneath_uses_openat2() { return !fallback_forced && !openat2_missing; }
