// SPDX-License-Identifier: MIT
// A test-only LD_PRELOAD library that makes one listing of a directory break off part-way, as a failing
// flash block or a corrupted directory does: readdir delivers some names, then answers NULL with an
// errno. (glibc's readdir reads the kernel's getdents64 through its own internal call, which no preload
// reaches; the tools list every directory with fdopendir and readdir, so readdir is where it is done.)
// It is never linked into or installed with the tools; only the black-box tests preload it. Settings,
// from the environment:
//   LISTING_SHIM_DIR=<suffix>   the listings of a directory whose path ends with <suffix>
//   LISTING_SHIM_NTH=<n>        the n-th of them breaks off (default 1); once per process
//   LISTING_SHIM_AFTER=<k>      after k names ("." and ".." not counted; default 1); at the end of a
//                               listing with fewer
//   LISTING_SHIM_ERRNO=<e>      the errno readdir then sets (a number; default EIO)
//   LISTING_SHIM_MARK=<file>    created when the listing broke off, so a test knows it did

// The plain and the 64-bit entry points are both defined here, each with its own entry type.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "shim_paths.h"

namespace {

std::mutex lock;
int listings = 0;         // of directories that match, so far
bool acted = false;       // once per process
DIR* target = nullptr;    // the stream that breaks off
long delivered = 0;       // names it has given so far

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long setting(const char* name, long otherwise) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? atol(value) : otherwise;
}

// A stream just opened: whether it is the listing that breaks off.
void opened(DIR* dir) {
  const char* suffix = getenv("LISTING_SHIM_DIR");
  if (dir == nullptr || suffix == nullptr) return;
  const int saved_errno = errno;
  const std::lock_guard<std::mutex> hold(lock);
  if (!acted && ends_with(path_of(dirfd(dir)), suffix) && ++listings == setting("LISTING_SHIM_NTH", 1)) {
    target = dir;
    delivered = 0;
  }
  errno = saved_errno;
}

// Whether the entry readdir found (nullptr at the end) is to be withheld, and the listing broken off.
bool breaks_off(DIR* dir, const char* name) {
  const std::lock_guard<std::mutex> hold(lock);
  if (dir != target) return false;
  const bool dot = name != nullptr && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
  if (dot) return false;
  if (name != nullptr && delivered < setting("LISTING_SHIM_AFTER", 1)) {
    ++delivered;
    return false;
  }
  target = nullptr;
  acted = true;
  if (const char* mark = getenv("LISTING_SHIM_MARK")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  errno = static_cast<int>(setting("LISTING_SHIM_ERRNO", EIO));
  return true;
}

}  // namespace

extern "C" DIR* fdopendir(int fd) {
  static const auto real_fdopendir = real<DIR* (*)(int)>("fdopendir");
  DIR* dir = real_fdopendir(fd);
  opened(dir);
  return dir;
}

extern "C" DIR* opendir(const char* path) {
  static const auto real_opendir = real<DIR* (*)(const char*)>("opendir");
  DIR* dir = real_opendir(path);
  opened(dir);
  return dir;
}

extern "C" struct dirent* readdir(DIR* dir) {
  static const auto real_readdir = real<struct dirent* (*)(DIR*)>("readdir");
  struct dirent* entry = real_readdir(dir);
  return breaks_off(dir, entry != nullptr ? entry->d_name : nullptr) ? nullptr : entry;
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  static const auto real_readdir64 = real<struct dirent64* (*)(DIR*)>("readdir64");
  struct dirent64* entry = real_readdir64(dir);
  return breaks_off(dir, entry != nullptr ? entry->d_name : nullptr) ? nullptr : entry;
}

extern "C" int closedir(DIR* dir) {
  static const auto real_closedir = real<int (*)(DIR*)>("closedir");
  {
    // A stream address may come back for another directory.
    const std::lock_guard<std::mutex> hold(lock);
    if (dir == target) target = nullptr;
  }
  return real_closedir(dir);
}

// The patch entry starts without the shim: its launcher execs the shell. Under qemu-user it is a host
// program, which could not load it.
extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  static const auto real_execve = real<int (*)(const char*, char* const[], char* const[])>("execve");
  // Only the shell: a checker the tool runs under (valgrind's launcher execs its tool) keeps it.
  if (strcmp(path, "/bin/sh") != 0) return real_execve(path, argv, envp);
  std::vector<char*> env;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "LISTING_SHIM_", 13) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  return real_execve(path, argv, env.data());
}
