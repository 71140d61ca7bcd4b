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

// Starts writing `length` bytes of the file from `offset` to its disk and returns without waiting
// (sync_file_range with SYNC_FILE_RANGE_WRITE). Not a flush: it promises nothing, and its errors are
// left to the flush that follows. A large file handed to the disk as it is written leaves that flush
// little to wait for: the disk works while the cipher does, not after it.
void start_writeback(int fd, off_t offset, off_t length);

// How much a file written in one stream holds before its writeback is started: small files are left
// to the flush, which writes them together. (A file decrypted in segments is a large one: each segment
// is started once written.)
constexpr off_t writeback_step = 4 * 1024 * 1024;
