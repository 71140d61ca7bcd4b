// SPDX-License-Identifier: MIT
#include "crypto/siphash.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

// Computes SipHash-2-4 and draws keys for it. The key is mixed into four 64-bit words, the input
// is absorbed in 8-byte words with two rounds each, a last word carries the tail and the length,
// and four more rounds finish the digest. Key bytes come from the crypto library, failing that
// from the kernel, and failing both from clock, process id and a stack address.
uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

uint64_t load_le64(const unsigned char* p) {
  uint64_t value = 0;
  // Going from the last byte down leaves p[0] lowest, whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }

  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

uint64_t siphash24(const SipKey& key, const void* data, size_t length) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t whole = length - length % 8;
  for (size_t at = 0; at < whole; at += 8) s.absorb(load_le64(bytes + at));
  // The last word: the bytes left over, and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  // At most 7 bytes are left, so they stay below the length byte. Of 15 bytes, 8 are absorbed
  // above, 7 go here and the top byte is 15.
  for (size_t i = 0; i < length % 8; ++i) last |= static_cast<uint64_t>(bytes[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey random_sip_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ERR_clear_error();
    // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's generator is not
    // ready yet.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      // No source at all: a key no package can know in advance is still better than a fixed one.
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     (static_cast<uint64_t>(getpid()) << 48) ^ reinterpret_cast<uintptr_t>(&now);
      for (unsigned char& byte : bytes) {
        mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top byte is taken because the low bits of such a multiply-and-add sequence repeat
        // after few steps.
        byte = static_cast<unsigned char>(mix >> 56);
      }
    }
  }
  return SipKey{load_le64(bytes), load_le64(bytes + 8)};
}
