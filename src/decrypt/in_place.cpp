// SPDX-License-Identifier: MIT
#include "decrypt/in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/system_fault.h"
#include "crypto/crypto_setup.h"
#include "crypto/digest_text.h"
#include "crypto/key_material.h"
#include "fs/file_handle.h"
#include "fs/full_io.h"
#include "fs/temp_file.h"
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

// Decrypts `length` bytes of ciphertext (the last of the file with `last`: its padding checked and
// removed) after the ciphertext block `iv` into `plain`, setting `plain_length`.
FileResult decrypt_chunk(const unsigned char* iv, const unsigned char* cipher, size_t length, bool last,
                         unsigned char* plain, size_t& plain_length) {
  std::string library_errors;
  EVP_CIPHER_CTX* ctx = file_cipher(0, &library_errors);
  int produced = 0;
  int final_part = 0;
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, last ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx, plain, &produced, cipher, static_cast<int>(length)) != 1 ||
      (last && EVP_DecryptFinal_ex(ctx, plain + produced, &final_part) != 1)) {
    FileResult failed = failure(FileResult::Step::library);
    failed.library_errors = ctx == nullptr ? library_errors : take_library_errors();
    return failed;
  }
  plain_length = static_cast<size_t>(produced + final_part);
  return FileResult{};
}

// Adds the first `length` bytes of `fd` to `digest`, read through `buffer`; false with the errno in `err`.
bool digest_prefix(int fd, off_t length, std::vector<unsigned char>& buffer, EVP_MD_CTX* digest, int* err) {
  for (off_t done = 0; done < length;) {
    const size_t part = static_cast<size_t>(std::min<off_t>(length - done, static_cast<off_t>(buffer.size())));
    if (pread(fd, buffer.data(), part, done) != static_cast<ssize_t>(part)) {
      *err = errno != 0 ? errno : EIO;
      return false;
    }
    EVP_DigestUpdate(digest, buffer.data(), part);
    done += static_cast<off_t>(part);
  }
  return true;
}

}  // namespace

