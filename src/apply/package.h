// SPDX-License-Identifier: MIT
#pragma once

// The package directory, held by descriptors from the start of the run to its removal: the path the
// caller gave is resolved once, here; everything after works relative to what was opened.

#include <sys/stat.h>

#include <string>

#include "fs/tree_removal.h"
#include "fs/unique_fd.h"

class WorkerPool;

struct Package {
  std::string path;          // as given, for messages and for the shell
  UniqueFd parent;           // the directory holding it (the path's directory part), searched only
  std::string name;          // its last component, trailing slashes ignored
  UniqueFd dir;              // the package directory itself: a link's target when `path` is a link
  struct stat entry_st {};   // parent/name as found, not followed: the directory, or the link
  bool is_link = false;
  bool protected_name = false;  // ends in "." or "..", or is "/" (never removed, like rm)
};

// Opens the package at `path` (following a link there: the caller chose the path). The directories on
// the way are only searched (O_PATH): a package below a directory this user may search but not read
// is opened too. Returns false with the errno in `err` when it is not there or not a directory; prints
// nothing.
bool open_package(const char* path, Package& pkg, int* err);

// Whether the opened package holds an entry "patch_data" at all, of any kind (a link or a file too). A
// path that could not be opened, or a directory without one, is not a package (the errno of looking for
// patch_data in `err`); the journal may still say an install there is to be finished.
bool is_package(const Package& pkg, int* err);

// Whether the package's name still names the package that was opened: the patch entry may have moved
// it away, or renamed it, to keep what it installed.
bool package_in_place(const Package& pkg);

// Removes the package without following links: a package path that is a link removes the link only
// (also when written with a trailing slash); a directory is emptied through its descriptor and its name
// removed while it still names that directory. Entries already gone are not an error. Goes on past
// failures; the report holds the first entry it could not remove. Like rm, refuses (EINVAL) a path
// ending in "." or ".." or leading to "/". A package that could not be opened is left alone, and so
// is one whose name no longer names it (package_in_place). With `pool`, each directory's files go on
// its workers (fs/tree_removal.h). Prints nothing.
RemovalReport remove_package(Package& pkg, WorkerPool* pool = nullptr);
