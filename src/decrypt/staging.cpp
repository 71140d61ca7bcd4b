// SPDX-License-Identifier: MIT
#include "decrypt/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "fs/file_handle.h"

namespace {

// Kept spare on the file system: the record, the chunk files of a decryption in place, and what the
// file system itself needs.
constexpr unsigned long long spare_bytes = 4ULL << 20;
// And inodes: the chunk files, the staging directory's own temporary names.
constexpr unsigned long long spare_inodes = 64;

}  // namespace

bool Staging::open(int package_fd, int* err, const char** what) {
  package_.reset(fcntl(package_fd, F_DUPFD_CLOEXEC, 0));
  *what = staging_dir_name;
  if (!package_) {
    *err = errno;
    return false;
  }
  struct stat st {};
  if (!dir_.open(package_.get(), staging_dir_name, err)) return false;
  if (fstat(dir_.fd(), &st) != 0) {
    *err = errno;
    return false;
  }
  device_ = st.st_dev;
  int ignored = 0;
  mount_known_ = mount_id_at(dir_.fd(), "", &mount_id_, &ignored);
  if (mount_known_) mount_ = mount_facts(mount_id_);
  // On an overlay a plaintext is renamed over its ciphertext: an exchange would copy a ciphertext of the
  // lower layer up first.
  dir_.rename_over(mount_.type == "overlay");
  // A kernel or a sandbox that gives no handles: the plaintexts are hashed.
  FileHandle probe;
  persistent_handles_ = ::persistent_handles(dir_.fd()) && file_handle_of(dir_.fd(), probe, &ignored);
  // A file without room for a copy moves into a new one where the file system frees a ciphertext's
  // blocks as they are done (a hole punched) and the new file can be found again by its handle. Not on
  // an overlay: freeing a lower layer's blocks copies the whole file up first.
  moves_files_ = false;
  if (persistent_handles_ && mount_.type != "overlay") {
    std::string name;
    UniqueFd probe_fd;
    if (dir_.create(name, probe_fd, err)) {
      moves_files_ = fallocate(probe_fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
      probe_fd.reset();
      dir_.remove(name);
    }
  }
  return measure_room(err);
}

bool Staging::measure_room(int* err) {
  struct statvfs fs {};
  if (fstatvfs(dir_.fd(), &fs) != 0) {
    *err = errno;
    return false;
  }
  // Root may fill the blocks kept for it; anyone else stops where the file system says.
  const unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  free_ = blocks * fs.f_frsize;
  block_size_ = fs.f_frsize;
  room_ = free_ > spare_bytes ? free_ - spare_bytes : 0;
  // A staged plaintext is a file of its own until its exchange frees the ciphertext's inode. A file
  // system that counts no inodes (f_files 0: btrfs, some network ones) limits none.
  const unsigned long long inodes = geteuid() == 0 ? fs.f_ffree : fs.f_favail;
  if (fs.f_files == 0) {
    inode_room_ = ~0ULL;
  } else {
    inode_room_ = inodes > spare_inodes ? inodes - spare_inodes : 0;
  }
  return true;
}

std::map<FileKey, StagedFile> Staging::take_committable() {
  std::map<FileKey, StagedFile> taken;
  for (auto staged = staged_.begin(); staged != staged_.end();) {
    const auto next = std::next(staged);
    if (staged->second.committable) taken.insert(staged_.extract(staged));
    staged = next;
  }
  committable_ = 0;
  return taken;
}

std::vector<OtherName>* Staging::other_names_of(const FileKey& first, const FileId& cipher_id) {
  const auto staged = staged_.find(first);
  if (staged != staged_.end() && staged->second.cipher_id == cipher_id) return &staged->second.other_names;
  for (DeferredFile& deferred : deferred_) {
    if (deferred.dir_id == first.first && deferred.name == first.second && deferred.cipher_id == cipher_id) {
      return &deferred.other_names;
    }
  }
  return nullptr;
}

bool Staging::on_staging_mount(int dir_fd, const char* name, const struct stat& st) const {
  unsigned long long id = 0;
  int ignored = 0;
  if (!mount_known_ || !mount_id_at(dir_fd, name, &id, &ignored)) return st.st_dev == device_;
  return id == mount_id_;
}

namespace {

// What a plaintext of `size` bytes takes: at most its ciphertext's size, a block more for the file
// system's rounding (on an overlay in its upper layer: the plaintext is renamed over a ciphertext of the
// lower layer, which copies nothing up).
unsigned long long room_for(off_t size) { return static_cast<unsigned long long>(size) + 4096; }

}  // namespace

unsigned long long Staging::short_of(off_t size) const {
  const unsigned long long needed = room_for(size) + spare_bytes;
  if (needed <= free_) return 0;
  // In whole blocks: what freeing fewer bytes than a block gives back is nothing.
  const unsigned long long block = block_size_ > 0 ? block_size_ : 4096;
  return (needed - free_ + block - 1) / block * block;
}

bool Staging::take_room(off_t size) {
  const unsigned long long needed = room_for(size);
  if (needed > room_ || inode_room_ == 0) return false;
  room_ -= needed;
  --inode_room_;
  return true;
}
