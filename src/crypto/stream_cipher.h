#pragma once

// Runs a whole file through a cipher context in fixed-size chunks: memory does not grow with the size.

#include <openssl/evp.h>
#include <sys/types.h>

// File sizes beyond 2 GiB on 32-bit targets too: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits");

// Bytes read per chunk.
constexpr size_t cipher_chunk_size = 128 * 1024;

// Reads `in_fd` to its end through `ctx` (set up for encryption or decryption, padding on) and writes
// the output to `out_fd`. Returns 0, or -1 after printing the reason:
// "fread fail (%d:%s)\n" or "fwrite fail (%d:%s)\n" on standard output, "Insufficient memory", or the
// crypto library's queued errors on standard error (bad length or padding).
int run_cipher_stream(EVP_CIPHER_CTX* ctx, int in_fd, int out_fd);

// Writes all of `data` to `fd`, retrying partial writes. Returns 0, or -1 with errno set.
int write_all(int fd, const unsigned char* data, size_t length);
