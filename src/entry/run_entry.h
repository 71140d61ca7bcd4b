// SPDX-License-Identifier: MIT
#pragma once

// Running the package's patch entry, "<package path>/patch_data/patch", through the system shell, once
// the tree is decrypted.

#include <functional>
#include <string>

#include "decrypt/tree_decrypt.h"
#include "entry/entry_launcher.h"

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
  int stopped_by = 0;    // SIGTERM or SIGHUP, taken while the entry ran and passed on to it
                         // (common/signals.h): the run ends by it; 0 for none
  std::string describe() const;  // "<n>", "signal <n>", "not-run" or "not-started"
};

enum class EntryVerdict {
  handed_to_shell,  // run (or the shell could not be started, which system() does not report either)
  files_failed,     // some file of the tree failed (`DecryptResult::failures`): not run
  not_decrypted,    // the tree could not be walked, or the entry exists but its plaintext was not
                    // written by this run, or the path no longer leads to that file: not run
  untrusted,        // run as root, and another user could change the entry, or put one where none was
                    // found, before the shell runs it (entry/entry_guard.h): not run
};

// Whether the patch entry of the decrypted tree may be handed to the shell. A missing entry may be (the
// shell reports it; as root, only where nobody else could put one there meanwhile). Prints nothing.
EntryVerdict vet_patch_entry(const std::string& package_path, const DecryptResult& decrypted);

// Told, while the entry runs, every entry_heartbeat_seconds, how many seconds it has run.
using EntryHeartbeat = std::function<void(long long seconds)>;
constexpr long long entry_heartbeat_seconds = 10;

// Runs the patch entry as `/bin/sh -c 'exec <entry path>'`, through `launcher` (which it spends), and
// waits for the shell's own process, which the entry's becomes, the way system() does: meanwhile SIGINT
// and SIGQUIT are ignored and SIGCHLD is blocked, SIGTERM and SIGHUP are passed on to the entry (the
// first in `stopped_by`), and the shell starts with the dispositions and mask the caller had
// (common/signals.h). With a heartbeat, the wait is timed so that it is told (see wait_for_entry);
// the entry's end is seen as soon as without. Standard output is flushed first. Prints nothing of its
// own. Call it only for an entry vet_patch_entry let through.
EntryReport run_patch_entry(EntryLauncher& launcher, const std::string& package_path,
                            const EntryHeartbeat* heartbeat = nullptr);
