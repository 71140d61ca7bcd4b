// SPDX-License-Identifier: MIT
#pragma once

// What the test-only shims ask of a descriptor: where the kernel says it is, and whether that path
// ends so. Inline: each shim is a module of its own.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

inline std::string path_of(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[8192];
  const ssize_t got = readlink(link, buffer, sizeof buffer - 1);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

inline bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
