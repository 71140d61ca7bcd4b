// SPDX-License-Identifier: MIT
#include "sign/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests the manifest's text form in both directions. The first test writes a map, compares the
// exact bytes, and reads them back into an equal map. The second feeds in single variations of a
// good line and expects a refusal with the exact message, line number included. Both rely on
// listed() to turn a table into something comparable.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// What a table read back lists, as the packer writes it.
ManifestHashes listed(const PathTable& table) {
  // Filling a map sorts the entries again, so a comparison through it says nothing about the
  // table's own order. digest_hex writes lower case, which is why the upper-case input below is
  // expected back as 'a's.
  ManifestHashes hashes;
  for (size_t i = 0; i < table.size(); ++i) hashes[std::string(table.path(i))] = digest_hex(table[i].digest);
  return hashes;
}

TEST(Manifest, WritesSha256sumsLinesSortedByPathBytesEscapingWhereItDoes) {
  const ManifestHashes hashes = {
      {"a/b", hash_a}, {"a.b", hash_b}, {"back\\slash", hash_a}, {"new\nline", hash_b}, {"cr\rx", hash_a}};
  // '.' is 0x2e and '/' is 0x2f, so "a.b" comes before "a/b" although the map was given them the
  // other way round. Only the three escaped names get a leading backslash.
  EXPECT_EQ(format_manifest(hashes), hash_b + "  a.b\n" + hash_a + "  a/b\n" + "\\" + hash_a +
                                         "  back\\\\slash\n" + "\\" + hash_a + "  cr\\rx\n" + "\\" + hash_b +
                                         "  new\\nline\n");
  PathTable back;
  std::string error;
  ASSERT_TRUE(parse_manifest(format_manifest(hashes), back, &error)) << error;
  EXPECT_EQ(listed(back), hashes);
}

TEST(Manifest, ReadsWhatSha256sumWritesAndNothingElse) {
  PathTable hashes;
  std::string error;
  // Binary mode and upper-case hex are sha256sum's too.
  ASSERT_TRUE(parse_manifest(std::string(64, 'A') + " *bin\n", hashes, &error)) << error;
  EXPECT_EQ(listed(hashes), (ManifestHashes{{"bin", std::string(64, 'a')}}));

  // The row with one space and the row with 63 digits are both 66 bytes without the newline, so
  // the length test stops them. The row with 'g' has the full 67 and gets as far as the hex
  // digits.
  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {hash_a + "  x", "line 1: no newline at its end"},
      {hash_a + " x\n", "line 1: not a line of sha256sum's output"},
      {hash_a.substr(1) + "  x\n", "line 1: not a line of sha256sum's output"},
      {std::string(63, 'a') + "g  x\n", "line 1: not a line of sha256sum's output"},
      {"\n", "line 1: not a line of sha256sum's output"},
      {hash_a + "  ok\n" + hash_b + "  ../escape\n", "line 2: not a path below patch_data"},
      {hash_a + "  /etc/passwd\n", "line 1: not a path below patch_data"},
      {hash_a + "  a//b\n", "line 1: not a path below patch_data"},
      {hash_a + "  a/./b\n", "line 1: not a path below patch_data"},
      {hash_a + "  dir/\n", "line 1: not a path below patch_data"},
      {"\\" + hash_a + "  bad\\q\n", "line 1: a bad escape in the path"},
      {hash_a + "  twice\n" + hash_b + "  twice\n", "line 2: the path is listed twice"},
      // The first line that lists a path again, unless a line before it is not sha256sum's.
      {hash_a + "  b\n" + hash_a + "  a\n" + hash_a + "  a\n" + hash_a + "  b\n", "line 3: the path is listed twice"},
      {hash_a + "  a\n" + hash_a + "  a\nbad\n", "line 2: the path is listed twice"},
      {hash_a + "  a\nbad\n" + hash_a + "  a\n", "line 2: not a line of sha256sum's output"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(parse_manifest(c.text, hashes, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