FileResult decrypt_in_place(int dir_fd, const std::string& name, const std::string& rel, const RecordedPlain& recorded,
                            size_t names_in_tree, Journal& journal, const InPlaceProgress* resume,
                            const ReadProgress* progress) {
  const std::string& plain_sha256 = recorded.plain_sha256;
  UniqueFd file;
  struct stat st {};
  FileResult result = open_regular(dir_fd, name, file, st, O_RDWR);
  if (!result.ok()) return result;
  // A name outside the tree would see the plaintext written through it.
  if (static_cast<unsigned long long>(st.st_nlink) > names_in_tree) return failure(FileResult::Step::outside_link);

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
    if (!digest_prefix(file.get(), offset, plain, plain_digest.get(), &err)) return failure(FileResult::Step::read, err);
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
    size_t plain_length = 0;
    FileResult decrypted = decrypt_chunk(iv, cipher.data(), length, last, plain.data(), plain_length);
    if (!decrypted.ok()) return decrypted;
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

size_t move_chunk_size(unsigned long long free_bytes) {
  const unsigned long long half = (free_bytes / 2) / move_chunk_min * move_chunk_min;
  return static_cast<size_t>(std::clamp<unsigned long long>(half, move_chunk_min, move_chunk_max));
}

namespace {

// The move directory and its new file, made for a new move and flushed with their names before the
// journal's move line names the file.
bool make_move_file(int package_fd, UniqueFd& move_dir, UniqueFd& out, int* err) {
  if (!open_private_dir(package_fd, move_dir_name, move_dir, err)) return false;
  unlinkat(move_dir.get(), move_file_name, 0);
  out.reset(openat(move_dir.get(), move_file_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out || fsync(out.get()) != 0 || fsync(move_dir.get()) != 0 || fsync(package_fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Whether the open file `fd` is the file of `handle`.
bool is_file_of(int fd, const std::string& handle) {
  FileHandle found;
  int ignored = 0;
  return file_handle_of(fd, found, &ignored) && found.text() == handle;
}

// The move directory and new file an interrupted move left, when they are the ones its journal names.
bool find_move_file(int package_fd, const std::string& new_handle, UniqueFd& move_dir, UniqueFd& out) {
  move_dir.reset(openat(package_fd, move_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!move_dir || fstat(move_dir.get(), &st) != 0 || !is_private_dir(st)) return false;
  out.reset(openat(move_dir.get(), move_file_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return out && is_file_of(out.get(), new_handle);
}

// A second name of the new file in the move directory, exchanged into the place of another name of the
// file: what comes back (the package's file) is removed.
constexpr char move_link_name[] = "plaintext.link";

// The move over: its directory goes (what is left in it is the package's old file, or nothing).
void end_move(int package_fd, int move_dir) {
  if (move_dir >= 0) {
    unlinkat(move_dir, move_file_name, 0);
    unlinkat(move_dir, move_link_name, 0);
  }
  unlinkat(package_fd, move_dir_name, AT_REMOVEDIR);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Re-points each of `others` that still holds the package's file `old` (null: none may any more) at the
// new file `new_fd` (named move_file_name in `move_dir`), each exchange flushed with its directory. A name
// that holds the new file already is done; one that holds anything else is left (moved). Returns false
// with the errno in `err` on a fault of the system: the file's own name must then wait.
bool repoint_other_names(int move_dir, int new_fd, const struct stat* old, std::vector<MovedName>& others, int* err) {
  struct stat new_st {};
  if (fstat(new_fd, &new_st) != 0) {
    *err = errno;
    return false;
  }
  for (MovedName& other : others) {
    struct stat at {};
    if (!other.dir || fstatat(other.dir.get(), other.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
      if (other.dir && errno != ENOENT && errno != ENOTDIR) other.err = errno;
      other.step = other.err != 0 ? FileResult::Step::examine : FileResult::Step::moved;
    } else if (same_file(at, new_st)) {
      other.step = FileResult::Step::done;
    } else if (old == nullptr || !same_file(at, *old)) {
      other.step = FileResult::Step::moved;
    } else {
      // Whatever an earlier run left at the link's name is a name of the old file or of the new one.
      unlinkat(move_dir, move_link_name, 0);
      if (linkat(move_dir, move_file_name, move_dir, move_link_name, 0) != 0 ||
          !exchange_into_place(move_dir, move_link_name, other.dir.get(), other.name, &other.err) ||
          fsync(other.dir.get()) != 0) {
        if (other.err == 0) other.err = errno;
        other.step = FileResult::Step::commit;
      } else {
        other.step = FileResult::Step::done;
      }
    }
    if (other.err != 0 && is_fault_errno(other.err)) {
      *err = other.err;
      return false;
    }
  }
  return true;
}

}  // namespace

FileResult decrypt_into_new_file(int package_fd, int dir_fd, const std::string& name, const std::string& rel,
                                 std::vector<MovedName>& others, const RecordedPlain& plain,
                                 const EntryMetadata* signed_entry, size_t chunk_size, Journal& journal,
                                 const InPlaceProgress* resume, const ReadProgress* progress) {
  UniqueFd file;
  struct stat st {};
  FileResult result = open_regular(dir_fd, name, file, st, O_RDWR);
  if (!result.ok()) return result;
  result.plain_sha256 = plain.plain_sha256;
  RecordedPlain staged = plain;
  staged.plain_sha256.clear();
  int err = 0;
  auto finished = [&](int new_fd, int move_dir) -> FileResult {
    // The names hold the new file, flushed: the journal says so, its own name's line last, which ends
    // the move.
    struct stat plain_st {};
    if (fstat(new_fd, &plain_st) != 0) return failure(FileResult::Step::examine, errno);
    FileHandle handle;
    if (!file_handle_of(new_fd, handle, &err)) return failure(FileResult::Step::examine, err);
    staged.handle = handle.text();
    staged.size = plain_st.st_size;
    std::vector<std::string> lines;
    for (const MovedName& other : others) {
      if (other.step == FileResult::Step::done) lines.push_back(Journal::name_line(other.rel));
    }
    lines.push_back(Journal::plain_line(rel, staged));
    if (!journal.append(lines, &err)) return failure(FileResult::Step::record, err);
    end_move(package_fd, move_dir);
    result.plaintext_id = file_id_of(plain_st);
    result.plain_handle = handle;
    result.plain_size = plain_st.st_size;
    return result;
  };

  UniqueFd move_dir;
  UniqueFd out;
  long long cipher_size = st.st_size;
  off_t offset = 0;
  off_t plain_offset = 0;
  unsigned char iv[cipher_block_size];
  memcpy(iv, process_key_material.iv, cipher_block_size);
  if (resume != nullptr) {
    if (is_file_of(file.get(), resume->new_handle)) {
      // Cut after the new file took the name, which its other names had taken before: only the record is
      // left to write.
      UniqueFd left(openat(package_fd, move_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!repoint_other_names(left.get(), file.get(), nullptr, others, &err)) {
        return failure(FileResult::Step::commit, err);
      }
      return finished(file.get(), left.get());
    }
    if (!find_move_file(package_fd, resume->new_handle, move_dir, out)) return failure(FileResult::Step::neither);
    cipher_size = resume->cipher_size;
    offset = static_cast<off_t>(resume->offset);
    plain_offset = static_cast<off_t>(resume->length);
    if (st.st_size != cipher_size || (offset > 0 && !iv_from_hex(resume->iv_hex, iv)) ||
        ftruncate(out.get(), plain_offset) != 0) {
      return failure(FileResult::Step::neither);
    }
  } else {
    if (static_cast<unsigned long long>(st.st_nlink) > 1 + others.size()) {
      return failure(FileResult::Step::outside_link);
    }
    if (!make_move_file(package_fd, move_dir, out, &err)) return failure(FileResult::Step::write, err);
    struct stat out_st {};
    struct stat original = st;
    if (signed_entry != nullptr) original.st_mode = (original.st_mode & ~07777u) | signed_entry->mode;
    FileHandle handle;
    if (fstat(out.get(), &out_st) != 0 || !file_handle_of(out.get(), handle, &err)) {
      return failure(FileResult::Step::write, err != 0 ? err : errno);
    }
    copy_ownership_and_mode(out.get(), out_st, original);
    // The other names first, in the same write: a move line read names them all.
    std::vector<std::string> lines;
    for (const MovedName& other : others) lines.push_back(Journal::name_line(other.rel));
    lines.push_back(Journal::move_line(rel, plain, cipher_size, handle.text()));
    if (!journal.append(lines, &err)) return failure(FileResult::Step::record, err);
  }
  if (cipher_size <= 0 || cipher_size % static_cast<long long>(cipher_block_size) != 0) {
    return failure(FileResult::Step::library);
  }

  // The plaintext's digest as it is written: a resumed move first reads back what earlier runs wrote.
  // The new file is this user's alone (its directory private, its handle journalled), so what it holds
  // is what was written to it.
  UniqueMdCtx plain_digest = new_sha256();
  if (!plain_digest) return failure(FileResult::Step::library);
  std::vector<unsigned char> cipher(cipher_chunk_size);
  std::vector<unsigned char> plain_bytes(cipher_chunk_size + cipher_block_size);
  if (!digest_prefix(out.get(), plain_offset, plain_bytes, plain_digest.get(), &err)) {
    return failure(FileResult::Step::read, err);
  }
  while (offset < cipher_size) {
    // One chunk: read, decrypted and written a buffer at a time, then flushed and recorded.
    const off_t chunk_start = offset;
    const off_t chunk_end = static_cast<off_t>(std::min<long long>(cipher_size, offset + static_cast<long long>(chunk_size)));
    while (offset < chunk_end) {
      const size_t length = static_cast<size_t>(std::min<off_t>(chunk_end - offset, static_cast<off_t>(cipher.size())));
      const bool last = offset + static_cast<off_t>(length) == cipher_size;
      if (pread(file.get(), cipher.data(), length, offset) != static_cast<ssize_t>(length)) {
        return failure(FileResult::Step::read, errno != 0 ? errno : EIO);
      }
      size_t plain_length = 0;
      FileResult decrypted = decrypt_chunk(iv, cipher.data(), length, last, plain_bytes.data(), plain_length);
      if (!decrypted.ok()) return decrypted;
      if (pwrite_all(out.get(), plain_bytes.data(), plain_length, plain_offset) != 0) {
        return failure(FileResult::Step::write, errno);
      }
      EVP_DigestUpdate(plain_digest.get(), plain_bytes.data(), plain_length);
      memcpy(iv, cipher.data() + length - cipher_block_size, cipher_block_size);
      offset += static_cast<off_t>(length);
      plain_offset += static_cast<off_t>(plain_length);
    }
    if (fdatasync(out.get()) != 0) return failure(FileResult::Step::write, errno);
    if (!journal.append({Journal::moved_line(offset, plain_offset, hex_of(iv, cipher_block_size))}, &err)) {
      return failure(FileResult::Step::record, err);
    }
    // Recorded: the chunk's ciphertext is of no more use, and its room goes to the next chunk.
    if (fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, chunk_start, offset - chunk_start) != 0) {
      return failure(FileResult::Step::write, errno);
    }
    if (progress != nullptr) (*progress)(offset);
  }
  // Whole: it is the plaintext expected, or the name keeps the package's file.
  if (finish_hex(plain_digest.get()) != plain.plain_sha256) return failure(FileResult::Step::changed);
  if (fsync(out.get()) != 0) return failure(FileResult::Step::write, errno);
  // The other names first: the file's own name taking the new file is what says they have.
  if (!repoint_other_names(move_dir.get(), out.get(), &st, others, &err)) return failure(FileResult::Step::commit, err);
  if (!exchange_into_place(move_dir.get(), move_file_name, dir_fd, name, &err)) {
    return failure(FileResult::Step::commit, err);
  }
  if (fsync(dir_fd) != 0) return failure(FileResult::Step::commit, errno);
  return finished(out.get(), move_dir.get());
}
