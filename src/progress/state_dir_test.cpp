// SPDX-License-Identifier: MIT
#include "progress/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "test_util/scoped_temp_dir.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string text = resolved != nullptr ? resolved : "";
  free(resolved);
  return text;
}

// The option wins over the setting, the setting over the user's own default; root never takes its
// default from the environment. Only the user's own defaults make the directories above them.
TEST(StateDir, ChoosesTheOptionThenTheSettingThenTheDefault) {
  const char* built_in = "/var/lib/patch_apply";
  const struct {
    const char* what;
    std::string option;
    const char* setting;
    const char* xdg;
    const char* home;
    bool root;
    std::string path;
    bool make_parents;
  } cases[] = {
      {"option, user", "/opt/state", "/set", "/xdg", "/home/u", false, "/opt/state", false},
      {"option, root", "/opt/state", "/set", "/xdg", "/home/u", true, "/opt/state", false},
      {"setting, user", "", "/set", "/xdg", "/home/u", false, "/set", false},
      {"setting, root", "", "/set", nullptr, nullptr, true, "/set", false},
      {"empty setting", "", "", "/xdg", "/home/u", false, "/xdg/patch_apply", true},
      {"XDG_STATE_HOME", "", nullptr, "/xdg", "/home/u", false, "/xdg/patch_apply", true},
      {"HOME", "", nullptr, nullptr, "/home/u", false, "/home/u/.local/state/patch_apply", true},
      {"empty XDG_STATE_HOME", "", nullptr, "", "/home/u", false, "/home/u/.local/state/patch_apply", true},
      {"relative XDG_STATE_HOME", "", nullptr, "state", "/home/u", false, "/home/u/.local/state/patch_apply", true},
      {"relative XDG_STATE_HOME, no HOME", "", nullptr, "state", nullptr, false, built_in, false},
      {"user, nothing set", "", nullptr, nullptr, nullptr, false, built_in, false},
      {"root, XDG_STATE_HOME and HOME", "", nullptr, "/xdg", "/root", true, built_in, false},
      {"root, nothing set", "", nullptr, nullptr, nullptr, true, built_in, false},
  };
  for (const auto& c : cases) {
    const StateDirChoice choice = choose_state_dir(c.option, c.setting, c.xdg, c.home, c.root, built_in);
    EXPECT_EQ(choice.path, c.path) << c.what;
    EXPECT_EQ(choice.make_parents, c.make_parents) << c.what;
  }
}

TEST(StateDir, AMissingDirectoryIsMadeOnlyWhenAsked) {
  ScopedTempDir dir;
  const std::string path = dir.file("state");
  StateDir state;
  std::string offender;
  int err = 0;
  EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, false, state, &offender, &err), StateDirOpen::missing);
  EXPECT_FALSE(exists(path));

  ASSERT_EQ(open_state_dir(StateDirChoice{path, false}, true, state, &offender, &err), StateDirOpen::opened)
      << offender << " " << err;
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(state.path, path);
  struct stat held {};
  struct stat there {};
  ASSERT_EQ(fstat(state.fd.get(), &held), 0);
  ASSERT_EQ(stat(path.c_str(), &there), 0);
  EXPECT_EQ(held.st_ino, there.st_ino);

  // There now: opened as it is, whether or not it may be made.
  for (bool create : {false, true}) {
    StateDir again;
    EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, create, again, &offender, &err), StateDirOpen::opened);
  }
}

// Made as it is only for the user's own default: a missing directory above another choice is a fault.
TEST(StateDir, TheDirectoriesAboveAreMadeOnlyForTheUsersDefault) {
  ScopedTempDir dir;
  const std::string path = dir.file("a/b/state");
  StateDir state;
  std::string offender;
  int err = 0;
  EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, true, state, &offender, &err), StateDirOpen::fault);
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(exists(dir.file("a")));

  ASSERT_EQ(open_state_dir(StateDirChoice{path, true}, true, state, &offender, &err), StateDirOpen::opened)
      << offender << " " << err;
  for (const char* made : {"a", "a/b", "a/b/state"}) EXPECT_EQ(mode_of(dir.file(made)), 0700u) << made;

  // Above a directory that is there, the same.
  const std::string beside = dir.file("a/c/state");
  StateDir other;
  ASSERT_EQ(open_state_dir(StateDirChoice{beside, true}, true, other, &offender, &err), StateDirOpen::opened)
      << offender << " " << err;
  EXPECT_EQ(mode_of(beside), 0700u);
}

