// The public key of PATCH_VERIFY_KEY, compiled in from the header cmake/VerifyKey.cmake generates. Its own
// library, so that a test build can link another key.

#include <cstring>

#include "sign/public_key.h"
#include "verify_key.h"

bool built_in_verify_key(PublicKey& key) {
  if (!verify_key_built_in) return false;
  static_assert(sizeof verify_key_bytes == sizeof key.bytes);
  memcpy(key.bytes, verify_key_bytes, sizeof key.bytes);
  return true;
}
