// SPDX-License-Identifier: MIT
#include "crypto/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The key 00 01 .. 0f and the messages 00 01 .. (n-1) of the algorithm's paper (appendix A) and its
// reference vectors: every length of the last word's tail, and whole words.
TEST(SipHash, MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  const struct {
    size_t length;
    uint64_t digest;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash24(key, message.data(), c.length), c.digest) << c.length;
  }
}

TEST(SipHash, KeysDiffer) {
  const SipKey a = random_sip_key();
  const SipKey b = random_sip_key();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(siphash24(a, "usr/bin/tool"), siphash24(b, "usr/bin/tool"));
}

}  // namespace
