// SPDX-License-Identifier: MIT
#include "fs/tree_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "test_util/scoped_temp_dir.h"

namespace {

UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Here, and spread over workers: every name goes, one already gone is no failure, and of those that
// cannot go (directories) the first in the names' order is the one reported, wherever its worker was.
TEST(TreeRemoval, RemoveNamesTakesEveryNameAndReportsTheFirstThatStays) {
  for (const int workers : {0, 3}) {
    const std::unique_ptr<WorkerPool> pool(workers > 0 ? new WorkerPool(workers) : nullptr);
    ScopedTempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      names.push_back("f" + std::to_string(i));
      if (i == 7) continue;  // gone already
      if (i == 150 || i == 290) {
        ASSERT_EQ(mkdir(dir.file(names.back()).c_str(), 0700), 0);
      } else {
        std::ofstream(dir.file(names.back())) << i;
      }
    }
    const UniqueFd dir_fd = open_dir(dir.path());
    RemovalReport report;
    remove_names(dir_fd.get(), names, "shown", pool.get(), report);
    EXPECT_TRUE(report.failed) << workers;
    EXPECT_EQ(report.path, "shown/f150") << workers;
    EXPECT_EQ(report.err, EISDIR) << workers;
    std::vector<std::string> left = list_names(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"f150", "f290"})) << workers;
  }
}

// With workers, a tree of directories with many files (more than one batch of them) and a few goes
// whole, the name kept last at its top with it.
TEST(TreeRemoval, EmptyDirectoryOnWorkersEmptiesEveryLevel) {
  WorkerPool pool(3);
  ScopedTempDir dir;
  for (const std::string sub : {"a", "a/b", "c"}) {
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0700), 0);
    for (int i = 0; i < (sub == "a" ? 5000 : 40); ++i) std::ofstream(dir.file(sub + "/" + std::to_string(i))) << i;
  }
  std::ofstream(dir.file("top")) << "top";
  std::ofstream(dir.file("last")) << "last";
  const UniqueFd dir_fd = open_dir(dir.path());
  RemovalReport report;
  empty_directory(dir_fd.get(), "shown", report, "last", &pool);
  EXPECT_FALSE(report.failed) << report.path << " " << report.err;
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{});
}

}  // namespace
