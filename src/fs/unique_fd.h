// SPDX-License-Identifier: MIT
#pragma once

// Move-only owners for descriptors, directory streams and malloc'ed memory, so that every path releases
// what it took. Where closing can fail and the failure matters (a written file), call close_checked.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result (errno set on -1); the handle is empty afterwards either way.
  int close_checked() { return ::close(release()); }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct MallocFree {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, MallocFree>;
