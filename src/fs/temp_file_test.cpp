#include "fs/temp_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "test_util/scoped_temp_dir.h"

namespace {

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

UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Both ways of putting the file in place: the exchange, and the rename where the exchange is refused.
TEST(TempFile, CommitReplacesTheTargetAndDiscardLeavesItAlone) {
  for (bool rename_only : {false, true}) {
    force_rename_commit(rename_only);
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << "old";
    const UniqueFd dir_fd = open_dir(dir.path());

    {
      TempFile temp;
      ASSERT_EQ(create_temp_in(dir_fd.get(), target.c_str(), temp, direct_messages()), 0);
      ASSERT_EQ(temp.name.rfind(temp_name_prefix, 0), 0u) << temp.name;
      ASSERT_EQ(write(temp.fd.get(), "dropped", 7), 7);
      EXPECT_EQ(list_names(dir.path()).size(), 2u);
    }  // not committed: the destructor discards it
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(target), "old");

    TempFile temp;
    ASSERT_EQ(create_temp_in(dir_fd.get(), target.c_str(), temp, direct_messages()), 0);
    ASSERT_EQ(write(temp.fd.get(), "new", 3), 3);
    struct stat written {};
    ASSERT_EQ(fstat(temp.fd.get(), &written), 0);
    ASSERT_EQ(temp.fd.close_checked(), 0);
    ASSERT_EQ(commit_temp(temp, "target", target.c_str(), direct_messages()), 0);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"}) << rename_only;
    EXPECT_EQ(read_file(target), "new");
    struct stat now {};
    ASSERT_EQ(stat(target.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, written.st_ino);

    // A target gone meanwhile: the file is put in place all the same.
    TempFile again;
    ASSERT_EQ(create_temp_in(dir_fd.get(), target.c_str(), again, direct_messages()), 0);
    ASSERT_EQ(again.fd.close_checked(), 0);
    ASSERT_EQ(unlink(target.c_str()), 0);
    ASSERT_EQ(commit_temp(again, "target", target.c_str(), direct_messages()), 0);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
  }
  force_rename_commit(false);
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
  ASSERT_EQ(create_temp_in(dir_fd.get(), "held/target", temp, direct_messages()), 0);
  ASSERT_EQ(write(temp.fd.get(), "new", 3), 3);
  ASSERT_EQ(temp.fd.close_checked(), 0);
  ASSERT_EQ(commit_temp(temp, "target", "held/target", direct_messages()), 0);
  EXPECT_EQ(read_file(dir.file("moved/target")), "new");
  EXPECT_EQ(read_file(dir.file("elsewhere/target")), "sentinel");
  EXPECT_EQ(list_names(dir.file("elsewhere")), std::vector<std::string>{"target"});
}

// A directory where the file was: neither way replaces it (the exchange is undone).
TEST(TempFile, ADirectoryInTheFilesPlaceIsNotReplaced) {
  for (bool rename_only : {false, true}) {
    force_rename_commit(rename_only);
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/child").c_str(), 0755), 0);  // a non-empty directory cannot be replaced
    const UniqueFd dir_fd = open_dir(dir.path());
    TempFile temp;
    ASSERT_EQ(create_temp_in(dir_fd.get(), target.c_str(), temp, direct_messages()), 0);
    ASSERT_EQ(temp.fd.close_checked(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit_temp(temp, "target", "shown", direct_messages()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rename fail shown (21:Is a directory)\n");
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(list_names(target), std::vector<std::string>{"child"});
  }
  force_rename_commit(false);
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
      const UniqueFd dir_fd = open_dir(dir.path());
      TempFile temp;
      if (create_temp_in(dir_fd.get(), target.c_str(), temp, direct_messages()) != 0) _exit(3);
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
