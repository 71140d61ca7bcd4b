// SPDX-License-Identifier: MIT
#include "sign/path_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign/manifest.h"

namespace {

// Each entry's size is set to its position in `paths`, so a test can tell after the sort which
// addition an entry came from.
PathTable table_of(const std::vector<std::string>& paths, size_t* repeated) {
  // The counts only reserve room, so 0 path bytes is valid: the block grows as paths are added.
  PathTable::Builder builder(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) builder.add(paths[i]).meta.size = static_cast<long long>(i);
  return std::move(builder).build(repeated);
}

TEST(PathTable, SortedByPathBytesAndFoundByPath) {
  // Bytes from 0x80 sort after ASCII, as std::string and sha256sum's sorted output order them.
  const std::vector<std::string> paths = {"b", "a/b", "\xc3\xa9", "a.b", "a", "new\nline", "a-b"};
  size_t repeated = 0;
  const PathTable table = table_of(paths, &repeated);
  EXPECT_EQ(repeated, PathTable::npos);
  ASSERT_EQ(table.size(), paths.size());
  // Strictly less, so this also shows that no path is there twice. The order is "a", "a-b", "a.b",
  // "a/b", "b", "new\nline" and last the path of bytes from 0x80.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(std::string(table.path(i - 1)), std::string(table.path(i)));
  for (size_t i = 0; i < paths.size(); ++i) {
    const size_t index = table.find(paths[i]);
    ASSERT_NE(index, PathTable::npos) << paths[i];
    EXPECT_EQ(table.path(index), paths[i]);
    // The entry moved together with its path: "a" was added at 4 and sorts to 0, yet must still
    // carry 4.
    EXPECT_EQ(table[index].meta.size, static_cast<long long>(i)) << paths[i];
  }
  // The binary search stops at a neighbour for each of these, for "ne" at "new\nline", and only
  // the comparison for equality after it turns that into npos.
  for (const char* absent : {"", "a/", "c", "a/b/c", "ne"}) {
    EXPECT_EQ(table.find(absent), PathTable::npos) << absent;
    EXPECT_EQ(table.lookup(absent), nullptr) << absent;
  }
}

TEST(PathTable, RefusesAPathAddedTwiceNamingTheFirstRepetition) {
  size_t repeated = PathTable::npos;
  // "a" comes again at 3 and "b" at 4: the first in the order added is 3, whatever the sorted order.
  const PathTable table = table_of({"b", "x", "a", "a", "b", "a"}, &repeated);
  EXPECT_EQ(repeated, 3U);
  EXPECT_TRUE(table.empty());
  // "z" comes again at 2, after a different path, so the position counts all additions, not just
  // the distinct paths.
  table_of({"z", "y", "z"}, &repeated);
  EXPECT_EQ(repeated, 2U);
}

// A backslash before the hash marks a line whose path is escaped. The literals here double each
// backslash once more for C++.
TEST(PathTable, AManifestsEscapedPathsAreReadUnescaped) {
  const std::string hash(64, 'c');
  PathTable table;
  std::string error;
  ASSERT_TRUE(parse_manifest("\\" + hash + "  back\\\\slash\n\\" + hash + "  new\\nline\n\\" + hash + "  cr\\rx\n" + hash +
                                 "  plain\n",
                             table, &error))
      << error;
  for (const char* path : {"back\\slash", "new\nline", "cr\rx", "plain"}) {
    const PathEntry* entry = table.lookup(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(digest_hex(entry->digest), hash) << path;
  }
  // The escaped spelling is no path of the table: lookups take the real bytes.
  EXPECT_EQ(table.lookup("new\\nline"), nullptr);
}

}  // namespace
