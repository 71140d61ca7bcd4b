// SPDX-License-Identifier: MIT
#pragma once

// Reads and writes on a descriptor that retry what a signal interrupted or the kernel cut short, so
// that callers see a whole transfer or an error. On failure each returns -1 with errno set; a write
// that moves nothing fails with EIO rather than looping.

#include <sys/types.h>

#include <cstddef>

// One read of at most `length` bytes, retried on EINTR: the count (0 at the end), or -1.
ssize_t read_some(int fd, void* buffer, size_t length);

// Exactly `length` bytes, or -1 (a file that ends sooner fails with EIO: it shrank meanwhile).
int read_full(int fd, void* buffer, size_t length);

// All of `data`, at the file's offset or at `offset`; 0, or -1.
int write_all(int fd, const void* data, size_t length);
int pwrite_all(int fd, const void* data, size_t length, off_t offset);
