#include "apply/patch_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apply/entry_guard.h"
#include "apply/run_signals.h"
#include "fs/beneath.h"

extern char** environ;

namespace {

enum class EntryState { missing, decrypted, not_decrypted };

// What the tree holds at "patch", looked at beneath the tree's root (a link there must stay inside). A
// tree that could not be opened decrypted nothing: whatever its path leads to is not the package's.
EntryState find_entry(const WalkState& state, FileId& id) {
  if (!state.root_fd) return EntryState::not_decrypted;
  struct stat st {};
  if (fstatat(state.root_fd.get(), "patch", &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryState::missing;
  BeneathTarget target;
  int err = 0;
  if (resolve_beneath(state.root, "patch", target, err) != Beneath::inside || !S_ISREG(target.st.st_mode)) {
    return EntryState::not_decrypted;
  }
  id = file_id_of(target.st);
  return state.decrypted_files.count(id) != 0 ? EntryState::decrypted : EntryState::not_decrypted;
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

  // The child goes back to the earlier mask, and to the default action for SIGINT, SIGQUIT and the
  // signals the run ignores, unless the caller had them ignored (a handler of ours would be reset by
  // exec anyway).
  void prepare_child(posix_spawnattr_t& attr) const {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (saved_int_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (saved_quit_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    for (int sig : run_ignored_signals) {
      if (!caller_ignored(sig)) sigaddset(&defaults, sig);
    }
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

std::string entry_command_path(const std::string& package_path) {
  const std::string entry = package_path + "/patch_data/patch";
  return entry[0] == '-' ? "./" + entry : entry;
}

std::string EntryReport::describe() const {
  if (!run) return "not-run";
  if (!started) return "not-started";
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return std::to_string(WEXITSTATUS(wait_status));
}

int run_patch_entry(const Package& pkg, const WalkState& state, EntryReport& report) {
  report = EntryReport{};
  if (state.failures() != 0) {
    // All or nothing: an entry run over a half-decrypted tree would install ciphertext.
    fprintf(stderr, "%d files of the package could not be decrypted; not running the patch entry\n",
            state.failures());
    return -1;
  }
  const std::string entry = pkg.path + "/patch_data/patch";
  const std::string command_path = entry_command_path(pkg.path);
  FileId id;
  const EntryState found = find_entry(state, id);
  if (found == EntryState::not_decrypted) {
    fprintf(stderr, "Patch entry %s was not decrypted; not running it\n", entry.c_str());
    return -1;
  }
  if (found == EntryState::missing && geteuid() == 0 && !entry_is_guarded(command_path, nullptr)) {
    // The shell reports a missing entry, but must not find one that another user put there meanwhile.
    fprintf(stderr, "Patch entry %s could be changed by another user; not running it\n", entry.c_str());
    return -1;
  }
  if (found == EntryState::decrypted) {
    // The shell looks the path up again: it must still lead to the file decrypted here.
    if (geteuid() == 0) {
      if (!entry_is_guarded(command_path, &id)) {
        fprintf(stderr, "Patch entry %s could be changed by another user; not running it\n", entry.c_str());
        return -1;
      }
    } else {
      struct stat st {};
      if (stat(command_path.c_str(), &st) != 0 || file_id_of(st) != id) {
        fprintf(stderr, "Patch entry %s was not decrypted; not running it\n", entry.c_str());
        return -1;
      }
    }
  }

  // Keeps the order of our messages and the entry's output in a redirected log.
  fflush(stdout);
  const std::string command = shell_quote(command_path);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};

  report.run = true;
  ShellSignalGuard guard;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  guard.prepare_child(attr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return 0;  // like system(): nothing to report, the removal still runs

  report.started = true;
  while (waitpid(pid, &report.wait_status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
