// SPDX-License-Identifier: MIT
#pragma once

// The one path resolver of both tools: a path is looked up from a directory descriptor one component at
// a time, links followed as the kernel follows them (at most 40), and policies are flags on the lookup,
// as systemd's chase() has them:
//
//   resolve_below_root  the root is the top: nothing above it is ever reached, whatever is swapped for
//                    a link while the lookup runs. ".." at the root is `outside`; an absolute link text
//                    leads into the tree only where it names a place below the root's own path. Where
//                    the kernel has openat2 (Linux 5.6), the directories are looked up with its
//                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; elsewhere (older kernels, qemu-user) each
//                    step is opened relative to the one before with O_NOFOLLOW, ".." checked on the way up
//                    (device and inode must be those of the directory it came down from).
//   resolve_trusted  for a lookup that someone else repeats later (the shell that runs the patch entry):
//                    every step must be out of reach of users other than root and this process's own. The
//                    start directory and each directory above it, and each directory the lookup passes,
//                    owned by such a user and not writable by other users (others, or a group other
//                    than root's), unless sticky (like /tmp: only an entry's owner may rename or remove it
//                    there); an entry taken from a directory others may write must be owned by such a
//                    user; the target too, and not writable by other users; a name missing from a directory others may add to is
//                    not "missing" but `untrusted`. Without resolve_below_root, ".." at "/" stays there and
//                    an absolute link text starts again from the root, as the kernel does.
//   resolve_no_links  no link is followed on the way or at the end: one found is `loop` (ELOOP), as
//                    O_NOFOLLOW has it. For a path that was found without links and must still be.

#include <sys/stat.h>

#include <string>

#include "fs/file_id.h"
#include "fs/unique_fd.h"

enum class Beneath {
  inside,     // found (below the root, with resolve_below_root)
  outside,    // ".." climbs above the root (resolve_below_root)
  absolute,   // an absolute link text that does not lead below the root (resolve_below_root)
  missing,    // the target, or a directory on the way, does not exist (err: ENOENT or ENOTDIR)
  loop,       // too many links on the way (err: ELOOP)
  error,      // a lookup failed otherwise (err holds errno)
  untrusted,  // a step another user could change (resolve_trusted)
};

enum ResolveFlags : unsigned {
  resolve_below_root = 1u << 0,
  resolve_trusted = 1u << 1,
  resolve_no_links = 1u << 2,
};

struct BeneathRoot {
  int fd = -1;           // the root directory; not owned, must stay open
  FileId id;             // its identity
  std::string abs_path;  // where the kernel says it is (/proc/self/fd): an absolute link text below it
                         // is taken relative to the root; "" takes every absolute text as `absolute`
};

// Fills `root` for the open directory `fd`; with `absolute_links`, also its absolute path (left empty
// when /proc is not there). Returns false with the errno in `err` when `fd` cannot be examined.
bool make_beneath_root(int fd, bool absolute_links, BeneathRoot& root, int* err = nullptr);

// Where a lookup ended.
struct BeneathTarget {
  Beneath verdict = Beneath::missing;
  int err = 0;       // why, for anything but `inside`
  UniqueFd dir;      // the directory holding the target; the target itself when it is a directory
  std::string name;  // the target's name in `dir`; "." when `dir` is the target
  struct stat st {};  // the target's status (never a link)
  bool found() const { return verdict == Beneath::inside; }
};

// Where `path` finally leads, every link followed, the last component's too: for a directory, the
// directory itself (opened for reading); for anything else, the directory holding it and its name there,
// so that it can be opened with O_NOFOLLOW, or replaced, relative to that directory. The lookup starts
// at `start_fd` (-1: the root) for a relative path, at the root for an absolute one. On anything but
// `inside`, `dir` is empty and `err` says why.
BeneathTarget resolve_path(const BeneathRoot& root, const std::string& path, unsigned flags, int start_fd = -1);

// resolve_path with resolve_below_root: `rel` below the root ("" is the root itself).
inline BeneathTarget resolve_beneath(const BeneathRoot& root, const std::string& rel) {
  return resolve_path(root, rel, resolve_below_root);
}

// The owner rule of resolve_trusted (fs/owner_rule.h), for one file's status: owned by root or this
// process's user,
bool trusted_owner(const struct stat& st);
// and writable by no other user: not by others, nor by its group unless that is root's (gid 0).
bool others_may_write(const struct stat& st);
// A directory on the way: owned so, and writable by no other user unless sticky (as /tmp: only an
// entry's owner may rename or remove it there).
bool dir_out_of_others_reach(const struct stat& st);

// For the tests: for its lifetime, resolve with the component walk even where the kernel has openat2.
class ScopedBeneathFallback {
 public:
  ScopedBeneathFallback();
  ~ScopedBeneathFallback();
  ScopedBeneathFallback(const ScopedBeneathFallback&) = delete;
  ScopedBeneathFallback& operator=(const ScopedBeneathFallback&) = delete;
};

// Whether the last lookup that could use openat2 did (false after the kernel answered ENOSYS).
bool beneath_uses_openat2();
