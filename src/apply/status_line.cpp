#include "apply/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/escape.h"
#include "fs/full_io.h"

bool StatusLine::take(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (fd > 2) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  fd_ = fd;
  return true;
}

void StatusLine::write_line(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  // A reader that went away costs the status line only, never the run.
  if (write_all(fd_, text.data(), text.size()) != 0) fd_ = -1;
}

void StatusLine::file(const std::string& path, const char* outcome) {
  write_line("file " + escape_status_path(path) + " " + outcome);
}

void StatusLine::entry(const std::string& status) { write_line("entry " + status); }

void StatusLine::removed(const char* outcome) { write_line(std::string("removed ") + outcome); }

void StatusLine::resume() { write_line("resume"); }

void StatusLine::done(int exit_status) { write_line("done " + std::to_string(exit_status)); }
