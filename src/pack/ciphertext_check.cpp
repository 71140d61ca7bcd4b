// SPDX-License-Identifier: MIT
#include "pack/ciphertext_check.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "crypto/crypto_setup.h"
#include "crypto/stream_cipher.h"
#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

// Signed like the file size, so that the sums and remainders below are not mixed with unsigned
// values.
constexpr long long block_size = static_cast<long long>(cipher_block_size);

// Not run_cipher_stream: a check reports one reason per file, and writes nothing.
int decrypt_to_nowhere(EVP_CIPHER_CTX* ctx, int fd, long long size, std::string& reason) {
  size_t chunk = cipher_chunk_size;
  // A small file gets a small buffer: 16 bytes need only 32, when that is less than
  // cipher_chunk_size.
  if (size + block_size < static_cast<long long>(chunk)) chunk = static_cast<size_t>(size + block_size);
  UniqueMalloc<unsigned char> in(static_cast<unsigned char*>(malloc(chunk)));
  // One update may put out a block held back from the previous call besides its own input, hence
  // the extra block.
  UniqueMalloc<unsigned char> out(static_cast<unsigned char*>(malloc(chunk + block_size)));
  if (!in || !out) {
    reason = "cannot check: insufficient memory";
    return -1;
  }
  for (;;) {
    const ssize_t got = read_some(fd, in.get(), chunk);
    if (got < 0) {
      const int err = errno;
      reason = "cannot read " + errno_text(err);
      return -1;
    }
    if (got == 0) break;
    int produced = 0;
    // Each round overwrites out, as the plaintext is not wanted. With padding on, the library
    // holds the last block back for EVP_DecryptFinal_ex, which alone can judge it.
    if (EVP_DecryptUpdate(ctx, out.get(), &produced, in.get(), static_cast<int>(got)) != 1) {
      ERR_clear_error();
      reason = "cannot be decrypted";
      return -1;
    }
  }
  int produced = 0;
  if (EVP_DecryptFinal_ex(ctx, out.get(), &produced) != 1) {
    // The length was checked, so the final block's padding is what failed (or the file grew oddly).
    ERR_clear_error();
    reason = "bad padding or wrong key";
    return -1;
  }
  return 0;
}

}  // namespace

int check_ciphertext(int fd, long long size, std::string& reason) {
  // Needs its own test, since 0 is a multiple of the block size and would pass the next one.
  if (size == 0) {
    reason = "empty: a ciphertext holds at least one block of " + std::to_string(block_size) + " bytes";
    return -1;
  }
  // Refused before anything is read: 17 leaves a remainder of 1.
  if (size % block_size != 0) {
    reason = "length " + std::to_string(size) + " is not a multiple of " + std::to_string(block_size);
    return -1;
  }
  EVP_CIPHER_CTX* ctx = file_cipher(0, nullptr);
  if (ctx == nullptr) {
    reason = "cannot set up the cipher";
    return -1;
  }
  return decrypt_to_nowhere(ctx, fd, size, reason);
}
