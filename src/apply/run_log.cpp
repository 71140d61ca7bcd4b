// SPDX-License-Identifier: MIT
#include "apply/run_log.h"

#include <syslog.h>

#include "apply/exit_status.h"
#include "common/escape.h"

// An empty version is written as "-", so the line keeps its number of fields: "/p" with status 4
// ends in "version -".
std::string run_log_text(const std::string& package_path, const RunOutcome& outcome, const std::string& version) {
  return "package " + escape_status_path(package_path) + " done " + std::to_string(outcome.exit_status) + " " +
         outcome_word_text(outcome.word) + " version " + (version.empty() ? std::string("-") : version);
}

int run_log_priority(int exit_status) {
  if (exit_status == exit_done) return LOG_INFO;
  if (exit_status == exit_kept || exit_status == exit_no_key_material) return LOG_ERR;
  return LOG_WARNING;
}

void log_run(const std::string& package_path, const RunOutcome& outcome, const std::string& version) {
  openlog("patch_apply", LOG_PID, LOG_DAEMON);
  // The text goes in as an argument to "%s", never as the format, so a % in a package path is not
  // read as a conversion.
  syslog(run_log_priority(outcome.exit_status), "%s", run_log_text(package_path, outcome, version).c_str());
  closelog();
}
