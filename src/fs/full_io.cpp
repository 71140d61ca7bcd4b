// SPDX-License-Identifier: MIT
#include "fs/full_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Turns the partial transfers of read and write into whole ones. One loop gathers reads through
// the retrying single read, and another serves both kinds of write, which differ only in whether
// an offset is passed. A length of 0 succeeds without a system call. After a failure part of the
// data may already have moved, and the count is not reported.
ssize_t read_some(int fd, void* buffer, size_t length) {
  ssize_t got;
  do {
    got = read(fd, buffer, length);
  } while (got < 0 && errno == EINTR);
  return got;
}

int read_full(int fd, void* buffer, size_t length) {
  char* next = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t got = read_some(fd, next, length);
    if (got <= 0) {
      // A read that returns 0 leaves errno alone, so without this the caller would see a stale
      // value.
      if (got == 0) errno = EIO;
      return -1;
    }
    next += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

namespace {

// write(2) when `offset` is null, pwrite(2) from *offset otherwise.
int put_all(int fd, const void* data, size_t length, const off_t* offset) {
  const char* next = static_cast<const char*>(data);
  off_t at = offset != nullptr ? *offset : 0;
  while (length > 0) {
    const ssize_t put = offset != nullptr ? pwrite(fd, next, length, at) : write(fd, next, length);
    // Nothing moved, so the same bytes are tried again from the same place.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return -1;
    }
    next += put;
    // Only pwrite uses this position; write moves the file's own offset. If 3 of 10 bytes go out
    // at offset 4, the next call writes 7 at offset 7.
    at += put;
    length -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

int write_all(int fd, const void* data, size_t length) { return put_all(fd, data, length, nullptr); }

int pwrite_all(int fd, const void* data, size_t length, off_t offset) { return put_all(fd, data, length, &offset); }

void start_writeback(int fd, off_t offset, off_t length) {
  (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
