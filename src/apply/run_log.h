// SPDX-License-Identifier: MIT
#pragma once

// With --syslog, the one line a run leaves in the system log once it has ended, for a device whose
// operators read the log rather than an agent's status stream:
//   package <path> done <exit status> <word> version <version>|-
// the package's absolute path escaped as on the status stream (common/escape.h: no name can forge a
// line or a field), the exit status and word of the done line (apply/outcome_word.h), and the version
// the package says it is ("-": none known). It goes to syslog(3) under the tool's name, with its
// process id, facility LOG_DAEMON (the installer is part of the device's update service), at LOG_INFO
// for exit status 0, LOG_ERR for a fault of the system or missing key material (5, 255), and
// LOG_WARNING otherwise. A run that a signal ends logs nothing: syslog(3) is not async-signal-safe,
// and such a run ends from the signal handler or right after the entry.

#include <string>

#include "apply/outcome_word.h"

// The text of the line.
std::string run_log_text(const std::string& package_path, const RunOutcome& outcome, const std::string& version);

// The priority of the line for exit status `exit_status`.
int run_log_priority(int exit_status);

// Opens the log (openlog "patch_apply", LOG_PID, LOG_DAEMON), writes the line and closes it again.
void log_run(const std::string& package_path, const RunOutcome& outcome, const std::string& version);
