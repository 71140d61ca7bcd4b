#pragma once

// Running the package's patch entry, "<package_path>/patch_data/patch", through the system shell.

#include <string>

#include "app/tree_walk.h"

// The command text for /bin/sh -c: `path` as one single-quoted word, every ' written as '\''.
std::string shell_quote(const std::string& path);

// A reader of the tool's messages that goes away (a closed pipe) must not end the run halfway, with the
// entry not run, the package left and a temporary file behind: from this call on, such writes just
// fail. The patch entry still starts with the disposition the caller had.
void ignore_sigpipe_for_run();

// Runs the patch entry as `/bin/sh -c '<entry path>'` and waits for the shell's own process, the way
// system() does: meanwhile this process ignores SIGINT and SIGQUIT and blocks SIGCHLD, and the shell
// starts with the dispositions and mask this process had before. Standard output is flushed first.
// An entry that exists but whose plaintext was not written by this run (`state`) is not run:
// "Patch entry %s was not decrypted; not running it\n" on standard error and -1. A missing entry is
// still handed to the shell, which reports it. Otherwise returns 0, whatever the entry's own status.
int run_patch_entry(const char* package_path, const WalkState& state);
