// SPDX-License-Identifier: MIT
#pragma once

// Recursive removal through descriptors, shared by the installer (its package) and the packer (a
// replaced destination, a temporary tree): every entry is removed with unlinkat relative to the
// directory holding it, no link is ever followed (a link is removed as a link), and the walk holds a
// bounded number of descriptors at any depth (fs/tree_walk.h). Entries already gone are not an error.
// Goes on past failures, keeping the first in a RemovalReport; prints nothing.

#include <string>
#include <vector>

#include "fs/file_id.h"

class WorkerPool;

struct RemovalReport {
  bool failed = false;
  std::string path;  // the first entry that could not be removed
  int err = 0;       // and why
  void report(const std::string& shown_path, int code);  // keeps the first failure
};

// Removes the entry `name` of the open directory `parent_fd` (`flags` as for unlinkat: AT_REMOVEDIR for
// a directory already emptied), but only while it is still the file `expected`: one swapped in for it
// meanwhile (a link, another directory) is left alone and reported as ESTALE. An entry already gone is
// not an error; any other failure goes to `report` under `shown_path`.
void remove_name_if_unchanged(int parent_fd, const std::string& name, const FileId& expected, int flags,
                              const std::string& shown_path, RemovalReport& report);

// Unlinks the `names` of the open directory `dir_fd` (shown as `shown_path`; none a directory), spread
// over the workers of `pool` beside this thread (null: one after another here), and returns once all are
// done: freeing a file's inode and blocks is most of what a removal costs, and goes on beside another's.
// A name already gone is not an error; of the others that fail, the first in the names' order goes to
// `report`. Never called from a worker of `pool`.
void remove_names(int dir_fd, const std::vector<std::string>& names, const std::string& shown_path, WorkerPool* pool,
                  RemovalReport& report);

// Removes everything below the open directory `dir_fd` (shown as `shown_path`); the directory itself
// stays. With `last`, the entry of that name in the directory itself goes last, after all the others,
// and only when they all went (a record of what is left to do). The files of each directory go as
// remove_names removes them (on the workers of `pool`, if any), each directory once they have all gone.
void empty_directory(int dir_fd, const std::string& shown_path, RemovalReport& report, const char* last = nullptr,
                     WorkerPool* pool = nullptr);

// Removes the entry `name` of the open directory `parent_fd` and, for a directory, everything below
// it: a directory that cannot be removed itself (its parent is not writable) is still emptied. With
// `expected`, a directory is entered and removed only while it is still that file (device and inode),
// so that a directory swapped in meanwhile is left alone. Returns true when all is gone.
bool remove_entry_tree(int parent_fd, const std::string& name, const std::string& shown_path, RemovalReport& report,
                       const FileId* expected = nullptr);
