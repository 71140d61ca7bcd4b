#include "crypto/file_decrypt.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/handles.h"
#include "crypto/stream_cipher.h"
#include "crypto/temp_file.h"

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

}  // namespace

int decrypt_file_in_place(const char* path, FileId* plaintext_id) {
  struct stat path_status {};
  if (lstat(path, &path_status) != 0) {
    printf("Unable to stat file: %s\n", path);
    return -1;
  }
  // Through a link, the target is replaced and the link stays.
  std::string target = path;
  if (S_ISLNK(path_status.st_mode)) {
    UniqueMalloc<char> resolved(realpath(path, nullptr));
    if (!resolved) {
      printf("Unable to stat file: %s\n", path);
      return -1;
    }
    target = resolved.get();
  }

  // O_NONBLOCK: a file swapped for a named pipe since the caller looked must not block the run.
  UniqueFd in(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) {
    int err = errno;
    printf("Open file fail %s (%d:%s)\n", path, err, strerror(err));
    return -1;
  }
  struct stat original {};
  if (fstat(in.get(), &original) != 0) {
    printf("Unable to stat file: %s\n", path);
    return -1;
  }
  if (!S_ISREG(original.st_mode)) {
    printf("Skipping %s: not a regular file\n", path);
    return -1;
  }

  EVP_CIPHER_CTX* ctx = file_cipher(0);
  if (ctx == nullptr) return -1;

  TempFile temp;
  if (create_temp_beside(target, path, temp) != 0) return -1;
  if (run_cipher_stream(ctx, in.get(), temp.fd.get()) != 0) return -1;

  struct stat written {};
  if (fstat(temp.fd.get(), &written) != 0) {
    printf("Unable to stat file: %s\n", path);
    return -1;
  }
  copy_ownership_and_mode(temp.fd.get(), written, original);
  // No fsync: the package is transient and deleted at the end of the run.
  if (temp.fd.close_checked() != 0) {
    int err = errno;
    printf("fwrite fail (%d:%s)\n", err, strerror(err));
    return -1;
  }
  if (commit_temp(temp, target, path) != 0) return -1;
  if (plaintext_id != nullptr) *plaintext_id = FileId{written.st_dev, written.st_ino};
  return 0;
}
