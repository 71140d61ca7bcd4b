#include "apply/file_decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apply/segmented_decrypt.h"
#include "common/messages.h"
#include "crypto/crypto_setup.h"
#include "crypto/stream_cipher.h"
#include "fs/temp_file.h"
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

// After the lines of a failure that do not name the file (the crypto library's, "fread fail",
// "fwrite fail", "Insufficient memory"): the one that does.
int fail_decrypt(const char* shown_path, Messages& messages) {
  messages.out("Decrypt fail %s\n", shown_path);
  return -1;
}

}  // namespace

int decrypt_to_temp(int dir_fd, const std::string& name, const char* shown_path, Messages& messages, TempFile& temp,
                    FileId& plaintext_id, std::string* read_sha256, WorkerPool* segments) {
  // O_NOFOLLOW: a link put in its place since the caller looked is not followed. O_NONBLOCK: nor is a
  // named pipe waited on.
  UniqueFd in(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) {
    int err = errno;
    messages.out("Open file fail %s (%d:%s)\n", shown_path, err, strerror(err));
    return -1;
  }
  struct stat original {};
  if (fstat(in.get(), &original) != 0) {
    messages.out("Unable to stat file: %s\n", shown_path);
    return -1;
  }
  if (!S_ISREG(original.st_mode)) {
    messages.out("Skipping %s: not a regular file\n", shown_path);
    return -1;
  }

  EVP_CIPHER_CTX* ctx = file_cipher(0, messages);
  if (ctx == nullptr) return fail_decrypt(shown_path, messages);

  UniqueMdCtx read_digest;
  if (read_sha256 != nullptr && !(read_digest = new_sha256())) return fail_decrypt(shown_path, messages);

  if (create_temp_in(dir_fd, shown_path, temp, messages) != 0) return -1;
  const bool in_segments = segments != nullptr && original.st_size >= segmented_from && original.st_size % 16 == 0;
  const int decrypted =
      in_segments
          ? decrypt_in_segments(in.get(), original.st_size, temp.fd.get(), *segments, read_digest.get(), messages)
          : run_cipher_stream(ctx, in.get(), temp.fd.get(), messages, StreamDigests{read_digest.get(), nullptr});
  if (decrypted != 0) {
    discard_temp(temp);
    return fail_decrypt(shown_path, messages);
  }
  if (read_sha256 != nullptr) *read_sha256 = finish_hex(read_digest.get());

  struct stat written {};
  if (fstat(temp.fd.get(), &written) != 0) {
    messages.out("Unable to stat file: %s\n", shown_path);
    discard_temp(temp);
    return -1;
  }
  copy_ownership_and_mode(temp.fd.get(), written, original);
  if (temp.fd.close_checked() != 0) {
    int err = errno;
    messages.out("fwrite fail (%d:%s)\n", err, strerror(err));
    discard_temp(temp);
    return fail_decrypt(shown_path, messages);
  }
  plaintext_id = file_id_of(written);
  return 0;
}

int decrypt_file_at(int dir_fd, const std::string& name, const char* shown_path, Messages& messages,
                    FileId* plaintext_id, const std::string* expected_sha256, WorkerPool* segments) {
  TempFile temp;
  FileId written;
  std::string read_sha256;
  if (decrypt_to_temp(dir_fd, name, shown_path, messages, temp, written,
                      expected_sha256 != nullptr ? &read_sha256 : nullptr, segments) != 0) {
    return -1;
  }
  if (expected_sha256 != nullptr && read_sha256 != *expected_sha256) {
    messages.out("%s changed after the manifest was checked\n", shown_path);
    return fail_decrypt(shown_path, messages);
  }
  // No fsync, and no flush on ext4: see commit_temp.
  if (commit_temp(temp, name, shown_path, messages) != 0) return -1;
  if (plaintext_id != nullptr) *plaintext_id = written;
  return 0;
}
