#pragma once

// The status line for machines: one line per event of a run on a descriptor the caller chose
// (--status-fd N or PATCH_APPLY_STATUS_FD), so that an update agent can follow and log a run without
// parsing the human messages, which stay as they are. Lines, in the order of the run:
//   file <path> ok|failed|skipped     each entry of the tree that was decrypted, failed or skipped
//   entry <n>|signal <n>|not-run|not-started
//                                     the shell's exit status, the signal that ended it, or why not
//   resume                            first, when the run finishes an interrupted install
//   removed ok|failed|kept            the removal of the package, or why it stays: a fault of the system
//   done <exit status>                last
// A path is escaped as common/escape.h says, so that every event is one line. Lines are
// written whole with write(2); a descriptor that fails (a reader gone) is given up silently.

#include <string>

class StatusLine {
 public:
  StatusLine() = default;
  explicit StatusLine(int fd) : fd_(fd) {}

  // Checks that the descriptor is open and keeps it from the patch entry (unless it is 0, 1 or 2).
  // Returns false when it is not an open descriptor.
  bool take(int fd);

  void resume();
  void file(const std::string& path, const char* outcome);
  void entry(const std::string& status);
  void removed(const char* outcome);
  void done(int exit_status);

 private:
  void write_line(const std::string& line);
  int fd_ = -1;
};
