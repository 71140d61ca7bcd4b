#pragma once

// Resolving a path beneath a tree's root descriptor: links are followed as the kernel follows them,
// with the root as the top, and nothing above the root is ever reached, whatever is swapped for a link
// while it runs. Where the kernel has openat2 (Linux 5.6), the lookup is its RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS; elsewhere (older kernels, qemu-user) a component-by-component walk does it:
// each step opened relative to the one before with O_NOFOLLOW, at most 40 links, ".." refused at the
// root and checked on the way up (device and inode must be those of the directory it came down from).

#include <sys/stat.h>

#include <string>

#include "fs/file_id.h"
#include "fs/unique_fd.h"

enum class Beneath {
  inside,    // found below the root (or the root itself)
  outside,   // ".." climbs above the root
  absolute,  // an absolute link text that does not lead into the root (all of them without abs_path)
  missing,   // the target, or a directory on the way, does not exist (err: ENOENT or ENOTDIR)
  loop,      // too many links on the way (err: ELOOP)
  error,     // a lookup failed otherwise (err holds errno)
};

struct BeneathRoot {
  int fd = -1;           // the tree's root directory; not owned, must stay open
  FileId id;             // its identity
  std::string abs_path;  // where the kernel says it is (/proc/self/fd): an absolute link text below it
                         // is taken relative to the root; "" takes every absolute text as `absolute`
};

// Fills `root` for the open directory `fd`; with `absolute_links`, also its absolute path (left empty
// when /proc is not there). Returns 0, or -1 with errno set.
int make_beneath_root(int fd, bool absolute_links, BeneathRoot& root);

// Opens the directory that `rel` (relative, may hold links and "..") leads to below the root, O_RDONLY |
// O_DIRECTORY. "" is the root itself. On anything but `inside`, `dir` is empty and `err` says why.
Beneath open_dir_beneath(const BeneathRoot& root, const std::string& rel, UniqueFd& dir, int& err);

struct BeneathTarget {
  UniqueFd dir;      // the directory holding the target; the target itself when it is a directory
  std::string name;  // the target's name in `dir`; "." when `dir` is the target
  struct stat st {};  // the target's status (never a link)
};

// Where `rel` finally leads below the root, every link followed, the last component's too: for a
// directory, the directory itself; for anything else, the directory holding it and its name there, so
// that it can be opened with O_NOFOLLOW, or replaced, relative to that directory.
Beneath resolve_beneath(const BeneathRoot& root, const std::string& rel, BeneathTarget& target, int& err);

// For the tests: resolve with the component walk even where the kernel has openat2.
void force_beneath_fallback(bool on);

// Whether the last lookup that could use openat2 did (false after the kernel answered ENOSYS).
bool beneath_uses_openat2();
