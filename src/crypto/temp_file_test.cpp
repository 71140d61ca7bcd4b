/*
 * Takes temporary files through creation, writing, closing and commit or discard in a real scratch
 * directory, and judges each outcome by the names left there and, where content matters, by the
 * bytes of the target. The signal case needs a forked child, because the signal ends the process
 * holding the file; the parent then reads the wait status and inspects the directory.
 */
#include "crypto/temp_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util/scoped_temp_dir.h"

namespace {

// readdir gives no fixed order, so callers compare a count or a list of at most one name.
std::vector<std::string> list_names(const std::string& dir_path) {
  std::vector<std::string> names;
  UniqueDir dir(opendir(dir_path.c_str()));
  while (dir) {
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TempFile, CommitReplacesTheTargetAndDiscardLeavesItAlone) {
  ScopedTempDir dir;
  const std::string target = dir.file("target");
  std::ofstream(target) << "old";

  {
    TempFile temp;
    ASSERT_EQ(create_temp_beside(target, target.c_str(), temp), 0);
    ASSERT_EQ(write(temp.fd.get(), "dropped", 7), 7);
    // The target and the temporary file beside it, which shows that both share a directory, as a
    // rename within one filesystem needs.
    EXPECT_EQ(list_names(dir.path()).size(), 2u);
  }  // not committed: the destructor discards it
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(target), "old");

  TempFile temp;
  ASSERT_EQ(create_temp_beside(target, target.c_str(), temp), 0);
  ASSERT_EQ(write(temp.fd.get(), "new", 3), 3);
  ASSERT_EQ(temp.fd.close_checked(), 0);
  ASSERT_EQ(commit_temp(temp, target, target.c_str()), 0);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(target), "new");
}

TEST(TempFile, FailedRenameRemovesTheTemporaryFile) {
  ScopedTempDir dir;
  const std::string target = dir.file("target");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((target + "/child").c_str(), 0755), 0);  // a non-empty directory cannot be replaced
  TempFile temp;
  ASSERT_EQ(create_temp_beside(target, target.c_str(), temp), 0);
  ASSERT_EQ(temp.fd.close_checked(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(commit_temp(temp, target, "shown"), -1);
  // Renaming a regular file onto a directory fails with EISDIR, 21 on Linux. The message carries
  // the caller's name for the file, not the target's path.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rename fail shown (21:Is a directory)\n");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
}

// A terminating signal while a temporary file exists removes it and still ends the process by that
// signal.
TEST(TempFile, TerminatingSignalsRemoveThePendingFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TempFile temp;
      // _exit runs no destructors, so the child cannot tidy up by itself and hide a handler that
      // removed nothing. Either exit code makes WIFSIGNALED false in the parent.
      if (create_temp_beside(target, target.c_str(), temp) != 0) _exit(3);
      raise(sig);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ", status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    // The target was never created, so the pending file was the only name there could be.
    EXPECT_TRUE(list_names(dir.path()).empty()) << "signal " << sig;
  }
}

}  // namespace
