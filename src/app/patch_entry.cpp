#include "app/patch_entry.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

struct sigaction caller_sigpipe {};  // SIGPIPE as the caller left it, for the patch entry

bool was_decrypted_in_this_run(const std::string& entry, const WalkState& state) {
  struct stat status {};
  if (stat(entry.c_str(), &status) != 0) return false;
  return state.decrypted_files.count(FileId{status.st_dev, status.st_ino}) != 0;
}

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Ignores SIGINT and SIGQUIT and blocks SIGCHLD for its lifetime, keeping what was there before for the
// child and for the restore.
class ShellSignalGuard {
 public:
  ShellSignalGuard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &saved_mask_);
  }
  ~ShellSignalGuard() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  ShellSignalGuard(const ShellSignalGuard&) = delete;
  ShellSignalGuard& operator=(const ShellSignalGuard&) = delete;

  // The child goes back to the earlier mask, and to the default action for SIGINT, SIGQUIT and SIGPIPE
  // unless the caller had them ignored (a handler of ours would be reset by exec anyway).
  void prepare_child(posix_spawnattr_t& attr) const {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (saved_int_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (saved_quit_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    if (caller_sigpipe.sa_handler != SIG_IGN) sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &saved_mask_);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
  sigset_t saved_mask_;
};

}  // namespace

void ignore_sigpipe_for_run() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &caller_sigpipe);
}

std::string shell_quote(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

int run_patch_entry(const char* package_path, const WalkState& state) {
  const std::string entry = std::string(package_path) + "/patch_data/patch";
  if (exists(entry) && !was_decrypted_in_this_run(entry, state)) {
    fprintf(stderr, "Patch entry %s was not decrypted; not running it\n", entry.c_str());
    return -1;
  }

  // Keeps the order of our messages and the entry's output in a redirected log.
  fflush(stdout);
  const std::string command = shell_quote(entry);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};

  ShellSignalGuard guard;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  guard.prepare_child(attr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return 0;  // like system(): nothing to report, the removal still runs

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
