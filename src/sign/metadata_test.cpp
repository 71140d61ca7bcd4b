// SPDX-License-Identifier: MIT
#include "sign/metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "sign/manifest.h"
#include "sign/path_table.h"

namespace {

// Each pair in the order `dpkg --compare-versions` gives it (checked with dpkg 1.21).
TEST(Metadata, VersionsCompareAsDpkgDoes) {
  // `order` is the sign expected of compare_versions(a, b): -1 when a is the older, 0 when the two
  // are equal, 1 when a is the newer.
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0", "1.0.1", -1},
      {"1.0~rc1", "1.0", -1},      // '~' before the end
      {"2~", "2", -1},
      {"1.10", "1.9", 1},          // numbers by value
      {"001.2", "1.2", 0},
      {"1:0.1", "2.0", 1},         // the epoch first
      {"10:1", "9:1", 1},
      {"99999999999999999999999:1", "99999999999999999999998:1", 1},  // no overflow
      {"1.0-2", "1.0-10", -1},     // the revision after the last '-'
      {"1.0", "1.0-0", 0},
      {"1.0-1~bpo", "1.0-1", -1},
      {"1.0a", "1.0", 1},
      {"1.0+b1", "1.0", 1},
      {"1.a", "1.+", -1},          // letters before other characters
  };
  for (const auto& c : cases) {
    // Only the sign of the result counts: (got > 0) - (got < 0) turns 7 into 1, -3 into -1 and
    // leaves 0, so compare_versions may return any magnitude.
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ(c.order, (got > 0) - (got < 0)) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and an equal pair must stay at 0. This catches a
    // rule applied to one side only, such as '~' handled in `a` but not in `b`.
    const int back = compare_versions(c.b, c.a);
    EXPECT_EQ(-c.order, (back > 0) - (back < 0)) << c.b << " vs " << c.a;
  }
}

TEST(Metadata, WhatIsAVersion) {
  for (const char* good : {"1", "1.0", "2:1.0-3~rc1+b2", "0a"}) EXPECT_TRUE(valid_package_version(good)) << good;
  // Digits alone are good characters, so only its length can be the reason to refuse it.
  const std::string too_long(65, '1');
  // Refused are an empty version, one that does not begin with a digit, characters outside the
  // allowed set, an epoch that is not a number, and a colon with nothing or a letter after it. A
  // newline matters most for the file format: written into the version line, it would end that
  // line early.
  for (const std::string& bad : {std::string(), std::string("v1"), std::string("1 0"), std::string("1/0"),
                                 std::string("1.0_3"), std::string("a:1"), std::string("1a:1"), std::string("1:"),
                                 std::string("1:a"), std::string("1\n"),
                                 too_long}) {
    EXPECT_FALSE(valid_package_version(bad)) << bad;
  }
}

// The text between writing and reading is compared byte for byte as well: a writer and a reader
// wrong in the same way would still agree with each other.
TEST(Metadata, WrittenAndReadBack) {
  PackageMetadata metadata;
  metadata.key_id = "0123456789abcdef";
  metadata.version = "1.2-3";
  // The values are is_dir, mode and size. The entries are added out of order on purpose: the text
  // must list them by the bytes of their paths, so "a\\b" comes before "sub".
  metadata.entries["."] = {true, 0755, 0};
  metadata.entries["sub"] = {true, 02750, 0};
  // A raw newline in the path would split its line in two, so it is written as a backslash and an
  // n. The mode keeps its setuid bit, as all four octal digits are written.
  metadata.entries["sub/new\nline"] = {false, 04755, 32};
  // The backslash itself is doubled, or a path holding a backslash followed by an n would read
  // back as one with a newline.
  metadata.entries["a\\b"] = {false, 0644, 0};
  const std::string text = format_metadata(metadata);
  EXPECT_EQ("patch_apply-metadata 2\nkey 0123456789abcdef\nversion 1.2-3\ndir 0755 .\nfile 0644 0 a\\\\b\n"
            "dir 2750 sub\nfile 4755 32 sub/new\\nline\n",
            text);
  PackageMetadata read;
  PathTable entries;
  std::string err;
  ASSERT_TRUE(parse_metadata(text, nullptr, read, entries, &err)) << err;
  EXPECT_EQ(metadata.key_id, read.key_id);
  EXPECT_EQ(metadata.version, read.version);
  // With equal counts, and each written path found below, the table can hold neither fewer nor
  // more entries than were written.
  ASSERT_EQ(metadata.entries.size(), entries.size());
  for (const auto& [path, entry] : metadata.entries) {
    const PathEntry* found = entries.lookup(path);
    // An assertion, not an expectation: the lines after it dereference `found`.
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(entry.is_dir, found->meta.is_dir) << path;
    EXPECT_EQ(entry.mode, found->meta.mode) << path;
    EXPECT_EQ(entry.size, found->meta.size) << path;
  }
}

TEST(Metadata, EachFileTakesTheDigestTheManifestListsForIt) {
  // 64 hex digits make the 32 bytes of a digest, here each 0xaa.
  const std::string hash_a(64, 'a');
  PathTable manifest;
  std::string err;
  ASSERT_TRUE(parse_manifest(hash_a + "  patch_data/f\n" + std::string(64, 'b') + "  d\n", manifest, &err)) << err;
  PackageMetadata read;
  PathTable entries;
  // The metadata names its files relative to patch_data, so its "f" has to be matched with the
  // manifest's "patch_data/f". There is no version line, which the reader accepts.
  ASSERT_TRUE(parse_metadata("patch_apply-metadata 2\nkey 0123456789abcdef\ndir 0755 .\nfile 0644 16 f\n"
                             "dir 0755 d\n",
                             &manifest, read, entries, &err))
      << err;
  ASSERT_NE(entries.lookup("f"), nullptr);
  EXPECT_EQ(digest_hex(entries.lookup("f")->digest), hash_a);
  // A directory takes none, even where the manifest lists its path as a file's.
  ASSERT_NE(entries.lookup("d"), nullptr);
  EXPECT_EQ(entries.lookup("d")->digest, Sha256Digest{});
}

