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

// Whether the file system of the open file `fd` is one whose handles last (above).
bool persistent_handles(int fd);

// The handle of the open file `fd`, in text ("<type>.<bytes in hex>", lower case). Returns false with
// the errno in `err` where the file system gives none.
bool file_handle_of(int fd, std::string& handle, int* err);
