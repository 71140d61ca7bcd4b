// SPDX-License-Identifier: MIT
#include "decrypt/file_decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/crypto_setup.h"
#include "decrypt/segmented_decrypt.h"
#include "fs/file_handle.h"
#include "fs/temp_file.h"
#include "fs/unique_fd.h"

// Best effort, with no result to check: a refused change leaves the file as it was created, and
// errno is cleared so that it is not mistaken for a later error. Ownership goes first because
// fchown can clear the set-user-ID and set-group-ID bits, which fchmod then sets.
void copy_ownership_and_mode(int fd, const struct stat& written, const struct stat& original) {
  if ((written.st_uid != original.st_uid || written.st_gid != original.st_gid) &&
      fchown(fd, original.st_uid, original.st_gid) != 0) {
    errno = 0;
  }
  // The mask drops the file type and keeps the permission and special bits: 0100644 becomes 0644.
  if (fchmod(fd, original.st_mode & 07777) != 0 && fchmod(fd, 0755) != 0) errno = 0;
}

namespace {

FileResult failure(FileResult::Step step, int err = 0) {
  FileResult result;
  result.step = step;
  result.err = err;
  return result;
}

// Carries over the step, errno and library errors only; the file's identity and size are left for
// the caller to fill in.
FileResult from_cipher(CipherResult cipher) {
  FileResult result;
  switch (cipher.step) {
    case CipherResult::Step::done:
      break;
    case CipherResult::Step::read:
      result.step = FileResult::Step::read;
      break;
    case CipherResult::Step::write:
      result.step = FileResult::Step::write;
      break;
    case CipherResult::Step::memory:
      result.step = FileResult::Step::memory;
      break;
    case CipherResult::Step::library:
      result.step = FileResult::Step::library;
      break;
  }
  result.err = cipher.err;
  result.library_errors = std::move(cipher.library_errors);
  return result;
}

}  // namespace

