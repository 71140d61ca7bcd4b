#include "fs/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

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

// Reads the link `name` of `dir_fd` ("" with an O_PATH descriptor of the link itself) and says where
// it leads: `inside` with `rel` and `from_root` (true: an absolute text, `rel` is its path below the
// root; false: `rel` is the text, relative to the link's directory); any other verdict with `err`.
Beneath read_link_beneath(const BeneathRoot& root, int dir_fd, const char* name, std::string& rel, bool& from_root,
                          int& err) {
  std::string text;
  if (read_link_text(dir_fd, name, text) != 0) return classify_errno(errno, err);
  if (text.empty()) return fail(Beneath::missing, ENOENT, err);
  from_root = text[0] == '/';
  if (!from_root) {
    rel = std::move(text);
  } else if (!relative_to_root(root, text, rel)) {
    return fail(Beneath::absolute, EXDEV, err);
  }
  return Beneath::inside;
}

Beneath open_dir_by_walk(const BeneathRoot& root, const std::string& rel, UniqueFd& dir, int& err) {
  std::vector<FileId> ids{root.id};  // the directories from the root down to `cur`
  UniqueFd cur(fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return fail(Beneath::error, errno, err);
  std::deque<std::string> pending;
  prepend_components(rel, pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (ids.size() == 1) return fail(Beneath::outside, EXDEV, err);
      UniqueFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!up || fstat(up.get(), &st) != 0) return classify_errno(errno, err);
      ids.pop_back();
      // Moved elsewhere since it was passed on the way down: where ".." leads is not known to be inside.
      if (file_id_of(st) != ids.back()) return fail(Beneath::error, ESTALE, err);
      cur = std::move(up);
      continue;
    }
    UniqueFd next(openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next || fstat(next.get(), &st) != 0) return classify_errno(errno, err);
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links) return fail(Beneath::loop, ELOOP, err);
      std::string rel_text;
      bool from_root = false;
      const Beneath verdict = read_link_beneath(root, next.get(), "", rel_text, from_root, err);
      if (verdict != Beneath::inside) return verdict;
      if (from_root) {
        ids.resize(1);
        cur.reset(fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
        if (!cur) return fail(Beneath::error, errno, err);
      }
      prepend_components(rel_text, pending);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(Beneath::missing, ENOTDIR, err);
    ids.push_back(file_id_of(st));
    cur = std::move(next);
  }
  dir.reset(openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return classify_errno(errno, err);
  return Beneath::inside;
}

// 1: opened; 0: openat2 cannot answer this one (the walk must); -1: a final answer in `verdict`.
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

}  // namespace

int make_beneath_root(int fd, bool absolute_links, BeneathRoot& root) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  root.fd = fd;
  root.id = file_id_of(st);
  root.abs_path.clear();
  if (!absolute_links) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string text;
  if (read_link_text(AT_FDCWD, link, text) == 0 && !text.empty() && text[0] == '/' &&
      text.find(" (deleted)") == std::string::npos) {
    root.abs_path = text;
  }
  return 0;
}

Beneath open_dir_beneath(const BeneathRoot& root, const std::string& rel, UniqueFd& dir, int& err) {
  dir.reset();
  err = 0;
  Beneath verdict = Beneath::inside;
  const int by_kernel = open_dir_by_openat2(root, rel, dir, verdict, err);
  if (by_kernel > 0) return Beneath::inside;
  if (by_kernel < 0) return verdict;
  return open_dir_by_walk(root, rel, dir, err);
}

Beneath resolve_beneath(const BeneathRoot& root, const std::string& rel, BeneathTarget& target, int& err) {
  target = BeneathTarget{};
  err = 0;
  std::string path = rel;
  int links = 0;
  for (;;) {
    const std::vector<std::string> parts = split_path(path);
    const bool names_directory = parts.empty() || path.back() == '/' || parts.back() == "." || parts.back() == "..";
    if (names_directory) {
      const Beneath verdict = open_dir_beneath(root, path, target.dir, err);
      if (verdict != Beneath::inside) return verdict;
      if (fstat(target.dir.get(), &target.st) != 0) return classify_errno(errno, err);
      target.name = ".";
      return Beneath::inside;
    }
    std::string head;
    for (size_t i = 0; i + 1 < parts.size(); ++i) head = join_path(head, parts[i]);
    const std::string& last = parts.back();
    UniqueFd holder;
    const Beneath verdict = open_dir_beneath(root, head, holder, err);
    if (verdict != Beneath::inside) return verdict;
    struct stat st {};
    if (fstatat(holder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return classify_errno(errno, err);
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links) return fail(Beneath::loop, ELOOP, err);
      std::string rel_text;
      bool from_root = false;
      const Beneath followed = read_link_beneath(root, holder.get(), last.c_str(), rel_text, from_root, err);
      if (followed != Beneath::inside) return followed;
      path = from_root ? rel_text : join_path(head, rel_text);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      target.dir.reset(openat(holder.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!target.dir || fstat(target.dir.get(), &target.st) != 0) return classify_errno(errno, err);
      target.name = ".";
      return Beneath::inside;
    }
    target.dir = std::move(holder);
    target.name = last;
    target.st = st;
    return Beneath::inside;
  }
}

void force_beneath_fallback(bool on) { fallback_forced = on; }

bool beneath_uses_openat2() { return !fallback_forced && !openat2_missing; }
