// SPDX-License-Identifier: MIT
#pragma once

// A depth-first walk over a directory tree held by descriptors: every directory is opened from its
// parent's descriptor by name with O_NOFOLLOW (or handed in by the visitor, for a link's target), and
// every entry is examined with fstatat relative to the directory holding it. No operation takes a path
// string, so the tree's depth and the length of its paths do not matter, and swapping a directory for a
// link anywhere never leads the walk outside.
//
// Bounded descriptors at any depth, as rm and fts do it: the walk holds the current directory only and
// climbs back with ".." relative to it, checking that device and inode are those of the directory it
// came from; when they are not (the directory was moved meanwhile), it opens the parent again from the
// nearest directory it still holds, by name, checking every step. A directory entered through a handed-
// in descriptor costs two descriptors while it is walked (its own and its parent's).

#include <sys/stat.h>

#include <string>

#include "fs/file_id.h"
#include "fs/unique_fd.h"

enum class WalkStep {
  next,     // go on with the next entry
  descend,  // walk into this directory (or into the directory handed back in `into`), then go on
  stop,     // end the walk now
};

struct WalkEntry {
  int dir_fd;               // the directory holding the entry; -1 for the walk's root and a lost parent
  const std::string& name;  // its name there ("" for the root)
  const std::string& path;  // for messages: the root's path and the names below it, joined by "/"
  const std::string& rel;   // the same below the root ("" for the root itself)
  const struct stat& st;    // visit: fstatat(dir_fd, name, AT_SYMLINK_NOFOLLOW); enter, leave: fstat of
                            // the directory's own descriptor
  FileId dir_id;            // the identity of the directory holding the entry (visit)
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A listed name the visitor wants left out altogether (its own temporary files): not examined, not
  // visited.
  virtual bool leave_out(const FileId& /*dir_id*/, const std::string& /*name*/) { return false; }
  // Each entry of a directory being walked, in listing order. To walk into it, return descend: a
  // directory entry is opened by name; a descriptor of an open directory put into `into` (a link's
  // target) is walked instead, under the entry's name.
  virtual WalkStep visit(const WalkEntry& entry, UniqueFd& into) = 0;
  // A directory opened and listed, before its entries (the root too).
  virtual void enter(const WalkEntry&, int /*dir_fd*/) {}
  // A directory whose entries have all been visited (the root last). `dir_fd` is the directory itself,
  // -1 when it could not be found again after a concurrent change (cannot_open said so).
  virtual void leave(const WalkEntry&, int /*dir_fd*/) {}
  // What the walk could not do. Every visitor says what each of these means to it: an error the walk
  // met must never pass for an entry that is not there.
  // fstatat failed on an entry (errno `err`; ENOENT when it went away since the listing).
  virtual void cannot_examine(const std::string& path, int err) = 0;
  // A directory that cannot be opened or listed (not even one name read), or that could not be found
  // again after it moved.
  virtual void cannot_open(const std::string& path, int err) = 0;
  // The listing of a directory broke off part-way (errno `err`): the names read before are still
  // visited, the rest are never seen.
  virtual void listing_incomplete(const std::string& path, int err) = 0;
};

struct WalkOptions {
  bool sorted = false;  // names in byte order instead of directory-stream order
};

// Walks the directory open at `root_fd` (not taken over), shown as `root_path`. Each directory's whole
// listing is read before any of its entries is handled, so files created meanwhile beside the entries
// are not visited. Returns true when the root was listed (also when a visitor stopped the walk), false
// when it could not be (cannot_open was called).
bool walk_tree(int root_fd, const std::string& root_path, const WalkOptions& options, TreeVisitor& visitor);
