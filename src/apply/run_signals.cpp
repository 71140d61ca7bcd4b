/*
 * Sets two signals to SIG_IGN and keeps whether the caller already ignored each, which
 * caller_ignored() reports later.
 */
#include "apply/run_signals.h"

#include <signal.h>

namespace {

static_assert(run_ignored_signals[0] == SIGPIPE && run_ignored_signals[1] == SIGXFSZ);
bool ignored_by_caller[2] = {false, false};

}  // namespace

void ignore_signals_for_run() {
  for (int i = 0; i < 2; ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old {};
    // A second call would read back this run's own SIG_IGN and record true.
    if (sigaction(run_ignored_signals[i], &ignore, &old) == 0) ignored_by_caller[i] = old.sa_handler == SIG_IGN;
  }
}

bool caller_ignored(int sig) {
  for (int i = 0; i < 2; ++i) {
    if (run_ignored_signals[i] == sig) return ignored_by_caller[i];
  }
  return false;
}
