// SPDX-License-Identifier: MIT
#pragma once

// Every signal disposition of the two tools, decided here and set once, at the start of main, as git's
// sigchain does; the phases below change them only through this module.
//
//   signal            installer                      its workers  while the entry runs      packer
//   SIGINT            clean up, then die by it       blocked      ignored; entry: caller's  held, passed on to the
//   SIGTERM, SIGHUP   clean up, then die by it       blocked      passed on to the entry,   writing child, which
//                                                                 then die by it once the   cleans up and dies
//                                                                 entry ended; entry:
//                                                                 caller's
//   SIGQUIT           clean up, then die by it       blocked      ignored; entry: caller's  clean up, then die
//   SIGXFSZ           ignored: the write fails EFBIG blocked      entry: caller's           clean up, then die
//   SIGPIPE           ignored: the write fails EPIPE blocked      entry: caller's           as the caller had it
//   SIGCHLD           as the caller had it           blocked      blocked; entry: caller's  held while packing
//
// The patch entry's launcher (entry/entry_launcher.h), a child forked at the start with every signal
// blocked, ignores SIGINT, SIGTERM, SIGHUP and SIGQUIT while it waits (it ends when the installer
// does), and gives the shell it becomes the caller's dispositions and mask.
//
// "Clean up" removes the temporary files that exist at that moment (fs/temp_file.h), then writes the
// run's last word (the status stream's done line, apply/status_line.h), then the signal is raised again
// with the caller's disposition, so that the caller sees the process end by it. A signal the caller had
// ignored (nohup, a background job) stays ignored throughout; "caller's" means what the caller had:
// ignored, or the default action (a handler does not survive exec).
//
// While the entry runs, SIGINT and SIGQUIT are ignored as system() ignores them: the entry is in the
// installer's process group, so an interrupt from the terminal reaches it directly and ends it, not
// the run. SIGTERM and SIGHUP, which a service manager or an agent sends to the installer alone, are
// passed on to the entry's process (kill(2), through a pidfd where the kernel has them, so that a
// process reaped meanwhile is never mistaken for another): the installer waits for the entry to end,
// says how it ended, and only then ends by the first of them (end_by_signal), holding its lock until
// that moment. A signal sent to the whole process group reaches the entry directly as well, and may
// then be taken by it twice (a trap must bear that). The entry is not given a process group of its
// own: a caller that stops or kills the group (a terminal's job control, an agent killing its
// session) keeps reaching it. The entry's own children are not sent the signal.
//
// Calling sequence and async-signal-safety: install_signal_handling first in main; set_signal_cleanup
// and set_signal_report by the modules that have something to undo or to say (each function they set
// must be async-signal-safe: system calls on memory prepared beforehand, no allocation, no stdio, errno
// kept); EntrySignals around the entry. The handler itself calls only kill, pidfd_send_signal, the two
// hooks, signal and raise. A second terminating signal taken while the clean-up runs does not run it
// again.

#include <signal.h>
#include <sys/types.h>

enum class SignalTool { installer, packer };

// Sets the dispositions of `tool` and remembers the caller's. Call once, first thing in main, before any
// thread starts.
void install_signal_handling(SignalTool tool);

// The clean-up run by a terminating signal before the process ends. Set once (fs/temp_file sets it);
// must be async-signal-safe.
void set_signal_cleanup(void (*cleanup)());

// The run's last word when a terminating signal `sig` ends it, run after the clean-up. Set once
// (apply/status_line sets it: the done line); must be async-signal-safe and must not wait.
void set_signal_report(void (*report)(int sig));

// Ends the process by `sig` from ordinary code, the way the handler does: the clean-up, the report,
// then the signal raised again at its default action. For a run that a signal passed on to the entry
// ends (EntrySignals::stop_passing_on).
[[noreturn]] void end_by_signal(int sig);

// Whether a terminating signal was taken: the clean-up began, or one was passed on to the entry. What
// is written from then on must not wait (a stalled reader must not hold the end of the run).
// Async-signal-safe.
bool terminating_signal_taken();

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
// everything as before afterwards; and SIGTERM and SIGHUP passed on to the entry (the table above).
//
// Calling sequence (entry/run_entry.cpp):
//   EntrySignals signals;          SIGTERM and SIGHUP held from here: one taken while the command is
//                                  handed over waits for the entry's process
//   pid = launcher.launch(...);    returns once the launcher has become the shell
//   signals.pass_on_to(pid);       from here each one is passed on to that process, and the first is
//                                  kept; the one held meanwhile goes to it now
//   ... wait for pid ...
//   int sig = signals.stop_passing_on();   held again, nothing passed on; the first signal passed on,
//                                          0 for none: the caller ends the run by it once it has said
//                                          how the entry ended (end_by_signal)
// A signal taken after stop_passing_on, or without pass_on_to (the launch failed), is delivered when
// the object goes and ends the run the ordinary way.
class EntrySignals {
 public:
  EntrySignals();
  ~EntrySignals();
  EntrySignals(const EntrySignals&) = delete;
  EntrySignals& operator=(const EntrySignals&) = delete;

  void pass_on_to(pid_t entry);
  int stop_passing_on();

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
  sigset_t saved_mask_;
  int pidfd_ = -1;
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
