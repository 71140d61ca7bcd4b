// SPDX-License-Identifier: MIT
#pragma once

// The process that becomes the patch entry's shell. It is forked at the start of a run, while the
// installer has no thread and has opened nothing of the package, and waits there: forking a process
// that has had threads can hang the child on a lock another thread held (qemu-user turns the vfork of
// posix_spawn into such a fork), and this one never forks once threads have run.
//
// Calling sequence:
//
//   EntryLauncher launcher;
//   launcher.start(&err);                  in main, after install_signal_handling and after the
//                                          descriptors the entry must not see are close-on-exec,
//                                          before any thread starts
//   ... the run ...
//   pid_t pid = launcher.launch(command, &err);   the launcher execs /bin/sh -c <command> with the
//                                                 caller's dispositions and mask; wait for pid
//
// A launcher never launched (no entry to run, a refusal, --check) is told so when the handle goes: it
// exits at once and is reaped. One whose installer dies sees its end of the socket close and exits too,
// also when the installer died in the middle of handing over the command: the command goes with its
// terminating NUL, and the launcher runs none of one that came without it.
//
// Error handling: start and launch return false and -1 with `*err` set to the errno; they print
// nothing. A launcher that died before launch (killed) shows as EPIPE from launch.

#include <sys/types.h>

#include <string>

#include "fs/unique_fd.h"

class EntryLauncher {
 public:
  EntryLauncher() = default;
  ~EntryLauncher();
  EntryLauncher(EntryLauncher&& other) noexcept;
  EntryLauncher& operator=(EntryLauncher&& other) noexcept;
  EntryLauncher(const EntryLauncher&) = delete;
  EntryLauncher& operator=(const EntryLauncher&) = delete;

  bool start(int* err);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Hands `command` to the launcher, which runs it as `/bin/sh -c <command>` (exit status 127 when
  // /bin/sh cannot be run, as system() gives it). Returns the shell's process id, whose wait status is
  // the entry's, once the launcher has become the shell (or has died): a signal sent to it from then on
  // reaches the shell with the caller's dispositions. The handle is then spent.
  pid_t launch(const std::string& command, int* err);

 private:
  void dismiss();

  pid_t pid_ = -1;
  UniqueFd channel_;
};
