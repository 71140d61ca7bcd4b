#pragma once

// A temporary file created exclusively in the directory of the file it will replace, and put in place
// within the same directory descriptor: it can never land anywhere else. It is removed again on every
// failure path and, with a plain unlinkat from a signal handler, when SIGINT, SIGTERM, SIGHUP, SIGQUIT
// or SIGXFSZ (those not ignored when the first one is made) end the process while it exists. Several
// threads may each hold temporary files at once (up to max_temp_files in all).

#include <string>

#include "fs/unique_fd.h"

class Messages;

// Name prefix of every temporary file: ".patch_tmp." and six random characters.
constexpr char temp_name_prefix[] = ".patch_tmp.";

// Temporary files that may exist at once, over all threads.
constexpr int max_temp_files = 64;

struct TempFile {
  int dir_fd = -1;   // the directory it is in (not owned: the caller keeps it open until it is gone)
  std::string name;  // empty when no temporary file is held
  UniqueFd fd;
  int slot = -1;     // its place in the table the signal handler reads

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // discards a temporary file that was not committed
};

// Creates an empty file, mode 0600, with a random name in the open directory `dir_fd` (openat with
// O_CREAT | O_EXCL | O_NOFOLLOW) and registers it for removal on a terminating signal. On failure puts
// "Open file fail %s (%d:%s)\n" with `shown_path` (the file being replaced, as the caller names it)
// into `messages` (standard output) and returns -1.
int create_temp_in(int dir_fd, const char* shown_path, TempFile& temp, Messages& messages);

// Puts the temporary file in place of `target` in the same directory and forgets it. The descriptor
// must already be closed. The path holds the whole old file or the whole new one at every instant: the
// two are exchanged (renameat2 RENAME_EXCHANGE) and the old one, now under the temporary name, is
// removed; where the file system or kernel cannot exchange (EINVAL, ENOSYS), or `target` is gone, the
// temporary file is renamed over it. On failure puts "rename fail %s (%d:%s)\n" with `shown_path` into
// `messages`, removes the temporary file and returns -1.
//
// The exchange keeps ext4 (default options) from writing the new file's data out at the rename, as it
// does for a file renamed over an existing one (its replace-via-rename heuristic). No fsync is wanted
// either: a package is transient and deleted at the end of the run; after a crash it is installed
// again from a fresh copy, never from what the interrupted run left.
int commit_temp(TempFile& temp, const std::string& target, const char* shown_path, Messages& messages);

// Closes and removes the temporary file and forgets it; keeps errno. Does nothing when none exists.
void discard_temp(TempFile& temp);

// For the tests: commit with a plain rename, as where the exchange is refused.
void force_rename_commit(bool on);

// Fills `out` with `count` characters from [A-Za-z0-9], from the kernel's random source where it has
// one. For the names of temporary files and directories.
void random_name_chars(char* out, size_t count);
