// SPDX-License-Identifier: MIT
#pragma once

// Ed25519 keys and signatures: the manifest of a signed package is signed by its maker's private key and
// checked against a public key, built in (PATCH_VERIFY_KEY) or given to the packer's --verify.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

struct PublicKey {
  unsigned char bytes[32] = {};
};

constexpr size_t signature_length = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key id: the first 8 bytes of SHA-256 over the 32 raw key bytes, in lower-case hex. By hand:
//   openssl pkey -pubin -in pub.pem -outform DER | tail -c 32 | openssl dgst -sha256
std::string public_key_id(const PublicKey& key);
// The ids of `keys`, in their order, `separator` between them.
std::string public_key_ids(const std::vector<PublicKey>& keys, const char* separator);

// Reads an Ed25519 public key from a PEM file. Returns false with `err` saying why.
bool load_public_key(const char* path, PublicKey& key, std::string* err);

// Reads an Ed25519 private key from a PEM file (as `openssl genpkey -algorithm ed25519` writes it).
// Returns false with `err` saying why.
bool load_signing_key(const char* path, UniquePkey& key, std::string* err);

// The 64-byte Ed25519 signature of `message`, as `openssl pkeyutl -sign -rawin` makes it. Returns false
// with `err` saying why.
bool sign_message(EVP_PKEY* key, const std::string& message, std::string& signature, std::string* err);

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool signature_verifies(const PublicKey& key, const std::string& message, const std::string& signature);

// The public keys compiled into this build (PATCH_VERIFY_KEY): none, or any number, one of which must
// have signed a package.
std::vector<PublicKey> built_in_verify_keys();
