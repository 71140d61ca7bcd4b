// SPDX-License-Identifier: MIT
#pragma once

// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit digest of short inputs, for compact tables
// whose keys come from a package. Without the table's key nobody can choose inputs whose digests
// collide, so a table can hold a digest in place of the bytes it stands for.

#include <cstddef>
#include <cstdint>
#include <string_view>

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The digest of `length` bytes of `data` under `key`.
uint64_t siphash24(const SipKey& key, const void* data, size_t length);
inline uint64_t siphash24(const SipKey& key, std::string_view text) {
  return siphash24(key, text.data(), text.size());
}

// A key from the crypto library's random generator (the kernel's source where that fails).
SipKey random_sip_key();
