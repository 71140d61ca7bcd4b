#pragma once

// Signals the run ignores and the patch entry gets back as the caller had them.
//
// SIGPIPE: a reader of the tool's messages that goes away (a closed pipe) must not end the run halfway,
// with the entry not run, the package left and a temporary file behind; such writes just fail.
// SIGXFSZ: a file larger than the file-size limit fails like a full disk ("fwrite fail (27:File too
// large)"), its original intact, and the walk goes on.

// Ignores SIGPIPE and SIGXFSZ from now on, remembering the caller's dispositions. Call once, before the
// first file is written.
void ignore_signals_for_run();

// Whether the caller had `sig` ignored before ignore_signals_for_run (for the ones it changes; false
// for any other signal).
bool caller_ignored(int sig);

// The signals ignore_signals_for_run changes.
constexpr int run_ignored_signals[] = {13 /* SIGPIPE */, 25 /* SIGXFSZ */};