// O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW refuses a
// symbolic link as the last component. The type is checked on the open descriptor, so it holds for
// the file that will be read even if the name is replaced meanwhile.
FileResult open_regular(int dir_fd, const std::string& name, UniqueFd& in, struct stat& st, int access) {
  in.reset(openat(dir_fd, name.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return failure(FileResult::Step::open, errno);
  if (fstat(in.get(), &st) != 0) return failure(FileResult::Step::examine, errno);
  if (!S_ISREG(st.st_mode)) return failure(FileResult::Step::not_regular);
  FileResult result;
  result.cipher_id = file_id_of(st);
  result.size = st.st_size;
  return result;
}

// Decrypts into a new staged file, or with no staging directory only through the digests, leaving
// `out` without a descriptor. The source file is never written. On success the staged name passes
// to the caller, who then has to remove or commit it.
FileResult decrypt_file(int dir_fd, const std::string& name, const DecryptOptions& options) {
  StagingDir* staging = options.staging;
  const bool hash_read = options.hash_read;
  UniqueFd in;
  struct stat original {};
  FileResult opened = open_regular(dir_fd, name, in, original);
  if (!opened.ok()) return opened;
  const long long signed_size = options.signed_entry != nullptr ? options.signed_entry->size : -1;
  if (signed_size >= 0 && original.st_size != signed_size) return failure(FileResult::Step::changed);
  // Only the mode bits are replaced, the type stays: 0100600 with a signed mode of 0755 becomes
  // 0100755. copy_ownership_and_mode later applies this value to the staged file.
  if (options.signed_entry != nullptr) original.st_mode = (original.st_mode & ~07777u) | options.signed_entry->mode;

  FileResult cipher_setup;
  EVP_CIPHER_CTX* ctx = file_cipher(0, &cipher_setup.library_errors);
  if (ctx == nullptr) {
    cipher_setup.step = FileResult::Step::library;
    return cipher_setup;
  }
  // Staged, the plaintext is known by its file where the caller says so; else by its digest.
  const bool hash_plain = options.hash_plain || staging == nullptr;
  UniqueMdCtx read_digest;
  UniqueMdCtx plain_digest;
  if ((hash_plain && !(plain_digest = new_sha256())) || (hash_read && !(read_digest = new_sha256()))) {
    return failure(FileResult::Step::library);
  }

  std::string staged_name;
  UniqueFd out;
  int err = 0;
  if (staging != nullptr && !staging->create(staged_name, out, &err)) return failure(FileResult::Step::open, err);
  // Needed on every failure once the staged file exists, since a failed result carries no staged
  // name by which the caller could remove it.
  const auto discard = [&] {
    if (staging != nullptr) {
      out.reset();
      staging->remove(staged_name);
    }
  };
  const StreamDigests digests{read_digest.get(), plain_digest.get()};
  // Segments need workers, a large enough file and a whole number of cipher blocks; anything else
  // takes the sequential stream.
  const bool in_segments = options.segments != nullptr && original.st_size >= segmented_from &&
                           original.st_size % static_cast<off_t>(cipher_block_size) == 0;
  CipherResult decrypted =
      in_segments ? decrypt_in_segments(in.get(), original.st_size, out.get(), *options.segments, digests,
                                        options.progress)
                  : run_cipher_stream(ctx, in.get(), out.get(), digests, options.progress, signed_size);
  if (!decrypted.ok()) {
    discard();
    FileResult failed = from_cipher(std::move(decrypted));
    failed.cipher_id = opened.cipher_id;
    failed.size = opened.size;
    return failed;
  }
  FileResult result = std::move(opened);
  if (hash_read) result.read_sha256 = finish_hex(read_digest.get());
  if (hash_plain) result.plain_sha256 = finish_hex(plain_digest.get());
  // staged_name stays empty here, which is how DecryptQueue::run_step knows there is nothing to
  // remove.
  if (staging == nullptr) return result;
  // Without a digest the handle is the only thing that identifies the plaintext, so failing to get
  // one fails the file.
  if (!hash_plain && !file_handle_of(out.get(), result.plain_handle, &err)) {
    discard();
    return failure(FileResult::Step::examine, err);
  }

  struct stat written {};
  if (fstat(out.get(), &written) != 0) {
    // Saved first, because closing and removing the staged file may change errno.
    const int code = errno;
    discard();
    return failure(FileResult::Step::examine, code);
  }
  copy_ownership_and_mode(out.get(), written, original);
  // Closing can report a delayed write error, so it counts as a failed write; with ENOSPC or
  // EDQUOT the queue then defers the file.
  if (out.close_checked() != 0) {
    const int code = errno;
    discard();
    return failure(FileResult::Step::write, code);
  }
  result.plaintext_id = file_id_of(written);
  result.plain_size = written.st_size;
  result.staged_name = staged_name;
  return result;
}

// Hashes the file as it stands. Whether that content is the plaintext is for the caller to decide
// by comparing the digest.
FileResult hash_file(int dir_fd, const std::string& name, const ReadProgress* progress) {
  UniqueFd in;
  struct stat st {};
  FileResult result = open_regular(dir_fd, name, in, st);
  if (!result.ok()) return result;
  int err = 0;
  if (sha256_of_fd(in.get(), result.plain_sha256, err, -1, progress) != 0) {
    // A failure with err still 0 did not come from reading, so it is put down to the library.
    return err != 0 ? failure(FileResult::Step::read, err) : failure(FileResult::Step::library);
  }
  result.plaintext_id = result.cipher_id;
  return result;
}

// Reads no content. A missing handle is not a failure: it is left empty and the caller's
// comparison decides.
FileResult identify_file(int dir_fd, const std::string& name) {
  UniqueFd in;
  struct stat st {};
  FileResult result = open_regular(dir_fd, name, in, st);
  if (!result.ok()) return result;
  int ignored = 0;
  if (!file_handle_of(in.get(), result.plain_handle, &ignored)) result.plain_handle = FileHandle{};
  result.plaintext_id = result.cipher_id;
  return result;
}
