// SPDX-License-Identifier: MIT
#include "entry/entry_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util/scoped_temp_dir.h"

namespace {

int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Started before a thread, launched while it runs: the shell runs the command, and its status is the
// launch's.
TEST(EntryLauncher, RunsTheCommandStartedBeforeThreadsWithItsStatus) {
  ScopedTempDir scratch;
  EntryLauncher launcher;
  int err = 0;
  ASSERT_TRUE(launcher.start(&err)) << err;
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop) std::this_thread::yield();
  });
  ASSERT_TRUE(launcher.started());
  const std::string out = scratch.file("out");
  const pid_t pid = launcher.launch("echo \"ran with $#\" >'" + out + "'; exit 7", &err);
  stop = true;
  busy.join();
  ASSERT_GT(pid, 0) << err;
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_file(out), "ran with 0\n");
  EXPECT_FALSE(launcher.started());
}

// A terminal's Ctrl-C or a TERM to the process group while the installer decrypts does not end the
// waiting launcher; the shell it becomes has the default actions back.
TEST(EntryLauncher, IgnoresTerminatingSignalsWhileItWaitsAndGivesTheShellTheirDefaults) {
  EntryLauncher launcher;
  int err = 0;
  ASSERT_TRUE(launcher.start(&err)) << err;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ASSERT_EQ(kill(launcher.pid(), sig), 0);
  // Delivered meanwhile (a signal to another process is not delivered at once): it is still there.
  usleep(100 * 1000);
  ASSERT_EQ(waitpid(launcher.pid(), nullptr, WNOHANG), 0);
  const pid_t pid = launcher.launch("kill -TERM $$; sleep 5", &err);
  ASSERT_GT(pid, 0) << err;
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A launcher never given a command exits at once, running nothing, and is reaped.
TEST(EntryLauncher, ALauncherNeverLaunchedEndsAndIsReaped) {
  pid_t pid = -1;
  {
    EntryLauncher launcher;
    int err = 0;
    ASSERT_TRUE(launcher.start(&err)) << err;
    EntryLauncher moved = std::move(launcher);
    EXPECT_FALSE(launcher.started());
    ASSERT_TRUE(moved.started());
    pid = moved.pid();
  }
  // Reaped already: it is no child to wait for any more. (Other children of the test's process, such
  // as an emulator's watchdog, are not its business.)
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
