#pragma once

// A temporary file created exclusively in the directory of the file it will replace, and renamed over
// that file within the same directory descriptor: it can never land anywhere else. It is removed again
// on every failure path and, with a plain unlinkat from a signal handler, when SIGINT, SIGTERM, SIGHUP,
// SIGQUIT or SIGXFSZ (those not ignored when the first one is made) end the process while it exists.
// One temporary file exists at a time.

#include <string>

#include "fs/unique_fd.h"

// Name prefix of every temporary file: ".patch_tmp." and six random characters.
constexpr char temp_name_prefix[] = ".patch_tmp.";

struct TempFile {
  int dir_fd = -1;   // the directory it is in (not owned: the caller keeps it open until it is gone)
  std::string name;  // empty when no temporary file is held
  UniqueFd fd;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // discards a temporary file that was not committed
};

// Creates an empty file, mode 0600, with a random name in the open directory `dir_fd` (openat with
// O_CREAT | O_EXCL | O_NOFOLLOW) and registers it for removal on a terminating signal. On failure
// prints "Open file fail %s (%d:%s)\n" with `shown_path` (the file being replaced, as the caller names
// it) on standard output and returns -1.
int create_temp_in(int dir_fd, const char* shown_path, TempFile& temp);

// Renames the temporary file over `target` in the same directory and forgets it. The descriptor must
// already be closed. On failure prints "rename fail %s (%d:%s)\n" with `shown_path`, removes the
// temporary file and returns -1.
int commit_temp(TempFile& temp, const std::string& target, const char* shown_path);

// Closes and removes the temporary file and forgets it; keeps errno. Does nothing when none exists.
void discard_temp(TempFile& temp);

// Fills `out` with `count` characters from [A-Za-z0-9], from the kernel's random source where it has
// one. For the names of temporary files and directories.
void random_name_chars(char* out, size_t count);
