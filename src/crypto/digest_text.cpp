// SPDX-License-Identifier: MIT
#include "crypto/digest_text.h"

#include <openssl/err.h>
#include <openssl/evp.h>

// Writes bytes as two hex digits each, high half first, and builds the SHA-256 text and its short
// form on that.
std::string hex_of(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string sha256_hex(const void* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(data, length, digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  return hex_of(digest, digest_length);
}

// Sixteen digits stand for 8 bytes; after a failed digest, substr(0, 16) of the empty text is
// empty again.
std::string sha256_id(const unsigned char* data, size_t length) { return sha256_hex(data, length).substr(0, 16); }
