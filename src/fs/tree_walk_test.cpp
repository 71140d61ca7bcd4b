// SPDX-License-Identifier: MIT
#include "fs/tree_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_util/scoped_temp_dir.h"

namespace {

// Records what the walk visits and enters, and lets a test act at chosen moments.
class Recorder : public TreeVisitor {
 public:
  std::vector<std::string> events;
  // Runs once the directory is listed but before its entries are visited, so a rename made here
  // cannot change which names are walked, only where they are found.
  std::function<void(const std::string& rel)> on_enter;

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    events.push_back("visit " + entry.rel);
    // The mode comes from fstatat without following links, so a link to a directory is recorded as
    // a visit and not entered.
    return S_ISDIR(entry.st.st_mode) ? WalkStep::descend : WalkStep::next;
  }
  void enter(const WalkEntry& dir, int) override {
    events.push_back("enter " + dir.rel);
    if (on_enter) on_enter(dir.rel);
  }
  void leave(const WalkEntry& dir, int dir_fd) override {
    events.push_back("leave " + dir.rel + (dir_fd < 0 ? " (lost)" : ""));
  }
  void cannot_examine(const std::string& path, int err) override {
    events.push_back("cannot_examine " + path + " " + std::to_string(err));
  }
  void cannot_open(const std::string& path, int err) override {
    events.push_back("cannot_open " + path + " " + std::to_string(err));
  }
  void listing_incomplete(const std::string& path, int err) override {
    events.push_back("listing_incomplete " + path + " " + std::to_string(err));
  }
};

// The walk goes back to its root descriptor when it has to reopen a directory by name, so each
// test keeps this handle until walk_tree returns.
UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(TreeWalk, VisitsDepthFirstInByteOrderWhenSorted) {
  ScopedTempDir dir;
  for (const char* d : {"b", "b/y", "a"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
  for (const char* f : {"c", "b/x", "b/y/z"}) std::ofstream(dir.file(f)) << "x";
  Recorder recorder;
  const UniqueFd root = open_dir(dir.path());
  WalkOptions options;
  options.sorted = true;
  ASSERT_TRUE(walk_tree(root.get(), dir.path(), options, recorder));
  // a is empty, so it is left right after it is entered; b is finished, with y inside it, before c
  // is visited.
  const std::vector<std::string> expected = {
      "enter ",   "visit a",   "enter a",     "leave a", "visit b",   "enter b",  "visit b/x", "visit b/y",
      "enter b/y", "visit b/y/z", "leave b/y", "leave b", "visit c", "leave ",
  };
  EXPECT_EQ(recorder.events, expected);
}

// A directory moved elsewhere while the walk is below it: the walk finds its way back by name from a
// directory it still holds, checking device and inode, and finishes the rest of the tree.
TEST(TreeWalk, FindsItsWayBackWhenADirectoryAboveIsMoved) {
  ScopedTempDir dir;
  for (const char* d : {"x", "x/y", "x/y/z", "x/w", "x/zz"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
  Recorder recorder;
  recorder.on_enter = [&](const std::string& rel) {
    // ".." of y now leads to the root, not to x.
    if (rel == "x/y/z") {
      // z's ".." still leads to y, but y's now leads to the root, whose inode is not that of x.
      // The walk then duplicates the root descriptor, opens "x" by name and goes on with x/zz.
      ASSERT_EQ(rename(dir.file("x/y").c_str(), dir.file("moved_y").c_str()), 0);
    }
  };
  const UniqueFd root = open_dir(dir.path());
  WalkOptions options;
  options.sorted = true;
  ASSERT_TRUE(walk_tree(root.get(), dir.path(), options, recorder));
  // "x/y" stays in the events after the move, because rel is built from the names the walk went
  // through, not read back from the file system.
  const std::vector<std::string> expected = {
      "enter ",        "visit x",       "enter x", "visit x/w", "enter x/w", "leave x/w", "visit x/y", "enter x/y",
      "visit x/y/z",   "enter x/y/z",   "leave x/y/z", "leave x/y", "visit x/zz", "enter x/zz", "leave x/zz",
      "leave x",       "leave ",
  };
  EXPECT_EQ(recorder.events, expected);
}

// The directory being walked is swapped for a link to another directory: what is left of it is walked
// where it went, never through the link.
TEST(TreeWalk, NeverFollowsADirectorySwappedForALink) {
  ScopedTempDir dir;
  for (const char* d : {"tree", "tree/a", "outside"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
  std::ofstream(dir.file("tree/a/inside")) << "x";
  std::ofstream(dir.file("outside/secret")) << "x";
  Recorder recorder;
  recorder.on_enter = [&](const std::string& rel) {
    if (rel != "a") return;
    // The descriptor of a is already open here, and "inside" is examined through it. Looking a up
    // by name again would reach outside, which has no "inside", and record cannot_examine.
    ASSERT_EQ(rename(dir.file("tree/a").c_str(), dir.file("tree/a.moved").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("tree/a").c_str()), 0);
  };
  const UniqueFd root = open_dir(dir.file("tree"));
  ASSERT_TRUE(walk_tree(root.get(), "tree", WalkOptions{}, recorder));
  // a.moved is missing because the root was listed before the rename.
  const std::vector<std::string> expected = {"enter ", "visit a", "enter a", "visit a/inside", "leave a", "leave "};
  EXPECT_EQ(recorder.events, expected);
}

// Far deeper than descriptors allowed: one is held for the current directory only.
TEST(TreeWalk, WalksAnyDepthWithABoundedNumberOfDescriptors) {
  ScopedTempDir dir;
  // Each level adds 17 characters with its slash, so 400 make 6800, more than the 4096 Linux
  // allows in one path: the tree has to be built relative to descriptors.
  constexpr int depth = 400;
  const UniqueFd root = open_dir(dir.path());
  {
    UniqueFd cur(fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(mkdirat(cur.get(), "level_of_sixteen", 0755), 0);
      // openat runs before reset closes the old descriptor, so the parent is still open while the
      // child is looked up.
      cur.reset(openat(cur.get(), "level_of_sixteen", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
    }
    ASSERT_EQ(close(openat(cur.get(), "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
  }
  // The lowered limit cannot be allowed to hamper the test process, so the walk runs in a child
  // that answers by its exit status alone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // New descriptors must now be numbered below 24, so holding one for each level would fail long
    // before level 400.
    const struct rlimit few = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(3);
    Recorder recorder;
    walk_tree(root.get(), dir.path(), WalkOptions{}, recorder);
    int visits = 0;
    bool deepest = false;
    for (const std::string& event : recorder.events) {
      if (event.rfind("visit ", 0) == 0) ++visits;
      if (event.rfind("cannot_open", 0) == 0) _exit(4);
      // "/deepest" has 8 characters; the size test keeps the subtraction from wrapping round on
      // shorter events.
      if (event.size() > 8 && event.compare(event.size() - 8, 8, "/deepest") == 0) deepest = true;
    }
    // 400 directories and the file make 401 visits. Status 3 means the limit was not set, 4 a
    // directory that did not open, 5 a wrong count or no deepest file.
    _exit(visits == depth + 1 && deepest ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
