// SPDX-License-Identifier: MIT
#pragma once

// A file's lasting identity: the handle the kernel gives NFS for it (name_to_handle_at). On the file
// systems that persistent_handles accepts, a handle names one inode for as long as the file system
// lives: it survives a remount and a power cut, and a new inode at a freed inode number gets another
// one (the handle holds the inode's generation). A run that records the handle and the size of a file
// it wrote can tell that file, later, from any other at the same name without reading it.
//
// Accepted: ext2/3/4, XFS, Btrfs, F2FS and tmpfs (whose files do not outlive a boot, and whose handles
// hold a generation too). Not accepted, where a handle may change with a remount or names no inode
// of its own: vfat and exFAT (handles from the directory entry's place), overlays (handles only with
// nfs_export, and of the layers), UBIFS and JFFS2 (none), network and FUSE file systems. There the
// caller holds a file's content instead (its SHA-256).

#include <string>

// A handle held in 32 bytes, as many as a SHA-256 digest: every accepted file system's handles are
// shorter than max_bytes (ext4, F2FS 8 bytes; tmpfs 12; XFS up to 12; Btrfs 20).
struct FileHandle {
  static constexpr unsigned max_bytes = 27;
  unsigned type = 0;
  unsigned char length = 0;  // 0: no handle
  unsigned char bytes[max_bytes] = {};

  bool empty() const { return length == 0; }
  // "<type>.<bytes in hex>", lower case; "" for none.
  std::string text() const;
};
static_assert(sizeof(FileHandle) == 32, "a handle takes the room of a digest");

// Whether the file system of the open file `fd` is one whose handles last (above).
bool persistent_handles(int fd);

// The handle of the open file `fd`. Returns false with the errno in `err` where the file system gives
// none, or EOVERFLOW where it is longer than FileHandle holds.
bool file_handle_of(int fd, FileHandle& handle, int* err);
