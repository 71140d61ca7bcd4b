// SPDX-License-Identifier: MIT
// A test-only LD_PRELOAD library that kills the process (SIGKILL, as a watchdog or a power cut would
// end it) right before the k-th call of one kind, so that a test can interrupt a run at every step that
// changes what is on disk. It is never linked into or installed with the tools; only the black-box tests
// preload it. Settings, from the environment:
//   CRASH_SHIM_KIND=<kind>   write    write or pwrite to a file (not to descriptors 0 to 2)
//                            record   write to the install's journal (<state dir>/*.journal)
//                            exchange renameat2 or renameat
//                            unlink   unlinkat or unlink
//                            flush    fsync, fdatasync, syncfs or sync
//                            spawn    send: the command to the patch entry's launcher
//                            mkdir    mkdirat or mkdir: right after it, the directory made
//   CRASH_SHIM_AT=<k>        the call to die at (1 for the first); 0 or unset: never, only count
//   CRASH_SHIM_SIGNAL=<n>    the signal sent to the process instead of SIGKILL (SIGTERM: as a
//                            service manager stops it; the tool's own handler runs)
//   CRASH_SHIM_COUNT=<file>  where the number of calls of the kind is written when the process exits
//   CRASH_SHIM_SEND_BYTES=<n>  at the send it dies at, the first n bytes go first: the installer dies
//                            in the middle of handing the command over
//   CRASH_SHIM_NO_FLUSH=1    every flush returns at once without flushing: for benchmarks of what
//                            durability costs, never for a test of it

// The plain and the 64-bit entry points are both defined here, each with its own offset type.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "shim_paths.h"

namespace {

std::atomic<long> calls{0};

const char* kind() {
  const char* value = getenv("CRASH_SHIM_KIND");
  return value != nullptr ? value : "";
}

// Counts a call of `what`: whether it is the one to die at.
bool counted_to_death(const char* what) {
  if (strcmp(kind(), what) != 0) return false;
  const long n = ++calls;
  const char* at = getenv("CRASH_SHIM_AT");
  return at != nullptr && atol(at) == n;
}

// ThreadSanitizer's runtime takes a signal sent to the process by another thread and delivers it to
// the tool's handler at the receiving thread's next intercepted call; now and then it never does, and
// the run goes on to its end (a program of a few lines shows it: about 1 in 1,500 runs under load,
// never without the sanitizer). Under it, the signal is sent again at every later call the shim sees,
// until the process has ended; the handler takes a second one as nothing (common/signals.h).
bool under_thread_sanitizer() {
  static const bool loaded = dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
  return loaded;
}

std::atomic<int> signal_sent{0};

// The signal to end the process with. Sent to the process: a thread that blocks it (a worker) goes on,
// and the thread that takes it, the one making the call where it can, runs the tool's handler.
void die() {
  const char* value = getenv("CRASH_SHIM_SIGNAL");
  const int sig = value != nullptr ? atoi(value) : SIGKILL;
  if (sig != SIGKILL && under_thread_sanitizer()) signal_sent.store(sig);
  kill(getpid(), sig);
}

// Counts a call of `what`; dies when it is the one asked for.
void step(const char* what) {
  if (const int sig = signal_sent.load(); sig != 0) kill(getpid(), sig);
  if (counted_to_death(what)) die();
}

bool is_record(int fd) { return ends_with(path_of(fd), ".journal"); }

void count_write(int fd) {
  if (fd <= 2) return;
  step("write");
  if (strcmp(kind(), "record") == 0 && is_record(fd)) step("record");
}

bool no_flush() { return getenv("CRASH_SHIM_NO_FLUSH") != nullptr; }

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct CountAtExit {
  ~CountAtExit() {
    const char* file = getenv("CRASH_SHIM_COUNT");
    if (file == nullptr) return;
    FILE* out = fopen(file, "w");
    if (out == nullptr) return;
    fprintf(out, "%ld\n", calls.load());
    fclose(out);
  }
} count_at_exit;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
  static const auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  count_write(fd);
  return real_write(fd, data, length);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  static const auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  count_write(fd);
  return real_pwrite(fd, data, length, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset) {
  static const auto real_pwrite64 = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  count_write(fd);
  return real_pwrite64(fd, data, length, offset);
}

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  step("exchange");
  return real_renameat2(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  static const auto real_renameat = real<int (*)(int, const char*, int, const char*)>("renameat");
  step("exchange");
  return real_renameat(old_dir, old_name, new_dir, new_name);
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  static const auto real_unlinkat = real<int (*)(int, const char*, int)>("unlinkat");
  step("unlink");
  return real_unlinkat(dir, name, flags);
}

extern "C" int unlink(const char* path) {
  static const auto real_unlink = real<int (*)(const char*)>("unlink");
  step("unlink");
  return real_unlink(path);
}

extern "C" int fsync(int fd) {
  static const auto real_fsync = real<int (*)(int)>("fsync");
  step("flush");
  if (no_flush()) return 0;
  return real_fsync(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real_fdatasync = real<int (*)(int)>("fdatasync");
  step("flush");
  if (no_flush()) return 0;
  return real_fdatasync(fd);
}

extern "C" int syncfs(int fd) {
  static const auto real_syncfs = real<int (*)(int)>("syncfs");
  step("flush");
  if (no_flush()) return 0;
  return real_syncfs(fd);
}

extern "C" void sync() {
  static const auto real_sync = real<void (*)()>("sync");
  step("flush");
  if (!no_flush()) real_sync();
}

extern "C" int mkdirat(int dir, const char* name, mode_t mode) {
  static const auto real_mkdirat = real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int result = real_mkdirat(dir, name, mode);
  const int saved_errno = errno;
  step("mkdir");
  errno = saved_errno;
  return result;
}

extern "C" int mkdir(const char* path, mode_t mode) {
  static const auto real_mkdir = real<int (*)(const char*, mode_t)>("mkdir");
  const int result = real_mkdir(path, mode);
  const int saved_errno = errno;
  step("mkdir");
  errno = saved_errno;
  return result;
}

// The patch entry starts when the installer sends its launcher the command: dying there is dying right
// as the entry would start.
extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  static const auto real_send = real<ssize_t (*)(int, const void*, size_t, int)>("send");
  if (const int sig = signal_sent.load(); sig != 0) kill(getpid(), sig);
  if (counted_to_death("spawn")) {
    const char* part = getenv("CRASH_SHIM_SEND_BYTES");
    if (part != nullptr) (void)real_send(fd, data, std::min<size_t>(strtoul(part, nullptr, 10), length), flags);
    die();
  }
  return real_send(fd, data, length, flags);
}

// The patch entry starts without the shim: its launcher execs the shell.
extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  static const auto real_execve = real<int (*)(const char*, char* const[], char* const[])>("execve");
  // Only the shell: a checker the tool runs under (valgrind's launcher execs its tool) keeps it.
  if (strcmp(path, "/bin/sh") != 0) return real_execve(path, argv, envp);
  std::vector<char*> env;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "CRASH_SHIM_", 11) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  return real_execve(path, argv, env.data());
}
