// SPDX-License-Identifier: MIT
#include "decrypt/in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/crypto_setup.h"
#include "crypto/digest_text.h"
#include "crypto/key_material.h"
#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

FileResult failure(FileResult::Step step, int err = 0) {
  FileResult result;
  result.step = step;
  result.err = err;
  return result;
}

bool iv_from_hex(const std::string& hex, unsigned char* iv) {
  if (hex.size() != 2 * cipher_block_size) return false;
  for (size_t i = 0; i < cipher_block_size; ++i) {
    const std::string pair = hex.substr(2 * i, 2);
    char* end = nullptr;
    iv[i] = static_cast<unsigned char>(strtoul(pair.c_str(), &end, 16));
    if (end != pair.c_str() + 2) return false;
  }
  return true;
}

// Saves a chunk's ciphertext, flushed, in the chunk file for `chunk` (in the state directory, which
// only this user may write: a link there is not followed all the same).
bool save_chunk(const Journal& journal, long long chunk, const unsigned char* data, size_t length, int* err) {
  UniqueFd out(openat(journal.state_fd(), chunk_name_for(journal.name(), chunk).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out || write_all(out.get(), data, length) != 0 || fdatasync(out.get()) != 0 || out.close_checked() != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// The saved ciphertext of `chunk`, when it is the one the journal names.
bool load_chunk(const Journal& journal, const InPlaceProgress& progress, std::vector<unsigned char>& data) {
  UniqueFd in(openat(journal.state_fd(), chunk_name_for(journal.name(), progress.chunk).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  data.resize(static_cast<size_t>(progress.length));
  return in && read_full(in.get(), data.data(), data.size()) == 0 &&
         sha256_hex(data.data(), data.size()) == progress.chunk_sha256;
}

}  // namespace

FileResult decrypt_in_place(int dir_fd, const std::string& name, const std::string& rel, const RecordedPlain& recorded,
                            size_t names_in_tree, Journal& journal, const InPlaceProgress* resume,
                            const ReadProgress* progress) {
  const std::string& plain_sha256 = recorded.plain_sha256;
  UniqueFd file(openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file) return failure(FileResult::Step::open, errno);
  if (fstat(file.get(), &st) != 0) return failure(FileResult::Step::examine, errno);
  if (!S_ISREG(st.st_mode)) return failure(FileResult::Step::not_regular);
  // A name outside the tree would see the plaintext written through it.
  if (static_cast<unsigned long long>(st.st_nlink) > names_in_tree) return failure(FileResult::Step::outside_link);

  FileResult result;
  result.cipher_id = file_id_of(st);
  result.plaintext_id = result.cipher_id;
  result.plain_sha256 = plain_sha256;
  UniqueMdCtx plain_digest = new_sha256();
  std::vector<unsigned char> cipher(in_place_chunk_size);
  std::vector<unsigned char> plain(in_place_chunk_size + cipher_block_size);
  unsigned char iv[cipher_block_size];
  memcpy(iv, process_key_material.iv, cipher_block_size);
  long long cipher_size = st.st_size;
  long long chunk = 0;
  off_t offset = 0;
  bool saved = false;  // the chunk at hand is already saved and recorded (a resumed one)
  int err = 0;
  if (!plain_digest) return failure(FileResult::Step::library);

  if (resume != nullptr && resume->chunk >= 0) {
    // The chunks before the recorded one hold their plaintext; the recorded one may hold anything, and
    // its ciphertext is saved.
    cipher_size = resume->cipher_size;
    chunk = resume->chunk;
    offset = static_cast<off_t>(resume->offset);
    if (!iv_from_hex(resume->iv_hex, iv) || !load_chunk(journal, *resume, cipher)) {
      return failure(FileResult::Step::neither);
    }
    for (off_t done = 0; done < offset;) {
      const size_t length = static_cast<size_t>(std::min<off_t>(offset - done, static_cast<off_t>(plain.size())));
      if (pread(file.get(), plain.data(), length, done) != static_cast<ssize_t>(length)) {
        return failure(FileResult::Step::read, errno != 0 ? errno : EIO);
      }
      EVP_DigestUpdate(plain_digest.get(), plain.data(), length);
      done += static_cast<off_t>(length);
    }
    saved = true;
  } else if (!journal.append({Journal::in_place_line(rel, recorded, cipher_size)}, &err)) {
    return failure(FileResult::Step::record, err);
  }
  if (cipher_size <= 0 || cipher_size % static_cast<long long>(cipher_block_size) != 0) {
    return failure(FileResult::Step::library);
  }

  for (;; ++chunk) {
    const size_t length =
        saved ? cipher.size() : static_cast<size_t>(std::min<long long>(cipher_size - offset, in_place_chunk_size));
    const bool last = offset + static_cast<off_t>(length) == cipher_size;
    if (!saved) {
      cipher.resize(length);
      if (pread(file.get(), cipher.data(), length, offset) != static_cast<ssize_t>(length)) {
        return failure(FileResult::Step::read, errno != 0 ? errno : EIO);
      }
      if (!save_chunk(journal, chunk, cipher.data(), length, &err) ||
          !journal.append({Journal::chunk_line(chunk, offset, static_cast<long long>(length),
                                                     hex_of(iv, cipher_block_size),
                                                     sha256_hex(cipher.data(), length))},
                         &err)) {
        return failure(FileResult::Step::record, err);
      }
    }
    saved = false;
    std::string library_errors;
    EVP_CIPHER_CTX* ctx = file_cipher(0, &library_errors);
    int produced = 0;
    int final_part = 0;
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, last ? 1 : 0) != 1 ||
        EVP_DecryptUpdate(ctx, plain.data(), &produced, cipher.data(), static_cast<int>(length)) != 1 ||
        (last && EVP_DecryptFinal_ex(ctx, plain.data() + produced, &final_part) != 1)) {
      FileResult failed = failure(FileResult::Step::library);
      failed.library_errors = ctx == nullptr ? library_errors : take_library_errors();
      return failed;
    }
    const size_t plain_length = static_cast<size_t>(produced + final_part);
    EVP_DigestUpdate(plain_digest.get(), plain.data(), plain_length);
    if (pwrite_all(file.get(), plain.data(), plain_length, offset) != 0 ||
        (last && ftruncate(file.get(), offset + static_cast<off_t>(plain_length)) != 0) ||
        fdatasync(file.get()) != 0) {
      return failure(FileResult::Step::write, errno);
    }
    memcpy(iv, cipher.data() + length - cipher_block_size, cipher_block_size);
    offset += static_cast<off_t>(length);
    if (progress != nullptr) (*progress)(offset);
    if (last) break;
  }
  if (finish_hex(plain_digest.get()) != plain_sha256) return failure(FileResult::Step::changed);
  if (!journal.append({Journal::plain_line(rel, recorded)}, &err)) {
    return failure(FileResult::Step::record, err);
  }
  for (long long chunk_file = 0; chunk_file < 2; ++chunk_file) {
    unlinkat(journal.state_fd(), chunk_name_for(journal.name(), chunk_file).c_str(), 0);
  }
  return result;
}
