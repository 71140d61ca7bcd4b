// SPDX-License-Identifier: MIT
#include "decrypt/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Kept spare on the file system: the record, the chunk files of a decryption in place, and what the
// file system itself needs.
constexpr unsigned long long spare_bytes = 4ULL << 20;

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
  room_ = free_ > spare_bytes ? free_ - spare_bytes : 0;
  return true;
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

bool Staging::take_room(off_t size) {
  // A plaintext is at most as large as its ciphertext; a block more for the file system's rounding.
  const unsigned long long needed = static_cast<unsigned long long>(size) + 4096;
  if (needed > room_) return false;
  room_ -= needed;
  return true;
}
