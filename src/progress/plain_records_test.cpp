// SPDX-License-Identifier: MIT
#include "progress/plain_records.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digest_text.h"

namespace {

std::string digest_of(const std::string& text) { return sha256_hex(text.data(), text.size()); }

// The later of two records of one path and ciphertext stands, sealed or not; a record of another
// ciphertext, or of none, is a record of its own.
TEST(PlainRecords, TheLaterRecordOfAPathAndCiphertextStands) {
  const std::string cipher = digest_of("cipher");
  const std::string other_cipher = digest_of("other cipher");
  for (bool sealed : {false, true}) {
    PlainRecords records;
    records.add("a", RecordedPlain{digest_of("first"), cipher});
    records.add("b", RecordedPlain{digest_of("b"), ""});
    records.add("a", RecordedPlain{"", cipher, "1.0c000000a13d4e5f", 4096});
    records.add("a", RecordedPlain{digest_of("of another"), other_cipher});
    if (sealed) records.seal();
    EXPECT_EQ(records.size(), sealed ? 3u : 4u);

    const auto a = records.find("a", cipher);
    ASSERT_TRUE(a) << sealed;
    EXPECT_FALSE(a->by_digest());
    EXPECT_TRUE(a->is_file("1.0c000000a13d4e5f", 4096));
    EXPECT_FALSE(a->is_plaintext(digest_of("first")));
    const auto of_other = records.find("a", other_cipher);
    ASSERT_TRUE(of_other);
    EXPECT_TRUE(of_other->is_plaintext(digest_of("of another")));
    EXPECT_FALSE(records.find("a", ""));
    EXPECT_FALSE(records.find("b", cipher));
    EXPECT_TRUE(records.find("b", "")->is_plaintext(digest_of("b")));
    // A path is its bytes: neither a prefix nor the same bytes split otherwise between path and digest.
    EXPECT_FALSE(records.find("", "a"));
    EXPECT_FALSE(records.find("a" + std::string(1, '\0'), cipher));
  }
}

// A root file system's worth: every record found as itself, and none for a path never recorded.
TEST(PlainRecords, FindsEachOfManyAndNoOther) {
  PlainRecords records;
  constexpr int count = 200000;
  records.reserve(count);
  for (int i = count - 1; i >= 0; --i) {
    records.add("usr/lib/f" + std::to_string(i), RecordedPlain{"", "", "1." + std::to_string(1000 + i), i});
  }
  records.seal();
  ASSERT_EQ(records.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto found = records.find("usr/lib/f" + std::to_string(i), "");
    ASSERT_TRUE(found) << i;
    ASSERT_TRUE(found->is_file("1." + std::to_string(1000 + i), i)) << i;
    ASSERT_FALSE(found->is_file("1." + std::to_string(1001 + i), i)) << i;
    ASSERT_FALSE(records.find("usr/lib/g" + std::to_string(i), "")) << i;
  }
}

}  // namespace
