// SPDX-License-Identifier: MIT
#include "apply/status_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/escape.h"
#include "common/signals.h"
#include "fs/full_io.h"

namespace {

// What the signal handler knows of the stream (common/signals.h, set_signal_report): the descriptor
// (-1 for none, or given up), whether the done line is taken (by the run or by the handler: it is
// written once), whether the handler has ended the stream, and the line being written: its length
// (0 for none) and how much of it is known to be out.
std::atomic<int> handler_fd{-1};
std::atomic<bool> done_taken{false};
std::atomic<bool> ended_by_handler{false};
std::atomic<size_t> line_length{0};
std::atomic<size_t> line_out{0};

// A write of at most PIPE_BUF bytes to a pipe is whole or nothing, and goes without waiting where poll
// says there is room.
constexpr size_t whole_write = PIPE_BUF;

// Writes what `fd` takes now: room first (poll, no timeout), so that a reader that stalls never holds
// the writer. False when not all of it went. Async-signal-safe.
bool put_without_waiting(int fd, const char* data, size_t length) {
  while (length > 0) {
    struct pollfd room {fd, POLLOUT, 0};
    const int ready = poll(&room, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1 || (room.revents & POLLOUT) == 0) return false;
    const ssize_t put = write(fd, data, std::min(length, whole_write));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// Writes one line, at most PIPE_BUF bytes a write, telling the handler how far it is. Waits for a slow
// reader, but not once a terminating signal was taken. False when the descriptor failed or did not take
// the line.
bool put_line(int fd, const std::string& text) {
  line_out.store(0);
  line_length.store(text.size());
  size_t out = 0;
  bool whole = true;
  while (out < text.size()) {
    // Nothing after the handler's last word (a worker's line is not held up by the handler).
    if (ended_by_handler.load()) {
      whole = false;
      break;
    }
    if (terminating_signal_taken()) {
      whole = put_without_waiting(fd, text.data() + out, text.size() - out);
      break;
    }
    const ssize_t put = write(fd, text.data() + out, std::min(text.size() - out, whole_write));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      whole = false;
      break;
    }
    out += static_cast<size_t>(put);
    if (out < text.size()) line_out.store(out);
  }
  line_length.store(0);
  return whole;
}

// Appends the decimal digits of `n` (not negative) to `out` at `at`. Async-signal-safe.
size_t put_number(char* out, size_t at, int n) {
  char digits[12];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && count < sizeof digits);
  while (count > 0) out[at++] = digits[--count];
  return at;
}

size_t put_text(char* out, size_t at, const char* text) {
  while (*text != '\0') out[at++] = *text++;
  return at;
}

// The stream's last word when the terminating signal `sig` ends the run: the end of a line cut short,
// then `done <128 + sig> signal`, unless the run's own done line was taken. Run by the signal handler
// after the clean-up: no allocation, no lock, never waiting for the reader.
void report_signal(int sig) {
  const int fd = handler_fd.load();
  if (fd < 0) return;
  char text[64];
  size_t at = 0;
  // A line whose bytes may be partly out: one write of it is under way that is not whole or nothing,
  // or an earlier one went.
  const size_t open = line_length.load();
  if (open != 0 && (line_out.load() > 0 || open > whole_write)) text[at++] = '\n';
  if (!done_taken.exchange(true)) {
    at = put_text(text, at, "done ");
    at = put_number(text, at, exit_signal_base + sig);
    text[at++] = ' ';
    at = put_text(text, at, outcome_word_text(OutcomeWord::signal));
    text[at++] = '\n';
  }
  ended_by_handler.store(true);
  if (at > 0) put_without_waiting(fd, text, at);
}

}  // namespace

StatusLine::~StatusLine() {
  int mine = fd_;
  if (mine >= 0) handler_fd.compare_exchange_strong(mine, -1);
}

bool StatusLine::take(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (fd > 2) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  fd_ = fd;
  handler_fd.store(fd);
  set_signal_report(report_signal);
  return true;
}

void StatusLine::write_line(const std::string& line) {
  const std::lock_guard<std::mutex> hold(lock_);
  write_locked(line);
}

void StatusLine::write_locked(const std::string& line) {
  if (fd_ < 0 || ended_by_handler.load()) return;
  // A reader that went away (or stalls once a signal ends the run) costs the status line only, never
  // the run.
  if (!put_line(fd_, line + "\n")) {
    int mine = fd_;
    handler_fd.compare_exchange_strong(mine, -1);
    fd_ = -1;
  }
}

void StatusLine::start(long long files, long long bytes, bool is_signed, const std::string& key_id, int passes) {
  const std::lock_guard<std::mutex> hold(lock_);
  write_locked("start " + std::to_string(files) + " " + std::to_string(bytes) + (is_signed ? " signed " : " unsigned ") +
               key_id);
  work_total_ = bytes * passes;
  work_done_ = 0;
  work_percent_ = 0;
  work_written_ = 0;
  work_time_ = Clock::now();
  if (work_total_ > 0) write_locked("bytes 0 " + std::to_string(work_total_));
}

void StatusLine::resume() { write_line("resume"); }

void StatusLine::phase(const char* name) { write_line(std::string("phase ") + name); }

void StatusLine::file(const std::string& path, const char* outcome, const char* reason) {
  write_line("file " + escape_status_path(path) + " " + outcome + (reason != nullptr ? std::string(" ") + reason : ""));
}

void StatusLine::progress(const std::string& path, long long done, long long total) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0 || total <= 0) return;
  const auto now = Clock::now();
  const long long percent = done * 100 / total;
  auto step = std::find_if(steps_.begin(), steps_.end(), [&](const Step& s) { return s.path == path; });
  if (step == steps_.end() || done < step->done) {
    // A step begins: followed from here on.
    if (step == steps_.end()) {
      if (steps_.size() >= max_steps) steps_.erase(steps_.begin());
      steps_.push_back(Step{path});
      step = steps_.end() - 1;
    }
    *step = Step{path, done, percent, now};
    return;
  }
  step->done = done;
  if (percent <= step->percent && now - step->time < std::chrono::seconds(1)) return;
  step->percent = percent;
  step->time = now;
  write_locked("progress " + escape_status_path(path) + " " + std::to_string(done) + " " + std::to_string(total));
  if (done >= total) steps_.erase(step);
}

void StatusLine::work_done(long long bytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0 || work_total_ <= 0 || bytes <= 0) return;
  work_done_ = std::min(work_total_, work_done_ + bytes);
  write_bytes_locked(Clock::now());
}

void StatusLine::write_bytes_locked(Clock::time_point now) {
  const long long percent = static_cast<long long>(static_cast<double>(work_done_) * 100 / static_cast<double>(work_total_));
  const bool whole = work_done_ == work_total_;
  if (work_done_ == work_written_ ||
      (!whole && percent <= work_percent_ && now - work_time_ < std::chrono::seconds(1))) {
    return;
  }
  work_percent_ = percent;
  work_written_ = work_done_;
  work_time_ = now;
  write_locked("bytes " + std::to_string(work_done_) + " " + std::to_string(work_total_));
}

void StatusLine::entry_running(long long seconds) { write_line("entry running " + std::to_string(seconds)); }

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
  // Once: the signal handler writes it instead when a signal ends the run first.
  if (done_taken.exchange(true)) return;
  write_line("done " + std::to_string(outcome.exit_status) + " " + outcome_word_text(outcome.word));
}
