// SPDX-License-Identifier: MIT
#include "pack/link_resolve.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Checks one phrase that needs only the tree's name and one that instead shows err as its number
// and system text.
TEST(PackLinkResolve, ProblemsAreNamedForTheTree) {
  BeneathTarget r;
  r.verdict = Beneath::outside;
  EXPECT_EQ(describe_link_problem(r, "the package"), "link leads outside the package");
  r.verdict = Beneath::missing;
  r.err = ENOENT;
  EXPECT_EQ(describe_link_problem(r, "the package"), "link leads nowhere (2:No such file or directory)");
}

}  // namespace
