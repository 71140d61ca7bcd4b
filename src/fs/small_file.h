// SPDX-License-Identifier: MIT
#pragma once

// Whole small files (a manifest, a signature) read and written relative to a directory descriptor.

#include <string>

// What read_small_file does with a file of more than its limit: refuses it (EFBIG), or reads its first
// `limit` bytes only (a file whose beginning is all that is wanted).
enum class Longer { refused, cut };

// Reads the regular file `name` of `dir_fd` (not following a link there) into `content`. Returns false
// with the errno in `err`: ENOENT when it is not there, EINVAL when it is not a regular file, EFBIG when
// it holds more than `limit` bytes and `longer` refuses it.
bool read_small_file(int dir_fd, const char* name, size_t limit, std::string& content, int* err,
                     Longer longer = Longer::refused);

// Creates the file `name` in `dir_fd` (it must not exist, nor be a link), mode `mode` less the umask,
// holding `content`. Returns false with the errno in `err` (a file left half written is removed).
bool write_new_file(int dir_fd, const char* name, const std::string& content, unsigned mode, int* err);
