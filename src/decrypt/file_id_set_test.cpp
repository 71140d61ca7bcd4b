// SPDX-License-Identifier: MIT
#include "decrypt/file_id_set.h"

#include <gtest/gtest.h>

namespace {

// Identities in no order, many times the tail, some twice: each is found, none that was not added, and
// each counted once.
TEST(FileIdSetTest, HoldsWhatWasAddedAcrossMerges) {
  FileIdSet set;
  constexpr ino_t count = 5000;
  for (ino_t i = 0; i < count; ++i) {
    const ino_t ino = (i * 7919) % count;  // every inode below count, shuffled
    set.add(FileId{static_cast<dev_t>(ino % 3), 2 * ino});
    if (i % 10 == 0) set.add(FileId{static_cast<dev_t>(ino % 3), 2 * ino});
  }
  for (ino_t ino = 0; ino < count; ++ino) {
    EXPECT_TRUE(set.contains(FileId{static_cast<dev_t>(ino % 3), 2 * ino})) << ino;
    EXPECT_FALSE(set.contains(FileId{static_cast<dev_t>(ino % 3), 2 * ino + 1})) << ino;
    EXPECT_FALSE(set.contains(FileId{static_cast<dev_t>(ino % 3 + 1), 2 * ino})) << ino;
  }
  EXPECT_EQ(set.size(), static_cast<size_t>(count));
}

}  // namespace