TEST(Metadata, RefusesWhatIsNotItsFormat) {
  const std::string head = "patch_apply-metadata 2\nkey 0123456789abcdef\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"patch_apply-metadata 1\nkey 0123456789abcdef\n", "line 1: not metadata of format 2"},
      {"name=demo\n", "line 1: not metadata of format 2"},
      {"patch_apply-metadata 2\n", "no key id"},
      {"patch_apply-metadata 2\nkey 0123456789ABCDEF\n", "no key id"},
      // The key id and the version open the file, before any entry.
      {"patch_apply-metadata 2\ndir 0755 .\nkey 0123456789abcdef\n", "no key id"},
      {head + "dir 0755 .\nversion 1.0\n", "line 4: not a line of metadata"},
      {head + "dir 0755 .", "line 3: no newline at its end"},
      {head + "dir 755 .\n", "line 3: not a line of metadata"},
      {head + "dir 0855 .\n", "line 3: not a line of metadata"},
      {head + "file 0644 -1 a\n", "line 3: not a line of metadata"},
      {head + "link 0777 a\n", "line 3: not a line of metadata"},
      {head + "version 1 0\n", "line 3: not a line of metadata"},
      {head + "dir 0755 .\nfile 0644 1 ../x\n", "line 4: not a path below patch_data"},
      {head + "dir 0755 .\nfile 0644 1 /x\n", "line 4: not a path below patch_data"},
      {head + "dir 0755 .\nfile 0644 1 a//b\n", "line 4: not a path below patch_data"},
      {head + "dir 0755 .\nfile 0644 1 .\n", "line 4: not a path below patch_data"},
      {head + "dir 0755 .\nfile 0644 1 a\nfile 0644 2 a\n", "line 5: the path is listed twice"},
      // The first line in the file's order that lists a path again, unless a line before it is wrong.
      {head + "dir 0755 .\nfile 0644 1 b\nfile 0644 1 a\nfile 0644 1 a\nfile 0644 1 b\n",
       "line 6: the path is listed twice"},
      {head + "dir 0755 .\nfile 0644 1 a\nfile 0644 1 a\nfile 0644 x b\n", "line 5: the path is listed twice"},
      {head + "dir 0755 .\nfile 0644 1 a\nfile 0644 x b\nfile 0644 1 a\n", "line 5: not a line of metadata"},
      {head + "dir 0755 .\nfile 0644 1 sub/a\n", "sub/a: its directory is not listed"},
      {head + "dir 0755 .\nfile 0644 1 sub\nfile 0644 1 sub/a\n", "sub/a: its directory is not listed"},
  };
  for (const auto& c : cases) {
    // New for each case, so that nothing an earlier case left behind can pass for this one's
    // result.
    PackageMetadata read;
    PathTable entries;
    std::string err;
    EXPECT_FALSE(parse_metadata(c.text, nullptr, read, entries, &err)) << c.text;
    EXPECT_EQ(c.error, err) << c.text;
  }
}

// The beginning of a file is enough for its header, wherever the file was cut.
TEST(Metadata, HeaderReadFromTheBeginningAlone) {
  PackageMetadata metadata;
  metadata.key_id = "0123456789abcdef";
  metadata.version = "2.1";
  metadata.entries["."] = EntryMetadata{true, 0755, 0};
  metadata.entries["a"] = EntryMetadata{false, 0644, 16};
  const std::string text = format_metadata(metadata);
  // The first entry begins where the header ends, so this offset is also the header's length.
  // Neither the key id nor the version contains "dir ", so the search cannot stop too early.
  const size_t header = text.find("dir ");
  // From the header with nothing after it up to the whole text, one byte more each time, so most
  // cuts fall inside an entry's line and must not matter.
  for (size_t cut = header; cut <= text.size(); ++cut) {
    PackageMetadata read;
    size_t end = 0;
    int lines = 0;
    std::string err;
    ASSERT_TRUE(parse_metadata_header(text.substr(0, cut), read, &end, &lines, &err)) << cut << ": " << err;
    EXPECT_EQ("0123456789abcdef", read.key_id);
    EXPECT_EQ("2.1", read.version);
    // The end is where the header stops, not where the text was cut, and the three lines are the
    // format, the key and the version.
    EXPECT_EQ(header, end);
    EXPECT_EQ(3, lines);
    EXPECT_TRUE(read.entries.empty());
  }
  // Cut inside the version line, the header has no version: the line is not whole.
  PackageMetadata read;
  size_t end = 0;
  int lines = 0;
  std::string err;
  // Two bytes less drop the newline and the last digit, leaving "version 2." at the end. A reader
  // that took the unfinished line would report "2."; it must leave the version empty and still
  // succeed, as a version is not required.
  ASSERT_TRUE(parse_metadata_header(text.substr(0, header - 2), read, &end, &lines, &err)) << err;
  EXPECT_EQ("", read.version);
}

}  // namespace
