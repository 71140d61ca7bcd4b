// SPDX-License-Identifier: MIT
#include "fs/full_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fs/unique_fd.h"
#include "test_util/scoped_temp_dir.h"

namespace {

// A pipe hands a large write to its reader in pieces: read_full must gather them all, and must fail
// (not return a short buffer) when the writer stops early, as a file that shrank while being read.
TEST(FullIo, ReadFullGathersPiecesAndFailsOnAnEarlyEnd) {
  for (const size_t sent : {size_t{1} << 20, size_t{1} << 19}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::vector<unsigned char> out(sent);
    for (size_t i = 0; i < sent; ++i) out[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::thread writer([&] {
      EXPECT_EQ(write_all(write_end.get(), out.data(), out.size()), 0);
      write_end.reset();
    });
    std::vector<unsigned char> in(size_t{1} << 20);
    const int result = read_full(read_end.get(), in.data(), in.size());
    const int err = errno;
    writer.join();
    if (sent == in.size()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(in, out);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(err, EIO);
    }
  }
}

TEST(FullIo, WritesLandAtTheirOffsetAndAFullDeviceIsAnError) {
  ScopedTempDir dir;
  UniqueFd file(open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(write_all(file.get(), "0123456789", 10), 0);
  ASSERT_EQ(pwrite_all(file.get(), "ab", 2, 4), 0);
  ASSERT_EQ(pwrite_all(file.get(), "yz", 2, 12), 0);
  char back[14] = {};
  ASSERT_EQ(pread(file.get(), back, sizeof back, 0), 14);
  EXPECT_EQ(std::string(back, sizeof back), std::string("0123ab6789\0\0yz", 14));

  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full on this system";
  EXPECT_EQ(write_all(full.get(), "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
