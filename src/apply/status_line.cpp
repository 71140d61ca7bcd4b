#include "apply/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::string escaped(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int StatusLine::take(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  if (fd > 2) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  fd_ = fd;
  return 0;
}

void StatusLine::write_line(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t put = write(fd_, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      fd_ = -1;
      return;
    }
    data += put;
    left -= static_cast<size_t>(put);
  }
}

void StatusLine::file(const std::string& path, const char* outcome) {
  write_line("file " + escaped(path) + " " + outcome);
}

void StatusLine::entry(const std::string& status) { write_line("entry " + status); }

void StatusLine::removed(bool ok) { write_line(ok ? "removed ok" : "removed failed"); }

void StatusLine::done(int exit_status) { write_line("done " + std::to_string(exit_status)); }
