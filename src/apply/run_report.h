// SPDX-License-Identifier: MIT
#pragma once

// The installer's words for what a run met: every message of the decryption, in the walk's order, on
// standard output and standard error as the tool has always printed them, and the status line of each
// entry (apply/status_line.h).

#include <string>

#include "apply/status_line.h"
#include "decrypt/tree_event.h"

class RunReport : public TreeReport {
 public:
  explicit RunReport(StatusLine& status) : status_(status) {}

  // One entry of the tree:
  //   a file that failed: what failed ("Open file fail %s (%d:%s)", "Unable to stat file: %s", "Skipping
  //     %s: not a regular file", "fread fail (%d:%s)", "fwrite fail (%d:%s)", "Insufficient memory", the
  //     crypto library's lines on standard error, "%s changed after the manifest was checked", "rename
  //     fail %s (%d:%s)"), followed, where those lines do not name the file, by "Decrypt fail %s";
  //   "Skipping %s: not a regular file", "Skipping %s: link leads outside the package", "Unable to stat
  //     file: %s" (a link leading nowhere, an entry gone or that cannot be examined), "Can't open %s" on
  //     standard error (a directory), "%s changed after the manifest was checked";
  // and its status line: ok, failed or skipped, with a reason word for the last two.
  void event(const TreeEvent& event) override;
  // The start line (with this build's key id) and the bytes lines; progress lines. From any thread.
  void totals(long long files, long long bytes, bool is_signed, int passes) override;
  void progress(const std::string& path, long long done, long long total) override;
  void work_done(long long bytes) override;

 private:
  StatusLine& status_;
};

// The crypto library's lines on standard error, after the errors of its configuration file the first
// time.
void print_library_errors(const std::string& library_errors);
