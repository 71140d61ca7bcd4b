#include "apply/segmented_decrypt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "apply/worker_pool.h"
#include "common/messages.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"
#include "fs/unique_fd.h"

namespace {

constexpr size_t block_size = 16;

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
  Messages messages{true};
};

int pwrite_all(int fd, const unsigned char* data, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t put = pwrite(fd, data, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return -1;
    }
    data += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
  return 0;
}

// Reads exactly `length` bytes, or fails (a file that shrank meanwhile is a failed read).
int read_full(int fd, unsigned char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t got = read(fd, buffer, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return -1;
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

// One segment, on a worker. Returns false when it failed (the reason in the slot's messages).
bool decrypt_segment(Slot& slot, int out_fd) {
  EVP_CIPHER_CTX* ctx = file_cipher(0, slot.messages);
  int produced = 0;
  int final_part = 0;
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, slot.iv, 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, slot.last ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx, slot.out.get(), &produced, slot.in.get(), static_cast<int>(slot.length)) != 1 ||
      (slot.last && EVP_DecryptFinal_ex(ctx, slot.out.get() + produced, &final_part) != 1)) {
    if (ctx != nullptr) print_crypto_errors(slot.messages);
    return false;
  }
  if (pwrite_all(out_fd, slot.out.get(), static_cast<size_t>(produced + final_part), slot.offset) != 0) {
    const int err = errno;
    slot.messages.out("fwrite fail (%d:%s)\n", err, strerror(err));
    return false;
  }
  return true;
}

}  // namespace

int decrypt_in_segments(int in_fd, off_t size, int out_fd, WorkerPool& pool, EVP_MD_CTX* read_digest,
                        Messages& messages) {
  const int slot_count = std::min(segment_slots, 2 * pool.size());
  std::vector<Slot> slots(static_cast<size_t>(slot_count));
  for (Slot& slot : slots) {
    slot.in.reset(static_cast<unsigned char*>(malloc(segment_size)));
    slot.out.reset(static_cast<unsigned char*>(malloc(segment_size + block_size)));
    if (!slot.in || !slot.out) {
      messages.out("Insufficient memory\n");
      return -1;
    }
  }
  std::mutex lock;
  std::condition_variable freed;
  // The hash goes on a thread of its own, in the file's order, over the same buffers the workers
  // decrypt, so that it costs no time of the reading.
  std::unique_ptr<WorkerPool> hasher(read_digest != nullptr ? new WorkerPool(1) : nullptr);
  bool hash_failed = false;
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
    {
      const std::lock_guard<std::mutex> hold(lock);
      slot.decrypting = true;
      slot.hashing = hasher != nullptr;
    }
    pool.submit([&slot, &lock, &freed, out_fd] {
      const bool decrypted = decrypt_segment(slot, out_fd);
      // Notified under the lock: the reader may end (and the condition go) as soon as it sees the slot free.
      const std::lock_guard<std::mutex> hold(lock);
      if (!decrypted) slot.failed = true;
      slot.decrypting = false;
      freed.notify_all();
    });
    if (hasher != nullptr) {
      hasher->submit([&slot, &lock, &freed, &hash_failed, read_digest] {
        const bool hashed = EVP_DigestUpdate(read_digest, slot.in.get(), slot.length) == 1;
        const std::lock_guard<std::mutex> hold(lock);
        if (!hashed) hash_failed = true;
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
  if (hash_failed) {
    print_crypto_errors(messages);
    return -1;
  }
  // What the stream would have said: the first failure in the file's order (every segment handed out
  // lies before a read that failed).
  Slot* first_failed = nullptr;
  for (Slot& slot : slots) {
    if (slot.failed && (first_failed == nullptr || slot.offset < first_failed->offset)) first_failed = &slot;
  }
  if (first_failed != nullptr) {
    messages.take(first_failed->messages);
    return -1;
  }
  if (read_errno != 0) {
    messages.out("fread fail (%d:%s)\n", read_errno, strerror(read_errno));
    return -1;
  }
  return stop ? -1 : 0;
}
