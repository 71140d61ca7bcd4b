// SPDX-License-Identifier: MIT
// The public keys of PATCH_VERIFY_KEY, compiled in from the header cmake/VerifyKey.cmake generates. Its own
// library, so that a test build can link other keys.

#include <cstring>

#include "sign/public_key.h"
#include "verify_key.h"

std::vector<PublicKey> built_in_verify_keys() {
  // The array has one element more than there are keys, so that it is never empty: taken element by
  // element up to the count.
  std::vector<PublicKey> keys;
  for (const auto& bytes : verify_keys) {
    if (keys.size() == static_cast<size_t>(verify_key_count)) break;
    static_assert(sizeof bytes == sizeof keys[0].bytes);
    PublicKey key{};
    memcpy(key.bytes, bytes, sizeof key.bytes);
    keys.push_back(key);
  }
  return keys;
}
