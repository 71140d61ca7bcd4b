// SPDX-License-Identifier: MIT
#pragma once

// Runs a whole file through a cipher context in fixed-size chunks: memory does not grow with the size.

#include <openssl/evp.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "crypto/cipher_ctx.h"

// File sizes beyond 2 GiB on 32-bit targets too: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits");

// Bytes read per chunk.
constexpr size_t cipher_chunk_size = 128 * 1024;

// Digests a stream can feed as it goes: what it read, what it wrote (each set up with
// EVP_DigestInit_ex, or null for none).
struct StreamDigests {
  EVP_MD_CTX* input = nullptr;
  EVP_MD_CTX* output = nullptr;
};

// How a run of the cipher over a file ended.
struct CipherResult {
  enum class Step {
    done,
    read,     // reading the input failed (err)
    write,    // writing the output failed (err)
    memory,   // no buffers
    library,  // the crypto library failed: bad length or padding, or worse (library_errors)
  };
  Step step = Step::done;
  int err = 0;
  std::string library_errors;  // as ERR_print_errors_fp prints them, one line each
  bool ok() const { return step == Step::done; }
};

// Told how many bytes of the input have been read so far, after each chunk.
using ReadProgress = std::function<void(long long bytes_read)>;

// Reads `in_fd` to its end (with `limit` from 0 on: no further than that many bytes) through `ctx` (set
// up for encryption or decryption, padding on) and writes the output to `out_fd` (-1: nowhere, only
// checked), feeding `digests` with the same bytes; the writeback of a long output is started as it goes
// (start_writeback). Each thread has its own buffers.
CipherResult run_cipher_stream(EVP_CIPHER_CTX* ctx, int in_fd, int out_fd, StreamDigests digests = {},
                               const ReadProgress* progress = nullptr, long long limit = -1);

// A failed result of the kind named, with the library's queued errors where it is `library`.
CipherResult cipher_failure(CipherResult::Step step, int err = 0);

// A SHA-256 context, ready for updates; null (the library's errors cleared) when it cannot be made.
UniqueMdCtx new_sha256();

// The digest of `ctx` in lower-case hex ("" when it cannot be finished).
std::string finish_hex(EVP_MD_CTX* ctx);

// SHA-256 of what `fd` holds from its offset to its end (with `limit` from 0 on: at most that many
// bytes), read in chunks, in lower-case hex; `progress` is told after each chunk, as run_cipher_stream
// tells it. Returns 0, or -1 with `err` (errno of a failed read, or 0 for a failure of the crypto
// library).
int sha256_of_fd(int fd, std::string& hex, int& err, long long limit = -1, const ReadProgress* progress = nullptr);
