// SPDX-License-Identifier: MIT
#include "common/signals.h"

#include <unistd.h>

#include <atomic>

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

extern "C" void clean_up_and_die(int sig) {
  if (void (*cleanup)() = cleanup_hook.load()) cleanup();
  // The caller did not ignore it (else no handler was installed): its default action ends the process.
  signal(sig, SIG_DFL);
  raise(sig);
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
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, &saved_mask_);
}

EntrySignals::~EntrySignals() {
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGQUIT, &saved_quit_, nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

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
