// SPDX-License-Identifier: MIT
#pragma once

// The status stream for machines: one line per event of a run on a descriptor the caller chose
// (--status-fd N or PATCH_APPLY_STATUS_FD), so that an update agent can follow and log a run without
// parsing the human messages, which stay as they are. A line is words separated by single spaces; a
// path is one word, escaped as common/escape.h says. Lines, in the order of the run:
//   resume                            the run finishes an interrupted install
//   phase check|decrypt|entry|flush|remove
//                                     each phase as it begins
//   start <files> <bytes> signed|unsigned <key id>
//                                     the totals, before any byte is hashed or decrypted (right after
//                                     `phase check`, once the signature verified or the tree was
//                                     listed): the paths that name a regular file (a file with two
//                                     names counts twice, a link to a file not at all: one for each
//                                     `file` line of a regular file) and their bytes, from the signed
//                                     metadata or from a listing pass; whether a signature was
//                                     verified; the key id of this build. A package refused by its
//                                     manifest, signature, key or version has none; one refused for a
//                                     file the check hashes has it before its `file ... failed` line
//   bytes <done> <total>              how far the package's work is, right after start (done 0) and
//                                     then at most every 1% of the total or every second: total is the
//                                     start bytes times the passes over them (2 for a package whose
//                                     manifest is checked: each file is hashed in the check and
//                                     decrypted after it, or both at once where it is staged in the
//                                     check; 1 for one without), done the bytes of those passes
//                                     finished; done never decreases and never exceeds total, and a
//                                     run that decrypts the whole tree ends at total. A file decrypted
//                                     a second time (no room for its copy beside the others, a later
//                                     batch or in place) has that step in progress lines only
//   file <path> ok|failed|skipped [<reason>]
//                                     each entry of the tree, in the walk's order; a reason word for
//                                     the failed and skipped ones
//   progress <path> <bytes done> <bytes>
//                                     during each long step on a large file (2 MiB and more): hashing
//                                     it in the check, staging it, decrypting it into nowhere (a check)
//                                     or where it is; at most every 1% of it or every second, counting
//                                     from 0 again for each step (an exchange is one rename, never
//                                     long), in install and --check alike; steps on several files may
//                                     be under way at once
//   entry running <seconds>           while the entry runs, every 10 seconds: how long it has run
//   entry <n>|signal <n>|not-run|not-started [exit <n>|signal <n>]
//                                     the shell's exit status, the signal that ended it, or why not;
//                                     then how the entry ended (a shell's 128+N is signal N)
//   removed ok|failed|kept|moved|none the removal of the package, or why it stays: once in every run
//                                     past the usage check (kept: a package is there and stays; none:
//                                     there is no package at the path)
//   last-installed <version>|- <seq> <exit status>
//                                     no package at the path: the last install there, as the state
//                                     directory keeps it
//   done <exit status> <word>         last: the exit status, and the word of apply/outcome_word.h that
//                                     says which of its outcomes it is (`done <128+n> signal`: the
//                                     terminating signal n ended the run, below)
// A refused package names the path that failed on a `file <path> failed <word>` line, the word as on
// the done line; no path is on two file lines of a run. A usage error is told as `done 2 usage` to a
// --status-fd named before the mistake, and nothing else. Words may be added, at the end of a line
// and to the words a field may hold, in later versions: a reader takes the words it knows and ignores
// the rest, and reads a done line whose word it does not know by its exit status alone. Lines are
// written whole with write(2); a descriptor that fails (a reader gone) is given up silently, and never
// ends the run. They may come from several threads (the workers tell how far they are): every line is
// written under one lock, whole, so that none interleaves with another; a signal handler must not
// write through it.
//
// A terminating signal (common/signals.h) ends the stream with `done <128 + n> signal`, written once:
// the run's own done line and the handler's take one flag, and whichever comes second writes nothing.
// At any moment but the entry, the handler writes it, after the clean-up, with system calls alone on
// a buffer of its own (set_signal_report, taken with the descriptor): a line that was being written
// and may be partly out is ended by a newline first (one write of at most PIPE_BUF bytes is whole or
// nothing, so only a longer line can be cut), and nothing waits for the reader: poll, with no
// timeout, says whether there is room, else the line is not written. While the entry runs the signal
// is passed on to it; the run then writes the `entry` line and the done line itself, the same way:
// once a terminating signal was taken no line waits for a reader that stalls. Such a run has no
// `removed` line: the package is as the journal leaves it (apply/main.cpp). The handler's lines are
// the last: none is written after them.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "apply/outcome_word.h"

class StatusLine {
 public:
  StatusLine() = default;
  explicit StatusLine(int fd) : fd_(fd) {}
  ~StatusLine();

  // Checks that the descriptor is open and keeps it from the patch entry (unless it is 0, 1 or 2).
  // Returns false when it is not an open descriptor.
  bool take(int fd);

  // The start line, then `bytes 0 <total>` (`passes` times `bytes`), when that is not 0.
  void start(long long files, long long bytes, bool is_signed, const std::string& key_id, int passes = 1);
  void resume();
  void phase(const char* name);
  void file(const std::string& path, const char* outcome, const char* reason = nullptr);
  // Says how far a step on a large file is, when 1% more of it or a second more than last time has
  // passed for that file (the first call of a step, and a `done` lower than the last, begin a step).
  void progress(const std::string& path, long long done, long long total);
  // `bytes` more of the package's work are done: a bytes line when 1% more of the total or a second
  // more than the last one has passed (done held at the total).
  void work_done(long long bytes);
  // The entry has run for `seconds`.
  void entry_running(long long seconds);
  // `status`: "<n>", "signal <n>", "not-run" or "not-started"; `end`: "exit <n>", "signal <n>" or "".
  void entry(const std::string& status, const std::string& end = "");
  void removed(const char* outcome);
  // Whether a removed line was written (or would have been, to a descriptor given up).
  bool removal_told() const { return removal_told_; }
  // No package at the path: the last install there (its version, "-" for none, its sequence number on
  // this device and its exit status).
  void last_installed(const std::string& version, long long seq, int exit_status);
  void done(const RunOutcome& outcome);

 private:
  using Clock = std::chrono::steady_clock;
  // A step on a file under way.
  struct Step {
    std::string path;
    long long done = 0;
    long long percent = 0;
    Clock::time_point time{};
  };
  static constexpr size_t max_steps = 16;  // the steps under way at once that are followed

  void write_line(const std::string& line);
  void write_locked(const std::string& line);  // with lock_ held
  void write_bytes_locked(Clock::time_point now);

  std::mutex lock_;  // held for every line written, and for what follows
  int fd_ = -1;
  bool removal_told_ = false;
  std::vector<Step> steps_;
  long long work_total_ = 0;
  long long work_done_ = 0;
  long long work_percent_ = 0;  // of the last bytes line
  long long work_written_ = 0;  // done, on the last bytes line
  Clock::time_point work_time_{};
};
