// SPDX-License-Identifier: MIT
#pragma once

// Keeps a half-built package from outliving a failure or a terminating signal.
//
// The package is written by a child process while this process holds SIGINT, SIGTERM and SIGHUP (those
// not ignored on entry) blocked and waits for them with sigwaitinfo (common/signals.h). A signal is
// passed on to the child, whose handler removes the temporary file it was writing (fs/temp_file.h);
// once the child has ended, this process removes the temporary directory in ordinary code (no recursive
// removal inside a signal handler) and then ends by the same signal. Signals that arrive while the
// finished package is moved into place wait until the move is done.
//
// Calling sequence: start_build_guard, create the temporary directory, run_guarded_child,
// stop_signal_arrived before moving the package into place, end_build_guard once the temporary
// directory is gone.

#include <functional>

#include "common/signals.h"

struct BuildGuard {
  HeldSignals held;
  int received = 0;  // the first terminating signal taken, or 0
};

// Holds the terminating signals and SIGCHLD. Call before creating the temporary directory.
void start_build_guard(BuildGuard& guard);

// Runs `build` in a child process (the caller's signal mask and actions restored) and waits for it,
// passing terminating signals on. Returns 0 when `build` returned 0; -1 when it failed (it printed
// why), when the child could not be started or died (printed here) or when a terminating signal arrived
// (guard.received set).
int run_guarded_child(BuildGuard& guard, const std::function<int()>& build);

// Whether a terminating signal has arrived by now (it is taken and remembered in guard.received).
bool stop_signal_arrived(BuildGuard& guard);

// Back to the caller's signals. When a terminating signal was taken, ends the process by that signal
// instead of returning: call it only once the temporary directory is gone.
void end_build_guard(BuildGuard& guard);
