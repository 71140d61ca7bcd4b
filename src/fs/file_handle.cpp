// SPDX-License-Identifier: MIT
#include "fs/file_handle.h"

#include <fcntl.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// statfs(2) f_type values.
constexpr unsigned long ext_magic = 0xEF53;  // ext2, ext3 and ext4
constexpr unsigned long xfs_magic = 0x58465342;
constexpr unsigned long btrfs_magic = 0x9123683E;
constexpr unsigned long f2fs_magic = 0xF2F52010;
constexpr unsigned long tmpfs_magic = 0x01021994;

}  // namespace

// A failing fstatfs gives false just as an unlisted file system does, so the caller needs no
// separate error path.
bool persistent_handles(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  // f_type is a signed word on common platforms. Where it has 32 bits, the Btrfs value would be
  // negative, and the cast makes it compare equal to its constant.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case ext_magic:
    case xfs_magic:
    case btrfs_magic:
    case f2fs_magic:
    case tmpfs_magic:
      return true;
    default:
      return false;
  }
}

bool file_handle_of(int fd, FileHandle& handle, int* err) {
  // struct file_handle ends in an array without a size of its own, so the buffer adds
  // MAX_HANDLE_SZ bytes for it and takes the alignment of the header.
  alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* head = reinterpret_cast<struct file_handle*>(room);
  // The kernel reads this as the room available and overwrites it with the length used.
  head->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(fd, "", head, &mount_id, AT_EMPTY_PATH) != 0) {
    *err = errno;
    return false;
  }
  // This must come before the copy, which would otherwise run past the 27 bytes; a length of 0
  // would read as no handle.
  if (head->handle_bytes == 0 || head->handle_bytes > FileHandle::max_bytes) {
    *err = EOVERFLOW;
    return false;
  }
  handle = FileHandle{};
  handle.type = static_cast<unsigned>(head->handle_type);
  handle.length = static_cast<unsigned char>(head->handle_bytes);
  std::memcpy(handle.bytes, head->f_handle, head->handle_bytes);
  return true;
}

std::string FileHandle::text() const {
  // Type 1 with bytes 0a ff gives "1.0aff".
  if (empty()) return std::string();
  char word[16];
  std::snprintf(word, sizeof word, "%x.", type);
  std::string out = word;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
