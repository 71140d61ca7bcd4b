// SPDX-License-Identifier: MIT
// A test-only LD_PRELOAD library that takes the place of syslog(3): each message goes, as one line, to
// the file SYSLOG_SHIM_FILE names (appended), with what openlog was given, instead of to the system
// log, so that a test sees what a run logs without a syslog daemon. It is never linked into or
// installed with the tools; only the black-box tests preload it. A line:
//   <ident> option <openlog option> facility <facility> priority <priority> <message>
// the facility and priority as numbers (LOG_DAEMON is 24, LOG_INFO 6, LOG_WARNING 4, LOG_ERR 3).

// The plain entry points are defined here: no inline wrappers of a fortified build in the way.
#undef _FORTIFY_SOURCE

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char* shim_ident = "-";
int shim_option = 0;
int shim_facility = LOG_USER;

void put(int priority, const char* format, va_list args) {
  const char* file = getenv("SYSLOG_SHIM_FILE");
  if (file == nullptr) return;
  char message[4096];
  vsnprintf(message, sizeof message, format, args);
  char line[4300];
  const int facility = (priority & LOG_FACMASK) != 0 ? (priority & LOG_FACMASK) : shim_facility;
  const int length = snprintf(line, sizeof line, "%s option %d facility %d priority %d %s\n", shim_ident, shim_option,
                              facility, LOG_PRI(priority), message);
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0) (void)!write(fd, line, strlen(line));
  close(fd);
}

}  // namespace

extern "C" void openlog(const char* ident, int option, int facility) {
  shim_ident = ident != nullptr ? ident : "-";
  shim_option = option;
  shim_facility = facility;
}

extern "C" void closelog() {
  shim_ident = "-";
  shim_option = 0;
  shim_facility = LOG_USER;
}

extern "C" void vsyslog(int priority, const char* format, va_list args) { put(priority, format, args); }

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  put(priority, format, args);
  va_end(args);
}

// What a build with _FORTIFY_SOURCE calls instead.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  put(priority, format, args);
  va_end(args);
}

extern "C" void __vsyslog_chk(int priority, int, const char* format, va_list args) { put(priority, format, args); }
