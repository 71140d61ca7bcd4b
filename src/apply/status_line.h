// SPDX-License-Identifier: MIT
#pragma once

// The status stream for machines: one line per event of a run on a descriptor the caller chose
// (--status-fd N or PATCH_APPLY_STATUS_FD), so that an update agent can follow and log a run without
// parsing the human messages, which stay as they are. A line is words separated by single spaces; a
// path is one word, escaped as common/escape.h says. Lines, in the order of the run:
//   start <files> <bytes> signed|unsigned <key id>
//                                     the totals, once the package is checked: its regular files and
//                                     their bytes, whether a signature was verified, the key id of
//                                     this build
//   resume                            the run finishes an interrupted install
//   phase check|decrypt|entry|flush|remove
//                                     each phase as it begins
//   file <path> ok|failed|skipped [<reason>]
//                                     each entry of the tree, in the walk's order; a reason word for
//                                     the failed and skipped ones
//   progress <path> <bytes done> <bytes>
//                                     within a large file, at most every 1% or every second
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
//                                     says which of its outcomes it is
// A refused package names the path that failed on a `file <path> failed <word>` line, the word as on
// the done line; no path is on two file lines of a run. A usage error is told as `done 2 usage` to a
// --status-fd named before the mistake, and nothing else. Words may be added, at the end of a line
// and to the words a field may hold, in later versions: a reader takes the words it knows and ignores
// the rest, and reads a done line whose word it does not know by its exit status alone. Lines are
// written whole with write(2); a descriptor that fails (a reader gone) is given up silently, and never
// ends the run.

#include <chrono>
#include <string>

#include "apply/outcome_word.h"

class StatusLine {
 public:
  StatusLine() = default;
  explicit StatusLine(int fd) : fd_(fd) {}

  // Checks that the descriptor is open and keeps it from the patch entry (unless it is 0, 1 or 2).
  // Returns false when it is not an open descriptor.
  bool take(int fd);

  void start(long long files, long long bytes, bool is_signed, const std::string& key_id);
  void resume();
  void phase(const char* name);
  void file(const std::string& path, const char* outcome, const char* reason = nullptr);
  // Says how far a large file is, when 1% more of it or a second more than last time has passed.
  void progress(const std::string& path, long long done, long long total);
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
  void write_line(const std::string& line);
  int fd_ = -1;
  bool removal_told_ = false;
  std::string progress_path_;
  long long progress_percent_ = -1;
  std::chrono::steady_clock::time_point progress_time_{};
};
