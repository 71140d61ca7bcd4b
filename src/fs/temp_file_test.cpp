// SPDX-License-Identifier: MIT
#include "fs/temp_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/signals.h"
#include "test_util/scoped_temp_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Both ways of putting the file in place: the exchange, and the rename where the exchange is refused.
TEST(TempFile, CommitReplacesTheTargetAndDiscardLeavesItAlone) {
  for (bool rename_only : {false, true}) {
    std::optional<ScopedRenameCommit> renaming;
    if (rename_only) renaming.emplace();
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << "old";
    const UniqueFd dir_fd = open_dir(dir.path());

    {
      TempFile temp;
      ASSERT_TRUE(temp.create(dir_fd.get(), nullptr));
      ASSERT_EQ(temp.name().rfind(temp_name_prefix, 0), 0u) << temp.name();
      ASSERT_EQ(write(temp.fd(), "dropped", 7), 7);
      EXPECT_EQ(list_names(dir.path()).size(), 2u);
    }  // not committed: the destructor discards it
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(target), "old");

    TempFile temp;
    ASSERT_TRUE(temp.create(dir_fd.get(), nullptr));
    ASSERT_EQ(write(temp.fd(), "new", 3), 3);
    struct stat written {};
    ASSERT_EQ(fstat(temp.fd(), &written), 0);
    ASSERT_TRUE(temp.close(nullptr));
    ASSERT_TRUE(temp.commit("target", nullptr));
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"}) << rename_only;
    EXPECT_EQ(read_file(target), "new");
    struct stat now {};
    ASSERT_EQ(stat(target.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, written.st_ino);

    // A target gone meanwhile: the file is put in place all the same.
    TempFile again;
    ASSERT_TRUE(again.create(dir_fd.get(), nullptr));
    ASSERT_TRUE(again.close(nullptr));
    ASSERT_EQ(unlink(target.c_str()), 0);
    ASSERT_TRUE(again.commit("target", nullptr));
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
  }
}

// The temporary file goes into the directory the descriptor holds, wherever that directory has moved
// to and whatever took its old name.
TEST(TempFile, StaysInTheDirectoryHeldWhenItsPathIsSwappedForALink) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.file("held").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
  std::ofstream(dir.file("held/target")) << "old";
  std::ofstream(dir.file("elsewhere/target")) << "sentinel";
  const UniqueFd dir_fd = open_dir(dir.file("held"));
  ASSERT_EQ(rename(dir.file("held").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", dir.file("held").c_str()), 0);

  TempFile temp;
  ASSERT_TRUE(temp.create(dir_fd.get(), nullptr));
  ASSERT_EQ(write(temp.fd(), "new", 3), 3);
  ASSERT_TRUE(temp.close(nullptr));
  ASSERT_TRUE(temp.commit("target", nullptr));
  EXPECT_EQ(read_file(dir.file("moved/target")), "new");
  EXPECT_EQ(read_file(dir.file("elsewhere/target")), "sentinel");
  EXPECT_EQ(list_names(dir.file("elsewhere")), std::vector<std::string>{"target"});
}

// A directory where the file was: neither way replaces it (the exchange is undone).
TEST(TempFile, ADirectoryInTheFilesPlaceIsNotReplaced) {
  for (bool rename_only : {false, true}) {
    std::optional<ScopedRenameCommit> renaming;
    if (rename_only) renaming.emplace();
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/child").c_str(), 0755), 0);  // a non-empty directory cannot be replaced
    const UniqueFd dir_fd = open_dir(dir.path());
    TempFile temp;
    ASSERT_TRUE(temp.create(dir_fd.get(), nullptr));
    ASSERT_TRUE(temp.close(nullptr));
    int err = 0;
    EXPECT_FALSE(temp.commit("target", &err));
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(list_names(target), std::vector<std::string>{"child"});
  }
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
      install_signal_handling(SignalTool::packer);
      const UniqueFd dir_fd = open_dir(dir.path());
      TempFile temp;
      if (!temp.create(dir_fd.get(), nullptr)) _exit(3);
      raise(sig);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ", status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(list_names(dir.path()).empty()) << "signal " << sig;
  }
}

}  // namespace
