#include "pack/build_guard.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int terminating_signals[] = {SIGINT, SIGTERM, SIGHUP};

void take_signal(BuildGuard& guard, int sig) {
  if (guard.received == 0) guard.received = sig;
}

}  // namespace

void start_build_guard(BuildGuard& guard) {
  guard.received = 0;
  sigemptyset(&guard.stop_signals);
  for (int sig : terminating_signals) {
    struct sigaction current {};
    // A signal ignored on entry (nohup, a background job) stays ignored and is not waited for.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&guard.stop_signals, sig);
  }
  sigset_t blocked = guard.stop_signals;
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &guard.saved_mask);
  // An ignored SIGCHLD would reap the child behind waitpid's back.
  struct sigaction default_chld {};
  default_chld.sa_handler = SIG_DFL;
  sigemptyset(&default_chld.sa_mask);
  sigaction(SIGCHLD, &default_chld, &guard.saved_chld);
}

bool stop_signal_arrived(BuildGuard& guard) {
  const struct timespec no_wait {};
  for (;;) {
    const int sig = sigtimedwait(&guard.stop_signals, nullptr, &no_wait);
    if (sig > 0) {
      take_signal(guard, sig);
      continue;
    }
    if (errno != EINTR) break;
  }
  return guard.received != 0;
}

int run_guarded_child(BuildGuard& guard, const std::function<int()>& build) {
  fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot start the packing process (%d:%s)\n", err, strerror(err));
    return -1;
  }
  if (pid == 0) {
    sigaction(SIGCHLD, &guard.saved_chld, nullptr);
    sigprocmask(SIG_SETMASK, &guard.saved_mask, nullptr);
    // The shared crypto helpers print on standard output; the packer keeps that stream for results.
    // Unbuffered, so that their lines come before ours about the same failure.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    const int result = build();
    fflush(nullptr);
    _exit(result == 0 ? 0 : 1);
  }

  sigset_t waited = guard.stop_signals;
  sigaddset(&waited, SIGCHLD);
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      const int err = errno;
      fprintf(stderr, "patch_pack: lost the packing process (%d:%s)\n", err, strerror(err));
      return -1;
    }
    const int sig = sigwaitinfo(&waited, nullptr);
    if (sig > 0 && sig != SIGCHLD) {
      take_signal(guard, sig);
      kill(pid, sig);  // it may have had it already (a terminal's signal reaches the whole group)
    }
  }
  if (guard.received != 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : -1;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    fprintf(stderr, "patch_pack: the packing process was killed by signal %d (%s)\n", sig, strsignal(sig));
  }
  return -1;
}

void end_build_guard(BuildGuard& guard) {
  stop_signal_arrived(guard);
  sigaction(SIGCHLD, &guard.saved_chld, nullptr);
  if (guard.received == 0) {
    sigprocmask(SIG_SETMASK, &guard.saved_mask, nullptr);
    return;
  }
  // Die the way the signal would have killed us, so that the caller's shell sees it.
  const int sig = guard.received;
  signal(sig, SIG_DFL);
  raise(sig);  // pending while blocked
  sigset_t mask = guard.saved_mask;
  sigdelset(&mask, sig);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  _exit(128 + sig);  // not reached
}
