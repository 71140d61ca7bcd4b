// SPDX-License-Identifier: MIT
#pragma once

// A temporary file created exclusively in the directory of the file it will replace, and put in place
// within that same directory: it can never land anywhere else.
//
// Calling sequence:
//   TempFile temp;
//   if (!temp.create(dir_fd, &err)) ...;       // keeps its own duplicate of dir_fd
//   ... write to temp.fd() ...
//   if (!temp.close(&err)) ...;                // a close that fails is a failed write
//   if (!temp.commit("target", &err)) ...;     // exchanged into the place of "target"
// A temporary file that was not committed is removed by discard() or the destructor, and, while it
// exists, by a terminating signal (common/signals.h): the handler unlinks every temporary file of the
// process with a plain unlinkat. Once such a signal is taken no thread creates another one, so none is
// left behind at any number of threads. Up to max_temp_files may exist at once, over all threads.
//
// Error handling: every call that can fail returns false and puts the errno in `err`; nothing is printed.
// The temporary file is gone after a failed create or commit.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs/unique_fd.h"

class WorkerPool;

// Name prefix of every temporary file: ".patch_tmp." and six random characters.
constexpr char temp_name_prefix[] = ".patch_tmp.";

// Temporary files that may exist at once, over all threads.
constexpr int max_temp_files = 64;

class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { discard(); }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file, mode 0600, with a random name in the open directory `dir_fd` (O_CREAT |
  // O_EXCL | O_NOFOLLOW). EMFILE when max_temp_files exist; ECANCELED once a terminating signal was taken.
  bool create(int dir_fd, int* err);

  // The open file (until close), its directory and its name (empty once committed or discarded).
  int fd() const { return fd_.get(); }
  int dir_fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  bool exists() const { return !name_.empty(); }

  // Closes the file and reports the result of the close.
  bool close(int* err);

  // Puts the file (already closed) in place of `target` in the same directory and forgets it. The path
  // holds the whole old file or the whole new one at every instant: the two are exchanged
  // (renameat2 RENAME_EXCHANGE) and the old one, now under the temporary name, is removed; where the
  // file system or kernel cannot exchange (EINVAL, ENOSYS), or `target` is gone, the temporary file is
  // renamed over it. A directory at `target` is never replaced (EISDIR).
  //
  // The exchange keeps ext4 (default options) from writing the new file's data out at the rename, as
  // it does for a file renamed over an existing one (its replace-via-rename heuristic).
  bool commit(const std::string& target, int* err);

  // Removes the file, if any, and forgets it; keeps errno.
  void discard();

 private:
  void release();
  UniqueFd dir_;
  std::string name_;
  UniqueFd fd_;
  int slot_ = -1;
};

// A directory that holds temporary files for a whole tree until they are put in place (the installer's
// staging area beside a package's patch tree): each plaintext waits there, under a name of its own,
// until every file of the tree has been decrypted and made durable, and is then exchanged with the file
// it replaces, in another directory of the same file system. Everything in it is this process's: on a
// terminating signal the handler empties and removes it (it holds no links and no directories).
//
// Calling sequence: open() (taking over and emptying one an earlier run left), create() a file per
// plaintext, flush() once, put_in_place() each, close() or the destructor to remove the directory and
// what is left in it. At most one staging directory exists per process.
class StagingDir {
 public:
  StagingDir() = default;
  ~StagingDir() { close(); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  // Creates the directory `name` in `parent_fd` (mode 0700), or empties the one there; anything else at
  // the name (a file, a link) is removed first, not followed.
  bool open(int parent_fd, const char* name, int* err);
  bool is_open() const { return dir_.get() >= 0; }
  int fd() const { return dir_.get(); }

  // A new empty file, mode 0600, under a new name. ECANCELED once a terminating signal was taken.
  bool create(std::string& name, UniqueFd& fd, int* err);

  // Puts the staged file `name` in place of `target` in the open directory `dir_fd` as TempFile::commit
  // does (exchange; rename where the target is gone or the file system cannot exchange; never over a
  // directory: EISDIR). EXDEV when `dir_fd` is on another file system. The old file stays under `name`
  // until remove_exchanged (or close) removes it.
  bool put_in_place(const std::string& name, int dir_fd, const std::string& target, int* err);
  // Whether put_in_place renames over the target instead of exchanging: on an overlay, where an
  // exchange with a file of the lower layer first copies that whole file up into the upper layer (and
  // flushes it), only for it to be removed; a rename over it copies nothing.
  void rename_over(bool rename) { rename_over_ = rename; }

  // Removes one staged file.
  void remove(const std::string& name);
  // Removes the files put_in_place exchanged out (the targets' old files, left under the staged names)
  // as fs/tree_removal.h's remove_names does, on the workers of `pool` (null: here): one batch's at once.
  void remove_exchanged(WorkerPool* pool);

  // Makes everything written to the file system that holds it durable (syncfs): one flush for a batch.
  bool flush(int* err);

  // Empties and removes the directory.
  void close();

 private:
  // Closes the descriptors and takes the directory off the handler's hands.
  void forget();
  UniqueFd parent_;
  std::string name_;
  UniqueFd dir_;
  bool rename_over_ = false;
  std::vector<std::string> exchanged_;  // the names that hold an old file put_in_place exchanged out
};

// Exchanges (or renames) `from` in `from_dir` into `target` in `to_dir` and removes what was there
// before, as TempFile::commit describes it; without `exchange`, renames it over `target` (atomic as well,
// and never over a directory). Without `remove_old`, an old file exchanged out stays under `from`.
bool exchange_into_place(int from_dir, const char* from, int to_dir, const std::string& target, int* err,
                         bool exchange = true, bool remove_old = true);

// Whether `st` is a directory of this user's that nobody else may enter (mode 0700 or less).
bool is_private_dir(const struct stat& st);

// Opens the directory `name` of `parent_fd` as this user's own: one of this user's that nobody else may
// enter (mode 0700 or less) is taken as it is; anything else at the name (a file, a link, another's
// directory, one others may enter) is removed first, not followed, and the directory made anew (mode
// 0700). The directory opened is checked again, so one swapped in meanwhile is never taken.
bool open_private_dir(int parent_fd, const char* name, UniqueFd& dir, int* err);

// For the tests: for its lifetime, commits rename instead of exchanging, as where the exchange is
// refused.
class ScopedRenameCommit {
 public:
  ScopedRenameCommit();
  ~ScopedRenameCommit();
  ScopedRenameCommit(const ScopedRenameCommit&) = delete;
  ScopedRenameCommit& operator=(const ScopedRenameCommit&) = delete;
};

// Fills `out` with `count` characters from [A-Za-z0-9], from the kernel's random source where it has
// one. For the names of temporary files and directories.
void random_name_chars(char* out, size_t count);
