#include "apply/entry_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "fs/ancestry.h"
#include "fs/path_text.h"
#include "fs/unique_fd.h"

namespace {

constexpr int max_links = 40;

class Guard {
 public:
  Guard() : me_(geteuid()) {}

  bool trusted_owner(const struct stat& st) const { return st.st_uid == 0 || st.st_uid == me_; }

  // Nobody else can rename, remove or add entries here (sticky: nobody else can touch entries they do
  // not own; the entry taken from it is checked for its owner).
  bool safe_dir(const struct stat& st) const {
    return S_ISDIR(st.st_mode) && trusted_owner(st) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
  }
  static bool others_may_add(const struct stat& st) { return (st.st_mode & 022) != 0; }

  // Checks the working directory and every directory above it up to "/".
  bool safe_up_to_root(int dir_fd) const {
    return climb_to_root(dir_fd, [this](const struct stat& st) { return safe_dir(st); }) == 0;
  }

 private:
  uid_t me_;
};

}  // namespace

bool entry_is_guarded(const std::string& path, const FileId* expected) {
  const Guard guard;
  if (path.empty()) return false;
  UniqueFd cur(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur || fstat(cur.get(), &cur_st) != 0) return false;
  if (path[0] != '/' && !guard.safe_up_to_root(cur.get())) return false;
  if (!guard.safe_dir(cur_st)) return false;

  std::deque<std::string> pending;
  prepend_components(path, pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    const bool last = pending.empty();
    UniqueFd next(openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next) return expected == nullptr && errno == ENOENT && !Guard::others_may_add(cur_st);
    if (fstat(next.get(), &st) != 0) return false;
    if (part != ".." && Guard::others_may_add(cur_st) && !guard.trusted_owner(st)) return false;
    if (S_ISLNK(st.st_mode)) {
      std::string text;
      if (++links > max_links || read_link_text(next.get(), "", text) != 0 || text.empty()) return false;
      if (text[0] == '/') {
        cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cur || fstat(cur.get(), &cur_st) != 0 || !guard.safe_dir(cur_st)) return false;
      }
      prepend_components(text, pending);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!guard.safe_dir(st)) return false;
      cur = std::move(next);
      cur_st = st;
      continue;
    }
    // Only the last component may be anything but a directory.
    return last && expected != nullptr && S_ISREG(st.st_mode) && guard.trusted_owner(st) &&
           (st.st_mode & 022) == 0 && file_id_of(st) == *expected;
  }
  return false;  // the path names a directory
}
