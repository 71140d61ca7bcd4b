// SPDX-License-Identifier: MIT
#include "pack/build_guard.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"

namespace {

void take_signal(BuildGuard& guard, int sig) {
  // Later signals are taken but not remembered, so the process ends by the first one.
  if (guard.received == 0) guard.received = sig;
}

}  // namespace

void start_build_guard(BuildGuard& guard) {
  guard.received = 0;
  hold_packing_signals(guard.held);
}

bool stop_signal_arrived(BuildGuard& guard) {
  const struct timespec no_wait {};
  for (;;) {
    // The zero timeout makes this a poll: pending signals are taken one by one until EAGAIN ends
    // the loop.
    const int sig = sigtimedwait(&guard.held.stop, nullptr, &no_wait);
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
    fprintf(stderr, "patch_pack: cannot start the packing process %s\n", errno_text(err).c_str());
    return -1;
  }
  if (pid == 0) {
    release_held_signals_in_child(guard.held);
    const int result = build();
    // _exit does not flush stdio, so what build printed would be lost without this.
    fflush(nullptr);
    _exit(result == 0 ? 0 : 1);
  }

  sigset_t waited = guard.held.stop;
  // SIGCHLD has been blocked since start_build_guard, so a child that ends between waitpid and
  // sigwaitinfo leaves it pending and the wait returns at once.
  sigaddset(&waited, SIGCHLD);
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      const int err = errno;
      fprintf(stderr, "patch_pack: lost the packing process %s\n", errno_text(err).c_str());
      return -1;
    }
    const int sig = sigwaitinfo(&waited, nullptr);
    if (sig > 0 && sig != SIGCHLD) {
      take_signal(guard, sig);
      // The child has not been reaped yet, so its pid cannot belong to another process.
      kill(pid, sig);  // it may have had it already (a terminal's signal reaches the whole group)
    }
  }
  // A signal outranks the child's status: even a build that finished with 0 counts as failed.
  if (guard.received != 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : -1;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    fprintf(stderr, "patch_pack: the packing process was killed by signal %d (%s)\n", sig, strsignal(sig));
  }
  return -1;
}

void end_build_guard(BuildGuard& guard) {
  // Takes signals that came during the move into place, so that received is final before it is
  // handed on.
  stop_signal_arrived(guard);
  restore_held_signals(guard.held, guard.received);
}
