// SPDX-License-Identifier: MIT
#include "crypto/stream_cipher.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto_setup.h"
#include "crypto/digest_text.h"
#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

// Streams a file through a cipher context or a SHA-256 digest in chunks. In a cipher run a chunk
// is read, fed to the input digest, ciphered, fed to the output digest and written, and the
// cipher's final step then adds the last bytes. Failures travel back as a CipherResult or a return
// code, with errno taken right after the failed call. The buffers belong to the thread and are
// reused from call to call.
CipherResult write_digested(int out_fd, const unsigned char* data, int length, EVP_MD_CTX* digest) {
  if (length <= 0) return CipherResult{};
  if (digest != nullptr && EVP_DigestUpdate(digest, data, static_cast<size_t>(length)) != 1) {
    return cipher_failure(CipherResult::Step::library);
  }
  if (out_fd >= 0 && write_all(out_fd, data, static_cast<size_t>(length)) != 0) {
    return cipher_failure(CipherResult::Step::write, errno);
  }
  return CipherResult{};
}

// One pair of buffers per thread for all its files; pages a small file does not reach are never touched.
struct StreamBuffers {
  UniqueMalloc<unsigned char> in{static_cast<unsigned char*>(malloc(cipher_chunk_size))};
  // Decrypting can hold back a block and release it with the next chunk, so the output may be one
  // block longer than the input.
  UniqueMalloc<unsigned char> out{static_cast<unsigned char*>(malloc(cipher_chunk_size + cipher_block_size))};
};

}  // namespace

CipherResult cipher_failure(CipherResult::Step step, int err) {
  CipherResult result;
  result.step = step;
  result.err = err;
  if (step == CipherResult::Step::library) result.library_errors = take_library_errors();
  return result;
}

CipherResult run_cipher_stream(EVP_CIPHER_CTX* ctx, int in_fd, int out_fd, StreamDigests digests,
                               const ReadProgress* progress, long long limit) {
  long long read_so_far = 0;
  off_t written_so_far = 0;  // what went to out_fd, and how much of it was started to its disk
  off_t started_so_far = 0;
  thread_local StreamBuffers buffers;
  UniqueMalloc<unsigned char>& in = buffers.in;
  UniqueMalloc<unsigned char>& out = buffers.out;
  // The buffers are set up once per thread, so an allocation that failed stays failed for later
  // calls on it.
  if (!in || !out) return cipher_failure(CipherResult::Step::memory);

  for (;;) {
    size_t want = cipher_chunk_size;
    // With a limit of 200000 and full reads, the chunks are 131072 and 68928 bytes, and then want
    // is 0.
    if (limit >= 0 && static_cast<long long>(want) > limit - read_so_far) {
      want = static_cast<size_t>(limit - read_so_far);
    }
    if (want == 0) break;
    ssize_t got = read_some(in_fd, in.get(), want);
    if (got < 0) return cipher_failure(CipherResult::Step::read, errno);
    if (got == 0) break;
    read_so_far += got;
    // The callback runs while the chunk still waits in the thread's buffer, so it must not call
    // this function again.
    if (progress != nullptr) (*progress)(read_so_far);
    int produced = 0;
    if ((digests.input != nullptr && EVP_DigestUpdate(digests.input, in.get(), static_cast<size_t>(got)) != 1) ||
        EVP_CipherUpdate(ctx, out.get(), &produced, in.get(), static_cast<int>(got)) != 1) {
      return cipher_failure(CipherResult::Step::library);
    }
    CipherResult written = write_digested(out_fd, out.get(), produced, digests.output);
    if (!written.ok()) return written;
    written_so_far += produced;
    if (out_fd >= 0 && written_so_far - started_so_far >= writeback_step) {
      // Starts where the previous range ended, so the ranges neither overlap nor leave gaps; a
      // remainder shorter than writeback_step is not started here.
      start_writeback(out_fd, started_so_far, written_so_far - started_so_far);
      started_so_far = written_so_far;
    }
  }

  int produced = 0;
  // Bad padding shows up here, after earlier output has been written, so what out_fd holds counts
  // only when the whole run is ok.
  if (EVP_CipherFinal_ex(ctx, out.get(), &produced) != 1) return cipher_failure(CipherResult::Step::library);
  return write_digested(out_fd, out.get(), produced, digests.output);
}

UniqueMdCtx new_sha256() {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    ctx.reset();
  }
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    ERR_clear_error();
    return "";
  }
  return hex_of(digest, length);
}

int sha256_of_fd(int fd, std::string& hex, int& err, long long limit, const ReadProgress* progress) {
  // Set first, so that failures other than a read report 0.
  err = 0;
  UniqueMdCtx ctx = new_sha256();
  thread_local StreamBuffers buffers;
  const UniqueMalloc<unsigned char>& buffer = buffers.in;
  if (!ctx || !buffer) return -1;
  long long read_so_far = 0;
  for (long long left = limit;;) {
    size_t want = cipher_chunk_size;
    if (limit >= 0 && static_cast<long long>(want) > left) want = static_cast<size_t>(left);
    if (want == 0) break;
    const ssize_t got = read_some(fd, buffer.get(), want);
    if (got < 0) {
      err = errno;
      return -1;
    }
    if (got == 0) break;
    left -= got;
    read_so_far += got;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(got)) != 1) {
      ERR_clear_error();
      return -1;
    }
    if (progress != nullptr) (*progress)(read_so_far);
  }
  hex = finish_hex(ctx.get());
  // A finished SHA-256 is 64 characters long, so empty text can only mean failure.
  return hex.empty() ? -1 : 0;
}
