// SPDX-License-Identifier: MIT
#include "fs/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fs/unique_fd.h"
#include "test_util/scoped_temp_dir.h"

namespace {

// Checks on a real file system that a handle stays with its file and does not pass to a later one.
// The helper opens the path afresh, so the text it returns comes through another descriptor than
// the one that created the file. The first test compares such texts across a write, a rename and
// repeated replacement, and is skipped where persistent_handles refuses the temporary directory.
// The second checks the refusal itself.
std::string handle_of(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle handle;
  int err = 0;
  EXPECT_TRUE(fd && file_handle_of(fd.get(), handle, &err)) << path << ": " << err;
  return handle.text();
}

// One file keeps its handle through another descriptor, a rename and a change of its bytes; another
// file, also one made at the name (and perhaps the inode number) of a removed one, has another.
TEST(FileHandle, NamesOneFileAndNoOther) {
  ScopedTempDir dir;
  UniqueFd probe(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(probe);
  if (!persistent_handles(probe.get())) GTEST_SKIP() << "the temporary directory's file system keeps no handles";
  const std::string a = dir.file("a");
  UniqueFd made(open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(made);
  FileHandle made_handle;
  int err = 0;
  ASSERT_TRUE(file_handle_of(made.get(), made_handle, &err)) << err;
  const std::string first = made_handle.text();
  ASSERT_EQ(write(made.get(), "x", 1), 1);
  // Closing here leaves no descriptor on the file, so the removal in the first round below can
  // free its inode.
  made.reset();
  EXPECT_EQ(handle_of(a), first);
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_EQ(FileHandle{}.text(), "");
  ASSERT_EQ(rename(a.c_str(), dir.file("b").c_str()), 0);
  EXPECT_EQ(handle_of(dir.file("b")), first);

  std::string seen = first;
  // Twenty rounds give the file system repeated chances to hand out a freed inode number again,
  // the case in which only the generation tells two files apart.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(unlink(dir.file("b").c_str()), 0);
    // This descriptor closes at the end of the round, so the next unlink drops the last reference
    // to the inode.
    UniqueFd again(open(dir.file("b").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(again);
    FileHandle again_handle;
    ASSERT_TRUE(file_handle_of(again.get(), again_handle, &err)) << err;
    const std::string handle = again_handle.text();
    EXPECT_NE(handle, seen);
    // A handle that skipped one round and then came back to the first file's would pass the check
    // against the previous one alone.
    EXPECT_NE(handle, first);
    seen = handle;
  }
}

// Pipes and procfs have file system types outside the accepted list, so both end in its default
// case.
TEST(FileHandle, NoneForWhatHasNoLastingHandle) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EXPECT_FALSE(persistent_handles(read_end.get()));
  UniqueFd proc(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  EXPECT_FALSE(persistent_handles(proc.get()));
}

}  // namespace
