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
//   removed ok|failed|kept|moved      the removal of the package, or why it stays
//   last-installed <version>|- <seq> <exit status>
//                                     no package at the path: the last install there, as the state
//                                     directory keeps it
//   done <exit status>                last
// Words may be added at the end of a line in later versions: a reader takes the words it knows and
// ignores the rest. Lines are written whole with write(2); a descriptor that fails (a reader gone) is
// given up silently, and never ends the run.

#include <chrono>
#include <string>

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
  // No package at the path: the last install there (its version, "-" for none, its sequence number on
  // this device and its exit status).
  void last_installed(const std::string& version, long long seq, int exit_status);
  void done(int exit_status);

 private:
  void write_line(const std::string& line);
  int fd_ = -1;
  std::string progress_path_;
  long long progress_percent_ = -1;
  std::chrono::steady_clock::time_point progress_time_{};
};
