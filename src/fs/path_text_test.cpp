// SPDX-License-Identifier: MIT
#include "fs/path_text.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of paths through the parent and last-component functions, covering bare names,
// repeated slashes and dot components, then checks the trimming of trailing slashes on its own.
TEST(PathText, PathParts) {
  const struct {
    const char* path;
    const char* parent;
    const char* last;
  } cases[] = {
      {"pkg", ".", "pkg"},         {"a/pkg", "a", "pkg"},       {"/pkg", "/", "pkg"},
      {"a//pkg", "a", "pkg"},      {"//pkg", "/", "pkg"},       {"/a/b/pkg", "/a/b", "pkg"},
      {"./pkg", ".", "pkg"},       {"../pkg", "..", "pkg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
  }
  EXPECT_EQ(without_trailing_slashes("pkg///"), "pkg");
  EXPECT_EQ(without_trailing_slashes("/"), "/");
  // Trimming stops at one character, so a path made only of slashes stays the root.
  EXPECT_EQ(without_trailing_slashes("//"), "/");
}

}  // namespace
