#pragma once

// The installer's command line: what to do, and the usage and help texts.

#include <cstdio>
#include <string>

enum class ApplyAction { apply, help, version, usage_error };

struct ApplyArgs {
  ApplyAction action = ApplyAction::usage_error;
  std::string package;  // apply: the package directory, as given ("" is kept: it is not a package)
  int status_fd = -1;   // --status-fd N or PATCH_APPLY_STATUS_FD; -1 for none
  std::string error;    // usage_error: what is wrong, for the message
};

// Reads `patch_apply [--status-fd N] [--] <package-dir>`, `--help` / `-h` and `--version`. Options may
// stand anywhere before "--", after which every word is an operand (a package path beginning with "-"
// too); "-" alone is an operand. Words after the package path are ignored. `status_fd_env` is the value
// of PATCH_APPLY_STATUS_FD (null when unset); --status-fd wins over it. The first of --help, --version
// or an unknown option decides.
ApplyArgs parse_apply_args(int argc, const char* const* argv, const char* status_fd_env);

// The number of workers for a run: PATCH_APPLY_JOBS (`setting`) when it is set and not empty (a whole
// number from 1 on), else the online processors; at most max_workers (decrypt/worker_pool.h). 1 is the
// single-threaded run. Returns -1 with `err` saying why a setting was refused.
int worker_count(const char* setting, std::string* err);

// The usage lines.
void print_apply_usage(FILE* out);

// The --help text: what the tool does, its options, the exit statuses and the manual page.
void print_apply_help(FILE* out);
