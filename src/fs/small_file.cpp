#include "fs/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/full_io.h"
#include "fs/unique_fd.h"

int read_small_file(int dir_fd, const char* name, size_t limit, std::string& content) {
  content.clear();
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    if (errno == ELOOP) errno = EINVAL;  // a link there
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read_some(fd.get(), buffer, sizeof buffer);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (content.size() + static_cast<size_t>(got) > limit) {
      errno = EFBIG;
      return -1;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

int write_new_file(int dir_fd, const char* name, const std::string& content, unsigned mode) {
  UniqueFd fd(openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return -1;
  if (write_all(fd.get(), content.data(), content.size()) != 0 || fd.close_checked() != 0) {
    const int err = errno;
    unlinkat(dir_fd, name, 0);
    errno = err;
    return -1;
  }
  return 0;
}
