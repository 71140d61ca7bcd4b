// SPDX-License-Identifier: MIT
// Fuzzes the quoting of the patch entry path: whatever the bytes of a package path, /bin/sh must see
// the quoted text as exactly that one word, with nothing expanded or run.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "entry/run_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;  // no such path can exist
  const std::string command = "printf %s " + shell_quote(path);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) abort();
  pid_t child = fork();
  if (child < 0) abort();
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string echoed;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) echoed.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || echoed != path) abort();
  return 0;
}
