// SPDX-License-Identifier: MIT
#include "crypto/key_id.h"

#include <openssl/evp.h>

#include "crypto/digest_text.h"
#include "crypto/key_material.h"

// Joins the key bytes and the IV bytes in one buffer, hashes them to a short id and wipes the
// buffer before returning.
std::string process_key_id() {
  unsigned char both[key_length + iv_length];
  for (int i = 0; i < key_length; ++i) both[i] = process_key_material.key[i];
  for (int i = 0; i < iv_length; ++i) both[key_length + i] = process_key_material.iv[i];
  std::string id = sha256_id(both, sizeof both);
  OPENSSL_cleanse(both, sizeof both);
  return id;
}
