// SPDX-License-Identifier: MIT
#include "fs/beneath.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "test_util/scoped_temp_dir.h"

namespace {

// A tree named "src" inside a scratch directory, so that a link may climb out of it into a sibling
// ("../src/...") that exists.
class LinkTree {
 public:
  LinkTree() : root_(scratch_.file("src")) {
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/dir").c_str(), 0755);
    mkdir((root_ + "/dir/deep").c_str(), 0755);
    std::ofstream(root_ + "/file") << "x";
    std::ofstream(root_ + "/dir/inner") << "y";
  }
  const std::string& root() const { return root_; }
  // The tree's root as the resolver takes it (the descriptor lives as long as the tree).
  const BeneathRoot& beneath() {
    if (!root_fd_) {
      root_fd_.reset(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      make_beneath_root(root_fd_.get(), false, beneath_);
    }
    return beneath_;
  }
  void link(const std::string& text, const std::string& rel) const {
    ASSERT_EQ(symlink(text.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }

 private:
  ScopedTempDir scratch_;
  std::string root_;
  UniqueFd root_fd_;
  BeneathRoot beneath_;
};

std::string parent_dir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

struct Case {
  const char* name;     // link path below the root
  const char* text;     // its text
  Beneath verdict;  // expected
  const char* target;   // expected target below the root, for `inside`
};

TEST(Beneath, FollowsLinksInsideTheTreeAndNeverAboveIt) {
  LinkTree tree;
  // Helper links other cases go through.
  tree.link("dir", "to_dir");
  tree.link("..", "dir/up");            // the root itself
  tree.link("../..", "dir/deep/upup");  // the root, from two levels down
  tree.link("/etc", "abs_dir");
  tree.link("loop_b", "loop_a");
  tree.link("loop_a", "loop_b");

  const Case cases[] = {
      {"plain", "file", Beneath::inside, "file"},
      {"dot_slash", "./dir/./inner", Beneath::inside, "dir/inner"},
      {"dir/sibling", "../file", Beneath::inside, "file"},
      {"dir/deep/two_up", "../../dir/inner", Beneath::inside, "dir/inner"},
      {"self", ".", Beneath::inside, ""},
      {"through_link", "to_dir/inner", Beneath::inside, "dir/inner"},
      {"through_up", "dir/up/file", Beneath::inside, "file"},
      {"dir_trailing_slash", "dir/", Beneath::inside, "dir"},
      {"chain", "through_link", Beneath::inside, "dir/inner"},
      // ".." after a link is taken from where the link led, not lexically.
      {"dotdot_after_link", "dir/deep/upup/dir", Beneath::inside, "dir"},
      {"up_out", "..", Beneath::outside, ""},
      {"dir/out", "../../x", Beneath::outside, ""},
      // Resolves inside here, but once packed the tree is no longer named "src".
      {"out_and_back", "../src/file", Beneath::outside, ""},
      {"out_via_link", "dir/up/..", Beneath::outside, ""},
      {"absolute", "/etc/passwd", Beneath::absolute, ""},
      {"via_absolute", "abs_dir/passwd", Beneath::absolute, ""},
      {"dangling", "nothing", Beneath::missing, ""},
      {"file_as_dir", "file/x", Beneath::missing, ""},
      {"file_slash", "file/", Beneath::missing, ""},
      {"file_dotdot", "file/..", Beneath::missing, ""},
      {"loop", "loop_a", Beneath::loop, ""},
  };
  for (const Case& c : cases) tree.link(c.text, c.name);
  for (bool fallback : {false, true}) {
    std::optional<ScopedBeneathFallback> walk_only;
    if (fallback) walk_only.emplace();
    for (const Case& c : cases) {
      const BeneathTarget r = resolve_beneath(tree.beneath(), c.name);
      EXPECT_EQ(r.verdict, c.verdict) << c.name << " -> " << c.text << (fallback ? " (fallback)" : "");
      if (c.verdict == Beneath::inside) {
        struct stat expected {};
        ASSERT_EQ(stat((tree.root() + "/" + c.target).c_str(), &expected), 0) << c.target;
        EXPECT_EQ(file_id_of(r.st), file_id_of(expected)) << c.name << (fallback ? " (fallback)" : "");
      }
    }
  }
}

// With resolve_no_links a path is found only through directories: a link on the way or at the end is
// `loop`, as O_NOFOLLOW has it.
TEST(Beneath, WithoutLinksAPathIsFoundOnlyThroughDirectories) {
  LinkTree tree;
  tree.link("dir", "to_dir");
  tree.link("file", "to_file");
  const struct {
    const char* path;
    Beneath verdict;
    const char* target;
  } cases[] = {
      {"", Beneath::inside, ""},
      {"dir", Beneath::inside, "dir"},
      {"dir/deep", Beneath::inside, "dir/deep"},
      {"dir/inner", Beneath::inside, "dir/inner"},
      {"to_dir", Beneath::loop, ""},
      {"to_dir/deep", Beneath::loop, ""},
      {"to_file", Beneath::loop, ""},
      {"..", Beneath::outside, ""},
  };
  for (const auto& c : cases) {
    const BeneathTarget r = resolve_path(tree.beneath(), c.path, resolve_below_root | resolve_no_links);
    EXPECT_EQ(r.verdict, c.verdict) << c.path;
    if (c.verdict != Beneath::inside) continue;
    struct stat expected {};
    ASSERT_EQ(stat((tree.root() + "/" + c.target).c_str(), &expected), 0) << c.target;
    EXPECT_EQ(file_id_of(r.st), file_id_of(expected)) << c.path;
  }
}

TEST(Beneath, ARootGivenThroughALinkIsStillTheTop) {
  LinkTree tree;
  const std::string alias = tree.root() + "_alias";
  ASSERT_EQ(symlink(tree.root().c_str(), alias.c_str()), 0);
  tree.link("../file", "dir/back");
  tree.link("../file", "escape");
  UniqueFd alias_fd(open(alias.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  BeneathRoot root;
  ASSERT_TRUE(make_beneath_root(alias_fd.get(), false, root));
  EXPECT_EQ(resolve_beneath(root, "dir/back").verdict, Beneath::inside);
  EXPECT_EQ(resolve_beneath(root, "escape").verdict, Beneath::outside);
  unlink(alias.c_str());
}

// Runs `resolve` as an unprivileged user when the test runs as root (which searches any directory),
// in a child process so that the test keeps its own identity. Returns the verdict and errno, -1 when
// the user could not be taken.
template <typename Resolve>
std::pair<int, int> unprivileged(Resolve resolve) {
  if (geteuid() != 0) {
    const BeneathTarget r = resolve();
    return {static_cast<int>(r.verdict), r.err};
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, 0};
  const pid_t pid = fork();
  if (pid == 0) {
    int result[2] = {-1, 0};
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      const BeneathTarget r = resolve();
      result[0] = static_cast<int>(r.verdict);
      result[1] = r.err;
    }
    if (write(pipe_fds[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  int result[2] = {-1, 0};
  if (read(pipe_fds[0], result, sizeof result) != sizeof result) result[0] = -1;
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return {result[0], result[1]};
}

TEST(Beneath, ADirectoryThatCannotBeSearchedIsReportedWithItsError) {
  LinkTree tree;
  tree.link("dir/deep/x", "into_locked");
  // The scratch directory is private to its owner: open the way down for the other user.
  chmod(parent_dir(tree.root()).c_str(), 0755);
  ASSERT_EQ(chmod((tree.root() + "/dir").c_str(), 0), 0);
  const BeneathRoot& root = tree.beneath();
  const auto [verdict, error] = unprivileged([&] { return resolve_beneath(root, "into_locked"); });
  chmod((tree.root() + "/dir").c_str(), 0755);
  ASSERT_NE(verdict, -1) << "could not switch to uid 65534";
  EXPECT_EQ(verdict, static_cast<int>(Beneath::error));
  EXPECT_EQ(error, EACCES);
}

}  // namespace
