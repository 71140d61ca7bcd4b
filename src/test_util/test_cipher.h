// SPDX-License-Identifier: MIT
#pragma once

// The package cipher for unit tests: the library's own encryption with the configured key and IV
// (TEST_KEY_HEX, TEST_IV_HEX), independent of the tools' code, and the run's key material set up once.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"

inline std::vector<unsigned char> bytes_of_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Without padding the plaintext must be whole blocks and its last block decides what the padding check
// sees.
inline std::string encrypt_for_test(const std::string& plain, bool pad = true) {
  const std::vector<unsigned char> key = bytes_of_hex(TEST_KEY_HEX);
  const std::vector<unsigned char> iv = bytes_of_hex(TEST_IV_HEX);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  std::string out(plain.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The run's key material and the crypto library, as the tools set them up.
inline void set_up_test_crypto() {
  if (process_key_material.key != nullptr) return;
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  ASSERT_EQ(build_key_material(&key, &iv), 0);
  process_key_material = KeyMaterial{key, iv};
  crypto_init();
}
