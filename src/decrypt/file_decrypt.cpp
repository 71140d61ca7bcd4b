#include "decrypt/file_decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/crypto_setup.h"
#include "decrypt/segmented_decrypt.h"
#include "fs/unique_fd.h"

namespace {

// Gives the plaintext file `written` the original's owner, group and mode. The owner goes first
// because changing it clears the set-ID bits; it is left alone where it already matches (one call
// less per file) or where the process may not set it. A mode that cannot be set falls back to 0755.
void copy_ownership_and_mode(int fd, const struct stat& written, const struct stat& original) {
  if ((written.st_uid != original.st_uid || written.st_gid != original.st_gid) &&
      fchown(fd, original.st_uid, original.st_gid) != 0) {
    errno = 0;
  }
  if (fchmod(fd, original.st_mode & 07777) != 0 && fchmod(fd, 0755) != 0) errno = 0;
}

FileResult failure(FileResult::Step step, int err = 0) {
  FileResult result;
  result.step = step;
  result.err = err;
  return result;
}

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

FileResult decrypt_to_temp(int dir_fd, const std::string& name, TempFile& temp, std::string* read_sha256,
                           WorkerPool* segments) {
  UniqueFd in(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return failure(FileResult::Step::open, errno);
  struct stat original {};
  if (fstat(in.get(), &original) != 0) return failure(FileResult::Step::examine, errno);
  if (!S_ISREG(original.st_mode)) return failure(FileResult::Step::not_regular);

  FileResult cipher_setup;
  EVP_CIPHER_CTX* ctx = file_cipher(0, &cipher_setup.library_errors);
  if (ctx == nullptr) {
    cipher_setup.step = FileResult::Step::library;
    return cipher_setup;
  }
  UniqueMdCtx read_digest;
  if (read_sha256 != nullptr && !(read_digest = new_sha256())) return failure(FileResult::Step::library);

  int err = 0;
  if (!temp.create(dir_fd, &err)) return failure(FileResult::Step::open, err);
  const bool in_segments = segments != nullptr && original.st_size >= segmented_from &&
                           original.st_size % static_cast<off_t>(cipher_block_size) == 0;
  CipherResult decrypted =
      in_segments ? decrypt_in_segments(in.get(), original.st_size, temp.fd(), *segments, read_digest.get())
                  : run_cipher_stream(ctx, in.get(), temp.fd(), StreamDigests{read_digest.get(), nullptr});
  if (!decrypted.ok()) {
    temp.discard();
    return from_cipher(std::move(decrypted));
  }
  if (read_sha256 != nullptr) *read_sha256 = finish_hex(read_digest.get());

  struct stat written {};
  if (fstat(temp.fd(), &written) != 0) {
    const int code = errno;
    temp.discard();
    return failure(FileResult::Step::examine, code);
  }
  copy_ownership_and_mode(temp.fd(), written, original);
  if (!temp.close(&err)) {
    temp.discard();
    return failure(FileResult::Step::write, err);
  }
  FileResult result;
  result.plaintext_id = file_id_of(written);
  return result;
}

FileResult decrypt_file_at(int dir_fd, const std::string& name, const std::string* expected_sha256,
                           WorkerPool* segments) {
  TempFile temp;
  std::string read_sha256;
  FileResult result = decrypt_to_temp(dir_fd, name, temp, expected_sha256 != nullptr ? &read_sha256 : nullptr, segments);
  if (!result.ok()) return result;
  if (expected_sha256 != nullptr && read_sha256 != *expected_sha256) return failure(FileResult::Step::changed);
  // No fsync: see TempFile::commit.
  return commit_plaintext(temp, name, result.plaintext_id);
}

FileResult commit_plaintext(TempFile& temp, const std::string& name, const FileId& plaintext_id) {
  int err = 0;
  if (!temp.commit(name, &err)) return failure(FileResult::Step::commit, err);
  FileResult result;
  result.plaintext_id = plaintext_id;
  return result;
}
