// SPDX-License-Identifier: MIT
#include "entry/entry_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_util/scoped_temp_dir.h"

namespace {

constexpr uid_t other_user = 65534;

class EntryGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    // The scratch directory sits in /tmp (sticky) and is root's, 0700: a guarded place to start from.
    dir("ok", 0755);
    dir("group_writable", 0775, 0, other_user);
    dir("root_group", 0775);  // group write by root's group: root's own
    dir("sticky", 01777);
    dir("others", 0755, other_user);
    file("ok/patch", 0755);
    file("ok/writable", 0757);
    file("ok/others_file", 0755, other_user);
    file("group_writable/patch", 0755);
    file("root_group/patch", 0775);
    file("sticky/patch", 0755);
    file("sticky/others_file", 0755, other_user);
    file("others/patch", 0755);
    link("patch", "ok/link");
    link("../ok/patch", "sticky/link");
    link("../ok/patch", "sticky/others_link", other_user);
    link(scratch_.file("ok"), "ok/absolute");
  }

  void dir(const std::string& rel, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    ASSERT_EQ(mkdir(scratch_.file(rel).c_str(), 0700), 0);
    ASSERT_EQ(chown(scratch_.file(rel).c_str(), owner, owner == 0 ? group : owner), 0);
    ASSERT_EQ(chmod(scratch_.file(rel).c_str(), mode), 0);
  }
  void file(const std::string& rel, mode_t mode, uid_t owner = 0) {
    std::ofstream(scratch_.file(rel)) << "#!/bin/sh\n";
    ASSERT_EQ(chown(scratch_.file(rel).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(scratch_.file(rel).c_str(), mode), 0);
  }
  void link(const std::string& text, const std::string& rel, uid_t owner = 0) {
    ASSERT_EQ(symlink(text.c_str(), scratch_.file(rel).c_str()), 0);
    ASSERT_EQ(lchown(scratch_.file(rel).c_str(), owner, owner), 0);
  }
  FileId id_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat(scratch_.file(rel).c_str(), &st), 0) << rel;
    return file_id_of(st);
  }

  ScopedTempDir scratch_;
};

// Whether another user could change what the shell's lookup of the path finds, step by step.
TEST_F(EntryGuardTest, ALookupIsGuardedOnlyWhereNobodyElseCanChangeAStep) {
  const struct {
    const char* rel;      // the path below the scratch directory
    const char* target;   // the file it must lead to; null: it must lead to nothing
    bool guarded;
  } cases[] = {
      {"ok/patch", "ok/patch", true},
      {"ok/link", "ok/patch", true},               // a link of root's in a directory of root's
      {"ok/absolute/patch", "ok/patch", true},     // an absolute link: from "/" again, checked again
      {"sticky/patch", "sticky/patch", true},      // sticky: only root may replace root's entry
      {"sticky/link", "ok/patch", true},
      {"ok/writable", "ok/writable", false},       // the entry itself writable by others
      {"ok/others_file", "ok/others_file", false}, // the entry another user's
      {"group_writable/patch", "group_writable/patch", false},
      {"root_group/patch", "root_group/patch", true},
      {"sticky/others_file", "sticky/others_file", false},
      {"sticky/others_link", "ok/patch", false},   // another user's link could be replaced by them
      {"others/patch", "others/patch", false},     // a directory another user owns
      {"ok/patch", "ok/link", true},               // (the same file, reached through the link)
      {"ok/missing", nullptr, true},               // nobody else may add it
      {"group_writable/missing", nullptr, false},
      {"sticky/missing", nullptr, false},          // anyone may create a name in a sticky directory
      {"ok/patch", nullptr, false},                // there after all
  };
  for (const auto& c : cases) {
    const std::string path = scratch_.file(c.rel);
    if (c.target == nullptr) {
      EXPECT_EQ(entry_is_guarded(path, nullptr), c.guarded) << c.rel << " (missing)";
    } else {
      const FileId expected = id_of(c.target);
      EXPECT_EQ(entry_is_guarded(path, &expected), c.guarded) << c.rel;
    }
  }
  // Another file than the one decrypted: not the entry.
  const FileId other = id_of("sticky/patch");
  EXPECT_FALSE(entry_is_guarded(scratch_.file("ok/patch"), &other));
}

// A relative path is looked up from the working directory, which must be guarded up to "/" as well.
TEST_F(EntryGuardTest, ARelativePathIsCheckedFromTheWorkingDirectoryUp) {
  const int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  const FileId expected = id_of("ok/patch");
  ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
  EXPECT_TRUE(entry_is_guarded("ok/patch", &expected));
  ASSERT_EQ(chdir(scratch_.file("others").c_str()), 0);
  EXPECT_FALSE(entry_is_guarded("../ok/patch", &expected));
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
}

}  // namespace
