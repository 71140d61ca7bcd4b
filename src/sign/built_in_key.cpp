// SPDX-License-Identifier: MIT
// The public keys of PATCH_VERIFY_KEY, compiled in from the header cmake/VerifyKey.cmake generates. Its own
// library, so that a test build can link other keys.

#include <cstring>

#include "sign/public_key.h"
#include "verify_key.h"

std::vector<PublicKey> built_in_verify_keys() {
  std::vector<PublicKey> keys(static_cast<size_t>(verify_key_count));
  for (int i = 0; i < verify_key_count; ++i) {
    static_assert(sizeof verify_keys[0] == sizeof keys[0].bytes);
    memcpy(keys[static_cast<size_t>(i)].bytes, verify_keys[i], sizeof keys[0].bytes);
  }
  return keys;
}
