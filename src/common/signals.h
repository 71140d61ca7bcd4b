// SPDX-License-Identifier: MIT
#pragma once

// Every signal disposition of the two tools, decided here and set once, at the start of main, as git's
// sigchain does; the phases below change them only through this module.
//
//   signal            installer                      its workers  while the entry runs      packer
//   SIGINT            clean up, then die by it       blocked      ignored; entry: caller's  held, passed on to the
//   SIGTERM, SIGHUP   clean up, then die by it       blocked      as the run; entry: caller's  writing child, which
//   SIGQUIT           clean up, then die by it       blocked      ignored; entry: caller's  cleans up and dies
//   SIGXFSZ           ignored: the write fails EFBIG blocked      entry: caller's           clean up, then die
//   SIGPIPE           ignored: the write fails EPIPE blocked      entry: caller's           as the caller had it
//   SIGCHLD           as the caller had it           blocked      blocked; entry: caller's  held while packing
//
// The patch entry's launcher (entry/entry_launcher.h), a child forked at the start with every signal
// blocked, ignores SIGINT, SIGTERM, SIGHUP and SIGQUIT while it waits (it ends when the installer
// does), and gives the shell it becomes the caller's dispositions and mask.
//
// "Clean up" removes the temporary files that exist at that moment (fs/temp_file.h), then the signal is
// raised again with the caller's disposition, so that the caller sees the process end by it. A signal
// the caller had ignored (nohup, a background job) stays ignored throughout; "caller's" means what the
// caller had: ignored, or the default action (a handler does not survive exec).

#include <signal.h>

enum class SignalTool { installer, packer };

// Sets the dispositions of `tool` and remembers the caller's. Call once, first thing in main, before any
// thread starts.
void install_signal_handling(SignalTool tool);

// The clean-up run by a terminating signal before the process ends. Set once (fs/temp_file sets it);
// must be async-signal-safe.
void set_signal_cleanup(void (*cleanup)());

// Whether the caller had `sig` ignored when install_signal_handling ran.
bool caller_ignored(int sig);

// The caller's signal mask when install_signal_handling ran.
const sigset_t& caller_signal_mask();

// Every signal blocked in this thread for the object's lifetime; threads started meanwhile keep the
// mask, so that the handlers run on the thread that made them (the worker pool).
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// While the patch entry runs, the way system() does it: SIGINT and SIGQUIT ignored, SIGCHLD blocked,
// everything as before afterwards.
class EntrySignals {
 public:
  EntrySignals();
  ~EntrySignals();
  EntrySignals(const EntrySignals&) = delete;
  EntrySignals& operator=(const EntrySignals&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
  sigset_t saved_mask_;
};

// In the entry's launcher: what it ignores while it waits, and, right before it execs the shell, the
// caller's dispositions (the default action, or ignored where the caller ignored it) and mask. Both
// are async-signal-safe.
void launcher_signals_while_waiting();
void caller_signals_for_exec();

// The packer's signals held while a child writes the package (pack/build_guard.h): SIGINT, SIGTERM and
// SIGHUP (those the caller did not ignore), taken with sigwaitinfo; and SIGCHLD, at its default action
// so that waitpid sees the child.
struct HeldSignals {
  sigset_t stop;               // the terminating signals being held
  sigset_t saved_mask;         // the mask before, for restore_held_signals and the child
  struct sigaction saved_chld {};
};
void hold_packing_signals(HeldSignals& held);
// In the child: the mask and SIGCHLD as before.
void release_held_signals_in_child(const HeldSignals& held);
// Back to before. With `received` (a signal taken meanwhile), ends the process by it instead.
void restore_held_signals(HeldSignals& held, int received);
