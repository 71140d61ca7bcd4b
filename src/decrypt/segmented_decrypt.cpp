// SPDX-License-Identifier: MIT
#include "decrypt/segmented_decrypt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/worker_pool.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"
#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

constexpr size_t block_size = cipher_block_size;

struct Slot {
  UniqueMalloc<unsigned char> in;
  UniqueMalloc<unsigned char> out;
  unsigned char iv[block_size] = {};
  off_t offset = 0;
  size_t length = 0;
  bool last = false;
  bool decrypting = false;  // these three under the lock
  bool hashing = false;
  bool failed = false;
  CipherResult result;  // what went wrong, when it failed
  size_t produced = 0;  // the plaintext's length, once decrypted
};

// One segment, on a worker.
CipherResult decrypt_segment(Slot& slot, int out_fd) {
  std::string library_errors;
  EVP_CIPHER_CTX* ctx = file_cipher(0, &library_errors);
  if (ctx == nullptr) {
    CipherResult failed;
    failed.step = CipherResult::Step::library;
    failed.library_errors = library_errors;
    return failed;
  }
  int produced = 0;
  int final_part = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, slot.iv, 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, slot.last ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx, slot.out.get(), &produced, slot.in.get(), static_cast<int>(slot.length)) != 1 ||
      (slot.last && EVP_DecryptFinal_ex(ctx, slot.out.get() + produced, &final_part) != 1)) {
    return cipher_failure(CipherResult::Step::library);
  }
  slot.produced = static_cast<size_t>(produced + final_part);
  if (out_fd >= 0 && pwrite_all(out_fd, slot.out.get(), slot.produced, slot.offset) != 0) {
    return cipher_failure(CipherResult::Step::write, errno);
  }
  if (out_fd >= 0) start_writeback(out_fd, slot.offset, static_cast<off_t>(slot.produced));
  return CipherResult{};
}

}  // namespace

CipherResult decrypt_in_segments(int in_fd, off_t size, int out_fd, WorkerPool& pool, StreamDigests digests,
                                 const ReadProgress* progress) {
  const int slot_count = std::min(segment_slots, 2 * pool.size());
  std::vector<Slot> slots(static_cast<size_t>(slot_count));
  for (Slot& slot : slots) {
    slot.in.reset(static_cast<unsigned char*>(malloc(segment_size)));
    slot.out.reset(static_cast<unsigned char*>(malloc(segment_size + block_size)));
    if (!slot.in || !slot.out) return cipher_failure(CipherResult::Step::memory);
  }
  std::mutex lock;
  std::condition_variable freed;
  // The hashes go on a thread of its own, in the file's order, over the same buffers the workers
  // decrypt, so that they cost no time of the reading: what was read at once, the plaintext once the
  // segment is decrypted.
  const bool hashing = digests.input != nullptr || digests.output != nullptr;
  std::unique_ptr<WorkerPool> hasher(hashing ? new WorkerPool(1) : nullptr);
  bool hash_failed = false;
  CipherResult hash_result;
  const auto busy = [](const Slot& s) { return s.decrypting || s.hashing; };
  unsigned char iv[block_size];
  memcpy(iv, process_key_material.iv, block_size);

  bool stop = false;
  int read_errno = 0;
  off_t offset = 0;
  for (size_t next = 0; offset < size && !stop; next = (next + 1) % slots.size()) {
    Slot& slot = slots[next];
    {
      std::unique_lock<std::mutex> hold(lock);
      freed.wait(hold, [&] { return !busy(slot); });
      // A segment that failed (a full disk, a size limit) ends the reading: the file fails anyway.
      stop = hash_failed || std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.failed; });
    }
    if (stop) break;
    slot.length = static_cast<size_t>(std::min<off_t>(size - offset, static_cast<off_t>(segment_size)));
    if (read_full(in_fd, slot.in.get(), slot.length) != 0) {
      read_errno = errno;
      break;
    }
    memcpy(slot.iv, iv, block_size);
    memcpy(iv, slot.in.get() + slot.length - block_size, block_size);
    slot.offset = offset;
    slot.last = offset + static_cast<off_t>(slot.length) == size;
    offset += static_cast<off_t>(slot.length);
    if (progress != nullptr) (*progress)(offset);
    {
      const std::lock_guard<std::mutex> hold(lock);
      slot.decrypting = true;
      slot.hashing = hasher != nullptr;
    }
    pool.submit([&slot, &lock, &freed, out_fd] {
      CipherResult decrypted = decrypt_segment(slot, out_fd);
      // Notified under the lock: the reader may end (and the condition go) as soon as it sees the slot free.
      const std::lock_guard<std::mutex> hold(lock);
      if (!decrypted.ok()) {
        slot.failed = true;
        slot.result = std::move(decrypted);
      }
      slot.decrypting = false;
      freed.notify_all();
    });
    if (hasher != nullptr) {
      hasher->submit([&slot, &lock, &freed, &hash_failed, &hash_result, digests] {
        bool hashed = digests.input == nullptr || EVP_DigestUpdate(digests.input, slot.in.get(), slot.length) == 1;
        if (digests.output != nullptr) {
          bool decrypted = false;
          {
            std::unique_lock<std::mutex> hold(lock);
            freed.wait(hold, [&] { return !slot.decrypting; });
            decrypted = !slot.failed;
          }
          if (decrypted && hashed) hashed = EVP_DigestUpdate(digests.output, slot.out.get(), slot.produced) == 1;
        }
        CipherResult failed = hashed ? CipherResult{} : cipher_failure(CipherResult::Step::library);
        const std::lock_guard<std::mutex> hold(lock);
        if (!hashed && !hash_failed) {
          hash_failed = true;
          hash_result = std::move(failed);
        }
        slot.hashing = false;
        freed.notify_all();
      });
    }
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    freed.wait(hold, [&] { return std::none_of(slots.begin(), slots.end(), busy); });
  }
  hasher.reset();
  if (hash_failed) return hash_result;
  // What the stream would have said: the first failure in the file's order (every segment handed out
  // lies before a read that failed).
  Slot* first_failed = nullptr;
  for (Slot& slot : slots) {
    if (slot.failed && (first_failed == nullptr || slot.offset < first_failed->offset)) first_failed = &slot;
  }
  if (first_failed != nullptr) return first_failed->result;
  if (read_errno != 0) return cipher_failure(CipherResult::Step::read, read_errno);
  return CipherResult{};
}