// What it holds decides what root believes: a directory another user could write, or that is not a
// directory of this user's, is refused and named.
TEST(StateDir, RefusesADirectoryOthersCouldChange) {
  const struct {
    const char* what;
    unsigned mode;
    bool is_file;
  } cases[] = {
      {"writable by its group", 0770, false},
      {"writable by its group only", 0720, false},
      {"writable by others", 0703, false},
      {"writable by everyone, sticky", 01777, false},
      {"a file", 0600, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const std::string path = dir.file("state");
    if (c.is_file) {
      std::ofstream(path) << "";
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    for (bool create : {false, true}) {
      StateDir state;
      std::string offender;
      int err = 0;
      EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, create, state, &offender, &err), StateDirOpen::refused)
          << c.what;
      EXPECT_EQ(offender, path) << c.what;
    }
  }
  // Readable by all is no reach: only writing is.
  ScopedTempDir dir;
  const std::string path = dir.file("state");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  StateDir state;
  std::string offender;
  int err = 0;
  EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, false, state, &offender, &err), StateDirOpen::opened)
      << offender;
}

TEST(StateDir, RefusesAnotherUsersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user takes root";
  ScopedTempDir dir;
  const std::string path = dir.file("state");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  StateDir state;
  std::string offender;
  int err = 0;
  EXPECT_EQ(open_state_dir(StateDirChoice{path, false}, false, state, &offender, &err), StateDirOpen::refused);
  EXPECT_EQ(offender, path);
}

// As root every directory above must be out of other users' reach too; a sticky one (as /tmp) is.
TEST(StateDir, AsRootRefusesADirectoryAboveOthersCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the directories above are checked for root";
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("sticky").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file("sticky").c_str(), 01777), 0);
  for (const char* above : {"open", "sticky"}) {
    const std::string path = dir.file(std::string(above) + "/state");
    StateDir state;
    std::string offender;
    int err = 0;
    const StateDirOpen opened = open_state_dir(StateDirChoice{path, false}, true, state, &offender, &err);
    if (std::string(above) == "open") {
      EXPECT_EQ(opened, StateDirOpen::refused);
      EXPECT_EQ(offender, real_path(dir.file("open")));
    } else {
      EXPECT_EQ(opened, StateDirOpen::opened) << offender;
    }
  }
}

// A state directory in memory opens, and says so: it will not survive the power cut it exists for.
TEST(StateDir, SaysWhenItIsInMemory) {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) != 0 || static_cast<unsigned int>(fs.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  std::string pattern = "/dev/shm/unit.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  StateDir state;
  std::string offender;
  int err = 0;
  EXPECT_EQ(open_state_dir(StateDirChoice{pattern, false}, false, state, &offender, &err), StateDirOpen::opened)
      << offender;
  EXPECT_TRUE(state.in_memory);
  EXPECT_STREQ(state.fs_name, "tmpfs");
  rmdir(pattern.c_str());
}

// One install at a time: a second lock on the same state directory (its own open file) is held off, and
// learns which package the first said it installs; once the first ends it is free.
TEST(StateDirLock, OneInstallAtATimeAndTheHolderNamed) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  std::string holder;
  int err = 0;
  {
    InstallLock first;
    ASSERT_EQ(first.take(state_fd.get(), true, &holder, &err), InstallLock::Taken::taken) << err;
    first.announce("/data/a package with a long path");
  }
  InstallLock first;
  ASSERT_EQ(first.take(state_fd.get(), true, &holder, &err), InstallLock::Taken::taken) << err;
  first.announce("/data/pkg");  // shorter than the last one: nothing of that is left

  for (bool exclusive : {true, false}) {
    InstallLock second;
    holder.clear();
    EXPECT_EQ(second.take(state_fd.get(), exclusive, &holder, &err), InstallLock::Taken::held) << exclusive;
    EXPECT_EQ(holder, "/data/pkg") << exclusive;
  }

  first = InstallLock();
  InstallLock second;
  EXPECT_EQ(second.take(state_fd.get(), true, &holder, &err), InstallLock::Taken::taken) << err;
}

// Checks share the lock with each other, and hold off an install.
TEST(StateDirLock, ChecksShareIt) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  std::string holder;
  int err = 0;
  {
    InstallLock install;
    ASSERT_EQ(install.take(state_fd.get(), true, &holder, &err), InstallLock::Taken::taken) << err;
  }
  InstallLock check;
  InstallLock other_check;
  ASSERT_EQ(check.take(state_fd.get(), false, &holder, &err), InstallLock::Taken::taken) << err;
  EXPECT_EQ(other_check.take(state_fd.get(), false, &holder, &err), InstallLock::Taken::taken) << err;
  InstallLock install;
  EXPECT_EQ(install.take(state_fd.get(), true, &holder, &err), InstallLock::Taken::held);
}

// A check never makes the lock: a state directory without one stays as it is.
TEST(StateDirLock, ACheckWithoutALockFileHasNothingToHold) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  InstallLock check;
  std::string holder;
  int err = 0;
  EXPECT_EQ(check.take(state_fd.get(), false, &holder, &err), InstallLock::Taken::no_lock);
  EXPECT_TRUE(list_names(dir.path()).empty());
}

}  // namespace
