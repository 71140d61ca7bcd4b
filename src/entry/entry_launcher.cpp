// SPDX-License-Identifier: MIT
#include "entry/entry_launcher.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/signals.h"

extern char** environ;

namespace {

// The launcher's life: the command, read to the end of the stream, is run by the shell when the stream
// holds all of it (its terminating NUL last); anything else ends it: an empty stream (the installer is
// done, or gone), or the first bytes of a command whose installer died in the middle of handing it over,
// which could be a whole shell word naming another file. Never returns.
[[noreturn]] void launcher_main(int channel) {
  launcher_signals_while_waiting();
  std::string command;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(channel, buffer, sizeof buffer);
    if (got > 0) {
      command.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  if (command.empty() || command.back() != '\0') _exit(0);
  command.pop_back();
  caller_signals_for_exec();
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, command.data(), nullptr};
  execve("/bin/sh", argv, environ);
  _exit(127);
}

}  // namespace

EntryLauncher::~EntryLauncher() { dismiss(); }

EntryLauncher::EntryLauncher(EntryLauncher&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), channel_(std::move(other.channel_)) {}

EntryLauncher& EntryLauncher::operator=(EntryLauncher&& other) noexcept {
  if (this != &other) {
    dismiss();
    pid_ = std::exchange(other.pid_, -1);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

bool EntryLauncher::start(int* err) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *err = errno;
    return false;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // The child waits with every signal blocked, so that none reaches it with the installer's handlers;
  // those it ignores are dropped, the rest wait for the shell's mask.
  const ScopedSignalBlock block;
  const pid_t pid = fork();
  if (pid < 0) {
    *err = errno;
    return false;
  }
  if (pid == 0) {
    ours.reset();
    launcher_main(theirs.get());
  }
  pid_ = pid;
  channel_ = std::move(ours);
  return true;
}

pid_t EntryLauncher::launch(const std::string& command, int* err) {
  // With its NUL: the launcher runs a command only once it has all of it.
  const size_t length = command.size() + 1;
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(channel_.get(), command.c_str() + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      dismiss();
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  // The end of the stream: the launcher runs what it has. Its end of the socket is close-on-exec, so
  // the stream ends our way too once it has become the shell (or has died): from then on a signal
  // sent to the process reaches the shell, not the launcher that ignores it.
  shutdown(channel_.get(), SHUT_WR);
  char byte = 0;
  while (read(channel_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  channel_.reset();
  return std::exchange(pid_, -1);
}

void EntryLauncher::dismiss() {
  channel_.reset();
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}
