// SPDX-License-Identifier: MIT
#include "entry/run_entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/signals.h"
#include "entry/entry_guard.h"
#include "fs/beneath.h"

namespace {

enum class EntryState { missing, decrypted, not_decrypted };

// What the tree holds at "patch", looked at beneath the tree's root (a link there must stay inside). A
// tree that could not be walked decrypted nothing: whatever its path leads to is not the package's.
EntryState find_entry(const DecryptResult& decrypted, FileId& id) {
  BeneathRoot root;
  if (!decrypted.tree || !make_beneath_root(decrypted.tree.get(), true, root)) return EntryState::not_decrypted;
  struct stat st {};
  if (fstatat(root.fd, "patch", &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryState::missing;
  const BeneathTarget target = resolve_beneath(root, "patch");
  if (!target.found() || !S_ISREG(target.st.st_mode)) {
    return EntryState::not_decrypted;
  }
  id = file_id_of(target.st);
  return decrypted.decrypted.contains(id) ? EntryState::decrypted : EntryState::not_decrypted;
}

// Whether the path the shell will look up still leads to what was found, and nobody else can change that
// before it does.
EntryVerdict check_lookup(EntryState found, const std::string& command_path, const FileId& id) {
  if (found == EntryState::not_decrypted) return EntryVerdict::not_decrypted;
  if (geteuid() == 0) {
    // The shell reports a missing entry, but must not find one that another user put there meanwhile.
    return entry_is_guarded(command_path, found == EntryState::decrypted ? &id : nullptr)
               ? EntryVerdict::handed_to_shell
               : EntryVerdict::untrusted;
  }
  if (found == EntryState::missing) return EntryVerdict::handed_to_shell;
  struct stat st {};
  if (stat(command_path.c_str(), &st) != 0 || file_id_of(st) != id) return EntryVerdict::not_decrypted;
  return EntryVerdict::handed_to_shell;
}

// Waits for the process `pid` as waitpid(pid, status, 0) does (a wait that fails other than by EINTR
// ends it, `status` as it was), telling `heartbeat` every entry_heartbeat_seconds how long it has
// waited. The end is waited for on a pidfd with poll, which no signal disposition changes; where the
// kernel has none (before 5.3), with sigtimedwait on SIGCHLD, which the caller keeps blocked meanwhile
// (EntrySignals), and which a SIGCHLD the caller ignores never wakes: then the wait looks every 100 ms.
// Neither takes any other signal: their handlers run as they would in waitpid.
void wait_for_entry(pid_t pid, int* status, const EntryHeartbeat& heartbeat) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  long long told = 0;  // heartbeats told
#ifdef SYS_pidfd_open
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  const UniqueFd pidfd;
#endif
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    const Clock::time_point next = began + std::chrono::seconds(entry_heartbeat_seconds * (told + 1));
    const Clock::time_point now = Clock::now();
    if (now >= next) {
      ++told;
      heartbeat(told * entry_heartbeat_seconds);
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + std::chrono::milliseconds(1);
    if (pidfd) {
      pollfd ready{pidfd.get(), POLLIN, 0};
      poll(&ready, 1, static_cast<int>(wait.count()));
      continue;
    }
    if (caller_ignored(SIGCHLD)) wait = std::min(wait, std::chrono::milliseconds(100));
    const timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    sigtimedwait(&chld, nullptr, &timeout);
  }
}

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

EntryVerdict vet_patch_entry(const std::string& package_path, const DecryptResult& decrypted) {
  // All or nothing: an entry run over a half-decrypted tree would install ciphertext.
  if (decrypted.failures != 0) return EntryVerdict::files_failed;
  FileId id;
  return check_lookup(find_entry(decrypted, id), entry_command_path(package_path), id);
}

EntryReport run_patch_entry(EntryLauncher& launcher, const std::string& package_path,
                            const EntryHeartbeat* heartbeat) {
  EntryReport report;
  // Keeps the order of our messages and the entry's output in a redirected log.
  fflush(stdout);
  report.run = true;
  EntrySignals signals;
  int err = 0;
  // The shell becomes the entry: the process waited for, and given SIGTERM or SIGHUP, is the entry's.
  const pid_t pid = launcher.launch("exec " + shell_quote(entry_command_path(package_path)), &err);
  if (pid < 0) return report;  // like system(): nothing to report, the removal still runs

  report.started = true;
  signals.pass_on_to(pid);
  if (heartbeat != nullptr) {
    wait_for_entry(pid, &report.wait_status, *heartbeat);
  } else {
    while (waitpid(pid, &report.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  report.stopped_by = signals.stop_passing_on();
  return report;
}
