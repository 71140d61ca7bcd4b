// SPDX-License-Identifier: MIT
#include "fs/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

// Reads a whole regular file into a string up to a limit, and writes a string to a file that must
// not exist yet. Both work by name within an open directory and refuse a link at that name. The
// helper stores the error code and returns false, so each failure is one statement.
bool fail(int* err, int code) {
  *err = code;
  return false;
}

}  // namespace

bool read_small_file(int dir_fd, const char* name, size_t limit, std::string& content, int* err, Longer longer) {
  content.clear();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the file
  // type check then turns away.
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return fail(err, errno == ELOOP ? EINVAL : errno);  // ELOOP: a link there
  if (!S_ISREG(st.st_mode)) return fail(err, EINVAL);
  char buffer[65536];
  for (;;) {
    const ssize_t got = read_some(fd.get(), buffer, sizeof buffer);
    if (got < 0) return fail(err, errno);
    if (got == 0) return true;
    // Exactly `limit` bytes still pass. With a limit of 10, 8 bytes held and 5 read, the file is
    // either refused or 2 more bytes are kept.
    if (content.size() + static_cast<size_t>(got) > limit) {
      if (longer == Longer::refused) return fail(err, EFBIG);
      content.append(buffer, limit - content.size());
      return true;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool write_new_file(int dir_fd, const char* name, const std::string& content, unsigned mode, int* err) {
  UniqueFd fd(openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(err, errno);
  // The close is checked too, since some file systems report a write error only then.
  if (write_all(fd.get(), content.data(), content.size()) != 0 || fd.close_checked() != 0) {
    // Saved first because unlinkat may change errno.
    const int code = errno;
    unlinkat(dir_fd, name, 0);
    return fail(err, code);
  }
  return true;
}
