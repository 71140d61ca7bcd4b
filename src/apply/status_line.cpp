// SPDX-License-Identifier: MIT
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

void StatusLine::start(long long files, long long bytes, bool is_signed, const std::string& key_id) {
  write_line("start " + std::to_string(files) + " " + std::to_string(bytes) + (is_signed ? " signed " : " unsigned ") +
             key_id);
}

void StatusLine::resume() { write_line("resume"); }

void StatusLine::phase(const char* name) { write_line(std::string("phase ") + name); }

void StatusLine::file(const std::string& path, const char* outcome, const char* reason) {
  write_line("file " + escape_status_path(path) + " " + outcome + (reason != nullptr ? std::string(" ") + reason : ""));
}

void StatusLine::progress(const std::string& path, long long done, long long total) {
  if (fd_ < 0 || total <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  const long long percent = done * 100 / total;
  if (path != progress_path_) {
    progress_path_ = path;
    progress_percent_ = 0;
    progress_time_ = now;
    return;
  }
  if (percent <= progress_percent_ && now - progress_time_ < std::chrono::seconds(1)) return;
  progress_percent_ = percent;
  progress_time_ = now;
  write_line("progress " + escape_status_path(path) + " " + std::to_string(done) + " " + std::to_string(total));
}

void StatusLine::entry(const std::string& status, const std::string& end) {
  write_line("entry " + status + (end.empty() ? "" : " " + end));
}

void StatusLine::removed(const char* outcome) {
  removal_told_ = true;
  write_line(std::string("removed ") + outcome);
}

void StatusLine::last_installed(const std::string& version, long long seq, int exit_status) {
  write_line("last-installed " + (version.empty() ? std::string("-") : version) + " " + std::to_string(seq) + " " +
             std::to_string(exit_status));
}

void StatusLine::done(const RunOutcome& outcome) {
  write_line("done " + std::to_string(outcome.exit_status) + " " + outcome_word_text(outcome.word));
}
