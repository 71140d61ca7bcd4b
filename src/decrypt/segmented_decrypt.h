// SPDX-License-Identifier: MIT
#pragma once

// CBC decryption of one large file on all the workers. Segment k of a ciphertext decrypts on its own
// with the last ciphertext block of segment k-1 as its IV (the file's IV for the first), so segments
// can go to different threads; only the last one holds the padding, and only its check can fail on the
// content. This thread reads the file once, in order, hashes what it reads (a manifest's hash covers
// exactly the bytes decrypted) and hands each segment out; the workers write their plaintext with
// pwrite at the segment's offset. Memory: at most segment_slots segments in flight, each with an input
// and an output buffer of segment_size bytes, whatever the file's size.

#include <openssl/evp.h>
#include <sys/types.h>

#include <cstddef>

#include "crypto/stream_cipher.h"

class WorkerPool;

constexpr size_t segment_size = 512 * 1024;
constexpr int segment_slots = 8;

// Files from this size on are decrypted in segments when there are workers.
constexpr off_t segmented_from = 4 * static_cast<off_t>(segment_size);

// Decrypts `size` bytes of `in_fd` (from its offset 0; a non-zero multiple of the cipher block) under
// the run's key and IV into `out_fd` (-1: nowhere, only checked), feeding `digests` in the file's order
// as run_cipher_stream does. The result is what run_cipher_stream gives for the same file: on failure,
// that of the first segment that failed in the file's order.
CipherResult decrypt_in_segments(int in_fd, off_t size, int out_fd, WorkerPool& pool, StreamDigests digests,
                                 const ReadProgress* progress = nullptr);
