// SPDX-License-Identifier: MIT
// A test-only LD_PRELOAD library that acts out a race at exactly the moment the tools are exposed to
// it: right after the listing of a directory was read, before any of its entries is handled (the
// listing's closedir), or right before the mode of a directory is set (fchmod, or chmod on a path). It is never linked into
// or installed with the tools; only the black-box tests preload it. Settings, from the environment:
//   RACE_SHIM_LISTED=<suffix>       act after a listing of a directory whose path ends with <suffix>
//   RACE_SHIM_FCHMOD_DIR=<suffix>   act before fchmod or chmod on a directory whose path ends with <suffix>
//   RACE_SHIM_NTH=<n>               on the n-th such moment (default 1); once per process
//   RACE_SHIM_RUN=<command>         what to do then, run with /bin/sh -c (without the shim)
//   RACE_SHIM_MARK=<file>           created once the command has run, so a test knows the race happened
//   RACE_SHIM_NO_OPENAT2=1          openat2 answers ENOSYS, as kernels before 5.6 and qemu-user do
//   RACE_SHIM_NO_EXCHANGE=1         renameat2 refuses RENAME_EXCHANGE (EINVAL), as some file systems do
//   RACE_SHIM_EXCHANGE_ERRNO=<n>    the first RENAME_EXCHANGE fails with errno n (5: an I/O error), once,
//                                   as a passing fault of the file system; RACE_SHIM_MARK says it did
//   RACE_SHIM_READ_ERRNO=<n>        the first read of a file whose path ends with RACE_SHIM_READ_FILE
//                                   fails with errno n, once per process (a bad sector met by a read);
//                                   RACE_SHIM_MARK says it did

// The shim defines read(2), which the C library's fortified headers define inline when optimising:
// clang takes that as a redefinition. Nothing here needs the checks.
#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shim_paths.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {

bool acted = false;
int seen = 0;

void maybe_act(const char* setting, const std::string& path) {
  const char* suffix = getenv(setting);
  if (acted || suffix == nullptr || path.empty() || !ends_with(path, suffix)) return;
  const char* nth = getenv("RACE_SHIM_NTH");
  if (++seen < (nth != nullptr ? atoi(nth) : 1)) return;
  acted = true;
  const int saved_errno = errno;
  unsetenv("LD_PRELOAD");  // the command runs without the shim
  if (const char* command = getenv("RACE_SHIM_RUN")) {
    if (system(command) != 0) fprintf(stderr, "race shim: '%s' failed\n", command);
  }
  if (const char* mark = getenv("RACE_SHIM_MARK")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  errno = saved_errno;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int closedir(DIR* dir) {
  static const auto real_closedir = real<int (*)(DIR*)>("closedir");
  const std::string path = getenv("RACE_SHIM_LISTED") != nullptr ? path_of(dirfd(dir)) : std::string();
  const int result = real_closedir(dir);
  maybe_act("RACE_SHIM_LISTED", path);
  return result;
}

extern "C" int fchmod(int fd, mode_t mode) {
  static const auto real_fchmod = real<int (*)(int, mode_t)>("fchmod");
  struct stat st {};
  if (getenv("RACE_SHIM_FCHMOD_DIR") != nullptr && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    maybe_act("RACE_SHIM_FCHMOD_DIR", path_of(fd));
  }
  return real_fchmod(fd, mode);
}

extern "C" int chmod(const char* path, mode_t mode) {
  static const auto real_chmod = real<int (*)(const char*, mode_t)>("chmod");
  struct stat st {};
  if (getenv("RACE_SHIM_FCHMOD_DIR") != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    maybe_act("RACE_SHIM_FCHMOD_DIR", path);
  }
  return real_chmod(path, mode);
}

// The patch entry starts without the shim: its launcher execs the shell. Under qemu-user it is a host
// program, which could not load it.
extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  static const auto real_execve = real<int (*)(const char*, char* const[], char* const[])>("execve");
  // Only the shell: a checker the tool runs under (valgrind's launcher execs its tool) keeps it.
  if (strcmp(path, "/bin/sh") != 0) return real_execve(path, argv, envp);
  std::vector<char*> env;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  return real_execve(path, argv, env.data());
}

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("RACE_SHIM_NO_EXCHANGE") != nullptr) {
    if (const char* mark = getenv("RACE_SHIM_MARK")) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    errno = EINVAL;
    return -1;
  }
  static bool failed_once = false;
  const char* code = getenv("RACE_SHIM_EXCHANGE_ERRNO");
  if ((flags & RENAME_EXCHANGE) != 0 && code != nullptr && !failed_once) {
    failed_once = true;
    if (const char* mark = getenv("RACE_SHIM_MARK")) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    errno = atoi(code);
    return -1;
  }
  return real_renameat2(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  static const auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  static std::atomic<bool> failed_once{false};
  const char* code = getenv("RACE_SHIM_READ_ERRNO");
  const char* file = getenv("RACE_SHIM_READ_FILE");
  if (code != nullptr && file != nullptr && fd > 2 && !failed_once.load() && ends_with(path_of(fd), file) &&
      !failed_once.exchange(true)) {
    if (const char* mark = getenv("RACE_SHIM_MARK")) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    errno = atoi(code);
    return -1;
  }
  return real_read(fd, buffer, length);
}

extern "C" long syscall(long number, ...) {
  static const auto real_syscall = real<long (*)(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2 && getenv("RACE_SHIM_NO_OPENAT2") != nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
