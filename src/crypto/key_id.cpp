#include "crypto/key_id.h"

#include <openssl/evp.h>

#include <cstdio>

#include "crypto/key_material.h"

std::string process_key_id() {
  unsigned char both[key_length + iv_length];
  for (int i = 0; i < key_length; ++i) both[i] = process_key_material.key[i];
  for (int i = 0; i < iv_length; ++i) both[key_length + i] = process_key_material.iv[i];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const int ok = EVP_Digest(both, sizeof both, digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_cleanse(both, sizeof both);
  if (ok != 1 || digest_length < 8) return "";
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}
