// SPDX-License-Identifier: MIT
#include "common/signals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The signals this module ever changes, and what the caller had for each.
constexpr int touched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE};
constexpr int touched_count = sizeof touched_signals / sizeof touched_signals[0];
// Those that end a run after the clean-up, per tool; the installer ignores SIGXFSZ instead.
constexpr int installer_cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int packer_cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
// A write past the file-size limit or to a reader gone fails with an error instead of ending the run.
constexpr int installer_ignored_signals[] = {SIGXFSZ, SIGPIPE};
// What the packer holds while its child writes.
constexpr int packing_held_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool ignored_by_caller[touched_count] = {};
sigset_t caller_mask;
std::atomic<void (*)()> cleanup_hook{nullptr};
std::atomic<void (*)(int)> report_hook{nullptr};
// The first terminating signal that took the clean-up: a later one leaves it to that one.
std::atomic<int> ending{0};
// While the entry runs (EntrySignals::pass_on_to): its process, a pidfd of it (-1 where the kernel
// has none), and the first signal passed on (kept: the run ends by it).
std::atomic<pid_t> entry_pid{0};
std::atomic<int> entry_pidfd{-1};
std::atomic<int> passed_on{0};
// The signals passed on to the entry.
constexpr int entry_passed_signals[] = {SIGTERM, SIGHUP};

int index_of(int sig) {
  for (int i = 0; i < touched_count; ++i) {
    if (touched_signals[i] == sig) return i;
  }
  return -1;
}

void set_action(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
}

sigset_t entry_passed_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : entry_passed_signals) sigaddset(&set, sig);
  return set;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Async-signal-safe: a system call.
void send_to_entry(pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  const int pidfd = entry_pidfd.load();
  if (pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    return;
  }
#endif
  kill(pid, sig);
}

// The clean-up, the report, and the signal again at its default action. In the handler the signal is
// blocked until it returns, and ends the process then.
void clean_up_report_raise(int sig) {
  int none = 0;
  if (!ending.compare_exchange_strong(none, sig)) return;
  if (void (*cleanup)() = cleanup_hook.load()) cleanup();
  if (void (*report)(int) = report_hook.load()) report(sig);
  // The caller did not ignore it (else no handler was installed): its default action ends the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void clean_up_and_die(int sig) {
  const int saved_errno = errno;
  if (const pid_t entry = entry_pid.load(); entry > 0 && (sig == SIGTERM || sig == SIGHUP)) {
    // The entry runs: it gets the signal, and the run ends by it once the entry has ended.
    int none = 0;
    passed_on.compare_exchange_strong(none, sig);
    send_to_entry(entry, sig);
  } else {
    clean_up_report_raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void install_signal_handling(SignalTool tool) {
  sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
  for (int i = 0; i < touched_count; ++i) {
    struct sigaction old {};
    ignored_by_caller[i] = sigaction(touched_signals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
  if (tool == SignalTool::installer) {
    for (int sig : installer_ignored_signals) set_action(sig, SIG_IGN);
    for (int sig : installer_cleanup_signals) {
      if (!caller_ignored(sig)) set_action(sig, clean_up_and_die);
    }
  } else {
    for (int sig : packer_cleanup_signals) {
      if (!caller_ignored(sig)) set_action(sig, clean_up_and_die);
    }
  }
}

void set_signal_cleanup(void (*cleanup)()) { cleanup_hook.store(cleanup); }

void set_signal_report(void (*report)(int sig)) { report_hook.store(report); }

void end_by_signal(int sig) {
  clean_up_report_raise(sig);
  // Raised while blocked, or taken by another signal's clean-up already: it ends the process once it
  // is let through.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  signal(sig, SIG_DFL);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);  // not reached
}

bool caller_ignored(int sig) {
  const int i = index_of(sig);
  return i >= 0 && ignored_by_caller[i];
}

const sigset_t& caller_signal_mask() { return caller_mask; }

ScopedSignalBlock::ScopedSignalBlock() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

ScopedSignalBlock::~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

EntrySignals::EntrySignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &saved_int_);
  sigaction(SIGQUIT, &ignore, &saved_quit_);
  sigset_t held = entry_passed_set();
  sigaddset(&held, SIGCHLD);
  sigprocmask(SIG_BLOCK, &held, &saved_mask_);
}

EntrySignals::~EntrySignals() {
  stop_passing_on();
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGQUIT, &saved_quit_, nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void EntrySignals::pass_on_to(pid_t entry) {
  pidfd_ = open_pidfd(entry);
  entry_pidfd.store(pidfd_);
  entry_pid.store(entry);
  // What the caller had blocked stays blocked.
  sigset_t passed;
  sigemptyset(&passed);
  for (int sig : entry_passed_signals) {
    if (sigismember(&saved_mask_, sig) == 0) sigaddset(&passed, sig);
  }
  sigprocmask(SIG_UNBLOCK, &passed, nullptr);
}

int EntrySignals::stop_passing_on() {
  const sigset_t held = entry_passed_set();
  sigprocmask(SIG_BLOCK, &held, nullptr);
  entry_pid.store(0);
  entry_pidfd.store(-1);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  return passed_on.load();
}

bool terminating_signal_taken() { return passed_on.load() != 0 || ending.load() != 0; }

void launcher_signals_while_waiting() {
  for (int sig : installer_cleanup_signals) set_action(sig, SIG_IGN);
}

void caller_signals_for_exec() {
  // Every signal changed here goes back to its default action unless the caller had it ignored; an
  // ignored one drops what was pending meanwhile.
  for (int i = 0; i < touched_count; ++i) {
    set_action(touched_signals[i], SIG_IGN);
    if (!ignored_by_caller[i]) set_action(touched_signals[i], SIG_DFL);
  }
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

void hold_packing_signals(HeldSignals& held) {
  sigemptyset(&held.stop);
  for (int sig : packing_held_signals) {
    if (!caller_ignored(sig)) sigaddset(&held.stop, sig);
  }
  sigset_t blocked = held.stop;
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &held.saved_mask);
  // An ignored SIGCHLD would reap the child behind waitpid's back.
  struct sigaction default_chld {};
  default_chld.sa_handler = SIG_DFL;
  sigemptyset(&default_chld.sa_mask);
  sigaction(SIGCHLD, &default_chld, &held.saved_chld);
}

void release_held_signals_in_child(const HeldSignals& held) {
  sigaction(SIGCHLD, &held.saved_chld, nullptr);
  sigprocmask(SIG_SETMASK, &held.saved_mask, nullptr);
}

void restore_held_signals(HeldSignals& held, int received) {
  sigaction(SIGCHLD, &held.saved_chld, nullptr);
  if (received == 0) {
    sigprocmask(SIG_SETMASK, &held.saved_mask, nullptr);
    return;
  }
  // Die the way the signal would have killed us, so that the caller's shell sees it.
  signal(received, SIG_DFL);
  raise(received);  // pending while blocked
  sigset_t mask = held.saved_mask;
  sigdelset(&mask, received);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  _exit(128 + received);  // not reached
}
