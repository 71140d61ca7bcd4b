// SPDX-License-Identifier: MIT
#pragma once

// Digests as text: lower-case hex, and the short ids that name keys without showing them.

#include <cstddef>
#include <string>

// `length` bytes as lower-case hex.
std::string hex_of(const unsigned char* bytes, size_t length);

// SHA-256 over `length` bytes of `data`, in lower-case hex; "" when the digest cannot be computed (the
// crypto library's errors cleared).
std::string sha256_hex(const void* data, size_t length);

// The first 8 bytes of SHA-256 over `length` bytes of `data`, in lower-case hex; "" when the digest
// cannot be computed (the crypto library's errors cleared).
std::string sha256_id(const unsigned char* data, size_t length);
