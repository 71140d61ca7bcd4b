// SPDX-License-Identifier: MIT
#pragma once

// The installer's command line: what to do, and the usage and help texts.

#include <cstdio>
#include <string>
#include <vector>

enum class ApplyAction { apply, check, forget, help, version, usage_error };

struct ApplyArgs {
  ApplyAction action = ApplyAction::usage_error;
  std::string package;  // apply, check: the package directory, as given ("" is kept: it is not a package)
  int status_fd = -1;   // --status-fd N or PATCH_APPLY_STATUS_FD; -1 for none (usage_error: the one
                        // named before the mistake, told of it on a done line)
  bool status_fd_from_env = false;  // taken from PATCH_APPLY_STATUS_FD: ignored, with a warning, when
                                    // it is not open
  bool entry_status = false;        // --entry-status: a failed entry makes the exit status 6
  bool log_to_syslog = false;       // --syslog: one line for the run to syslog(3) (apply/run_log.h)
  std::string min_version;          // --min-version V: a package of a lower version is refused
  std::string expect_version;       // --expect-version V: no package left, the last install there had V
  std::string state_dir;            // --state-dir DIR ("" for the default)
  std::string error;                // usage_error: what is wrong, for the message
  std::vector<std::string> warnings;  // what was ignored: words after the package path that look like
                                      // options, a malformed PATCH_APPLY_STATUS_FD
};

// Reads `patch_apply [--check] [--entry-status] [--min-version V] [--status-fd N] [--syslog] [--]
// <package-dir> [ignored...]`,
// `--help` / `-h` and `--version`, as the installer has always read its arguments: the first operand is
// the package path and every word after it is ignored (one that looks like an option with a warning);
// options come before it, and "--" lets a path begin with "-"; "-" alone is an operand. The options
// are strict: an unknown one or a bad value is a usage error. `status_fd_env` is the value of
// PATCH_APPLY_STATUS_FD (null when unset); --status-fd wins over it, and a malformed one is ignored with
// a warning. The first of --help, --version or an unknown option decides.
ApplyArgs parse_apply_args(int argc, const char* const* argv, const char* status_fd_env);

// The number of workers for a run: PATCH_APPLY_JOBS (`setting`) when it is set and a whole number from
// 1 on, else the online processors; at most max_workers (common/worker_pool.h). 1 is the
// single-threaded run. A malformed setting is ignored, with a warning in `warning`.
int worker_count(const char* setting, std::string* warning);

// The usage lines.
void print_apply_usage(FILE* out);

// The --help text: what the tool does, its options, the exit statuses and the manual page.
void print_apply_help(FILE* out);
