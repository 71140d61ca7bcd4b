#pragma once

// Running the package's patch entry, "<package path>/patch_data/patch", through the system shell.

#include <string>

#include "apply/package.h"
#include "apply/tree_walk.h"

// The command text for /bin/sh -c: `path` as one single-quoted word, every ' written as '\''.
std::string shell_quote(const std::string& path);

// The entry's path as the shell is given it: "<package path>/patch_data/patch", with "./" in front of
// a package path that begins with "-", so that neither the shell nor the kernel's "#!" handling take
// it for an option.
std::string entry_command_path(const std::string& package_path);

// What became of the patch entry, for the status line.
struct EntryReport {
  bool run = false;      // handed to the shell
  bool started = false;  // the shell's process was started
  int wait_status = 0;   // as waitpid gave it
  std::string describe() const;  // "<n>", "signal <n>", "not-run" or "not-started"
};

// Runs the patch entry as `/bin/sh -c '<entry path>'` and waits for the shell's own process, the way
// system() does: meanwhile this process ignores SIGINT and SIGQUIT and blocks SIGCHLD, and the shell
// starts with the dispositions and mask the caller had (run_signals.h). Standard output is flushed
// first. The entry is not run, with a line on standard error and -1:
//   - when any file of the tree failed (`state.failures()`): "%d files of the package could not be
//     decrypted; not running the patch entry\n";
//   - when the tree could not be opened, or the entry exists but its plaintext was not written by this
//     run (`state`), or the path no longer leads to that file: "Patch entry %s was not decrypted; not
//     running it\n";
//   - when the tool runs as root and someone else could change it, or put one where none was found,
//     before the shell runs it (entry_guard.h): "Patch entry %s could be changed by another user; not
//     running it\n".
// A missing entry is otherwise still handed to the shell, which reports it. Otherwise returns 0, whatever the
// entry's own status.
int run_patch_entry(const Package& pkg, const WalkState& state, EntryReport& report);
