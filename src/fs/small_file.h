#pragma once

// Whole small files (a manifest, a signature) read and written relative to a directory descriptor.

#include <string>

// Reads the regular file `name` of `dir_fd` (not following a link there) into `content`. Returns 0,
// or -1 with errno set: ENOENT when it is not there, EINVAL when it is not a regular file, EFBIG when
// it holds more than `limit` bytes.
int read_small_file(int dir_fd, const char* name, size_t limit, std::string& content);

// Creates the file `name` in `dir_fd` (it must not exist, nor be a link), mode `mode` less the umask,
// holding `content`. Returns 0, or -1 with errno set (a file left half written is removed).
int write_new_file(int dir_fd, const char* name, const std::string& content, unsigned mode);
