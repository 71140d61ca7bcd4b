#pragma once

// Temporary files created exclusively beside the file they will replace, removed again on every failure
// path and, with a plain unlink from a signal handler, when SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGXFSZ
// ends the process while one exists. One temporary file exists at a time.

#include <string>

#include "crypto/handles.h"

struct TempFile {
  std::string path;  // empty when no temporary file is held
  UniqueFd fd;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // discards a temporary file that was not committed
};

// Creates an empty file, mode 0600, in the directory of `target` (which must not be a symbolic link)
// and registers it for removal on a terminating signal. On failure prints
// "Open file fail %s (%d:%s)\n" with `shown_path` (the file being replaced, as the caller names it) on
// standard output and returns -1.
int create_temp_beside(const std::string& target, const char* shown_path, TempFile& temp);

// Renames the temporary file over `target` and forgets it. The descriptor must already be closed.
// On failure prints "rename fail %s (%d:%s)\n" with `shown_path`, removes the temporary file and
// returns -1.
int commit_temp(TempFile& temp, const std::string& target, const char* shown_path);

// Closes and removes the temporary file and forgets it; keeps errno. Does nothing when none exists.
void discard_temp(TempFile& temp);
