// SPDX-License-Identifier: MIT
#include "fs/temp_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "fs/tree_removal.h"

#include "common/signals.h"

namespace {

constexpr size_t random_chars = 6;
constexpr size_t temp_name_length = sizeof temp_name_prefix - 1 + random_chars;

// What the signal handler removes. A slot is armed (its directory and name complete) before the file is
// created and until it is committed or removed, so that no temporary file exists unregistered; the
// handler may unlink a name that is not there (yet, or any more), which does no harm.
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 taken (being filled), 2 armed
  int dir_fd = -1;
  char name[temp_name_length + 1] = {};
};
Slot slots[max_temp_files];
std::atomic<bool> rename_only{false};

// The gate between creating a file and the handler: a thread counts itself in `creating` before it
// looks at `stopping` and creates; the handler sets `stopping` and then waits for the others' creations
// to end before it unlinks. So every file is either never created or armed and seen by the handler.
std::atomic<bool> stopping{false};
std::atomic<int> creating{0};
thread_local int creating_here = 0;

// The staging directory, for the handler: where its name is, from right before it is made until right
// after it is gone, and its descriptor once open. Between the two (the directory made, not yet open)
// the handler opens it by name.
std::atomic<int> staging_fd{-1};
std::atomic<int> staging_parent_fd{-1};
char staging_name[256] = {};

// Removes every entry of the directory `dir_fd` with the system calls alone (getdents64, unlinkat): safe
// in a signal handler, whatever the number of entries.
void empty_directory_in_handler(int dir_fd) {
  alignas(8) static char buffer[8192];
  for (int pass = 0; pass < 64; ++pass) {
    bool removed = false;
    lseek(dir_fd, 0, SEEK_SET);
    for (;;) {
      const long got = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        struct Dirent64 {
          unsigned long long ino;
          long long off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
        const char* name = buffer + at + offsetof(Dirent64, name);
        at += entry->reclen;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (unlinkat(dir_fd, name, 0) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void remove_all_temps() {
  stopping.store(true);
  // The thread the handler runs on does not resume: its own creation does not count.
  for (int waited = 0; creating.load() - creating_here > 0 && waited < 2000; ++waited) {
    const struct timespec millisecond {0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == 2) unlinkat(slot.dir_fd, slot.name, 0);
  }
  const int parent = staging_parent_fd.load();
  if (parent >= 0) {
    int staged = staging_fd.load();
    const bool opened_here = staged < 0;
    if (opened_here) staged = openat(parent, staging_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staged >= 0) empty_directory_in_handler(staged);
    if (opened_here && staged >= 0) ::close(staged);
    unlinkat(parent, staging_name, AT_REMOVEDIR);
  }
}

int take_slot() {
  for (int i = 0; i < max_temp_files; ++i) {
    int free_state = 0;
    if (slots[i].state.compare_exchange_strong(free_state, 1, std::memory_order_acquire)) return i;
  }
  return -1;
}

void arm(int slot, int dir_fd, const char* name) {
  slots[slot].state.store(1, std::memory_order_release);
  slots[slot].dir_fd = dir_fd;
  memcpy(slots[slot].name, name, temp_name_length + 1);
  slots[slot].state.store(2, std::memory_order_release);
}

void release_slot(int slot) {
  if (slot >= 0) slots[slot].state.store(0, std::memory_order_release);
}

bool fail(int* err, int code) {
  if (err != nullptr) *err = code;
  return false;
}

class CreationGate {
 public:
  CreationGate() {
    creating.fetch_add(1);
    ++creating_here;
  }
  ~CreationGate() {
    --creating_here;
    creating.fetch_sub(1);
  }
  CreationGate(const CreationGate&) = delete;
  CreationGate& operator=(const CreationGate&) = delete;
  bool open() const { return !stopping.load(); }
};

}  // namespace

bool exchange_into_place(int from_dir, const char* from, int to_dir, const std::string& target, int* err,
                         bool exchange, bool remove_old) {
  if (exchange && !rename_only.load(std::memory_order_relaxed) &&
      renameat2(from_dir, from, to_dir, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now sits under the temporary name. A directory put there meanwhile is not replaced by
    // a file (a rename would refuse too): exchanged back.
    struct stat old {};
    if (fstatat(from_dir, from, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
      renameat2(from_dir, from, to_dir, target.c_str(), RENAME_EXCHANGE);
      return fail(err, EISDIR);
    }
    if (remove_old) unlinkat(from_dir, from, 0);
    return true;
  }
  if (!exchange || rename_only.load(std::memory_order_relaxed) || errno == EINVAL || errno == ENOSYS ||
      errno == ENOENT) {
    if (errno == ENOSYS) rename_only.store(true, std::memory_order_relaxed);
    if (renameat(from_dir, from, to_dir, target.c_str()) != 0) return fail(err, errno);
    return true;
  }
  return fail(err, errno);
}

bool is_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool open_private_dir(int parent_fd, const char* name, UniqueFd& dir, int* err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (mkdirat(parent_fd, name, 0700) != 0) {
      if (errno != EEXIST) return fail(err, errno);
      if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(err, errno);
      }
      if (!is_private_dir(st)) {
        // Not a directory of this user's that only it may enter: whatever it is goes, not followed.
        RemovalReport report;
        if (!remove_entry_tree(parent_fd, name, name, report)) return fail(err, report.err != 0 ? report.err : EEXIST);
        continue;
      }
    }
    dir.reset(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return fail(err, errno);
    }
    // Swapped between the two calls for another: taken only as this user's own.
    if (fstat(dir.get(), &st) != 0) return fail(err, errno);
    if (is_private_dir(st)) return true;
    dir.reset();
  }
  return fail(err, EEXIST);
}


void random_name_chars(char* out, size_t count) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[32];
  if (count > sizeof bytes) count = sizeof bytes;
  if (getrandom(bytes, count, GRND_NONBLOCK) != static_cast<ssize_t>(count)) {
    // No random source (an old kernel, or none ready yet): unique enough with O_EXCL and retries.
    unsigned long long mix = static_cast<unsigned long long>(time(nullptr)) * 6364136223846793005ULL ^
                             (static_cast<unsigned long long>(getpid()) << 20) ^ counter++;
    for (size_t i = 0; i < count; ++i) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      bytes[i] = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (size_t i = 0; i < count; ++i) out[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)), fd_(std::move(other.fd_)), slot_(other.slot_) {
  other.name_.clear();
  other.slot_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
    slot_ = other.slot_;
    other.name_.clear();
    other.slot_ = -1;
  }
  return *this;
}

bool TempFile::create(int dir_fd, int* err) {
  discard();
  // Set here rather than at start-up: only a process that makes temporary files needs it.
  set_signal_cleanup(remove_all_temps);
  dir_.reset(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir_) return fail(err, errno);
  const int slot = take_slot();
  if (slot < 0) {
    dir_.reset();
    return fail(err, EMFILE);
  }
  char name[temp_name_length + 1];
  memcpy(name, temp_name_prefix, sizeof temp_name_prefix - 1);
  name[temp_name_length] = '\0';
  int code = EEXIST;
  {
    const CreationGate gate;
    for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt) {
      if (!gate.open()) {
        code = ECANCELED;
        break;
      }
      random_name_chars(name + sizeof temp_name_prefix - 1, random_chars);
      arm(slot, dir_.get(), name);
      const int fd = openat(dir_.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        name_ = name;
        fd_.reset(fd);
        slot_ = slot;
        return true;
      }
      code = errno;
    }
  }
  release_slot(slot);
  dir_.reset();
  return fail(err, code);
}

bool TempFile::close(int* err) {
  if (fd_.close_checked() != 0) return fail(err, errno);
  return true;
}

bool TempFile::commit(const std::string& target, int* err) {
  // The old file, once exchanged, stays armed for the signal handler under the temporary name until it
  // is removed.
  if (!exchange_into_place(dir_.get(), name_.c_str(), dir_.get(), target, err)) {
    discard();
    return false;
  }
  release();
  return true;
}

void TempFile::discard() {
  if (name_.empty()) return;
  const int saved_errno = errno;
  fd_.reset();
  unlinkat(dir_.get(), name_.c_str(), 0);
  release();
  errno = saved_errno;
}

void TempFile::release() {
  release_slot(slot_);
  slot_ = -1;
  name_.clear();
  fd_.reset();
  dir_.reset();
}

bool StagingDir::open(int parent_fd, const char* name, int* err) {
  close();
  set_signal_cleanup(remove_all_temps);
  if (strlen(name) >= sizeof staging_name) return fail(err, ENAMETOOLONG);
  parent_.reset(fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
  if (!parent_) return fail(err, errno);
  name_ = name;
  // Known to the handler before it exists: a signal right after mkdirat still removes it.
  memcpy(staging_name, name, name_.size() + 1);
  staging_parent_fd.store(parent_.get());
  // Whatever else holds its name is removed first, not followed: only a directory this user made and
  // nobody else may enter is taken over.
  if (!open_private_dir(parent_fd, name, dir_, err)) {
    forget();
    return false;
  }
  staging_fd.store(dir_.get());
  // What an earlier run left there is its own and of no use now.
  RemovalReport report;
  empty_directory(dir_.get(), name_, report);
  if (report.failed) {
    close();
    return fail(err, report.err);
  }
  return true;
}

bool StagingDir::create(std::string& name, UniqueFd& fd, int* err) {
  static std::atomic<unsigned long> counter{0};
  const CreationGate gate;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!gate.open()) return fail(err, ECANCELED);
    const std::string candidate = std::to_string(counter.fetch_add(1));
    fd.reset(openat(dir_.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      name = candidate;
      return true;
    }
    if (errno != EEXIST) return fail(err, errno);
  }
  return fail(err, EEXIST);
}

bool StagingDir::put_in_place(const std::string& name, int dir_fd, const std::string& target, int* err) {
  if (!exchange_into_place(dir_.get(), name.c_str(), dir_fd, target, err, !rename_over_, false)) {
    remove(name);
    return false;
  }
  // Renamed over its target, nothing is left under the name; exchanged, the old file is.
  if (!rename_over_) exchanged_.push_back(name);
  return true;
}

void StagingDir::remove(const std::string& name) { unlinkat(dir_.get(), name.c_str(), 0); }

void StagingDir::remove_exchanged(WorkerPool* pool) {
  // What cannot be removed here goes with the directory.
  RemovalReport ignored;
  remove_names(dir_.get(), exchanged_, name_, pool, ignored);
  exchanged_.clear();
}

bool StagingDir::flush(int* err) {
  if (syncfs(dir_.get()) != 0) return fail(err, errno);
  return true;
}

void StagingDir::close() {
  if (!dir_) return;
  RemovalReport ignored;
  empty_directory(dir_.get(), name_, ignored);
  // Gone before the handler forgets it: a signal in between still finds it.
  unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  forget();
}

void StagingDir::forget() {
  exchanged_.clear();
  staging_fd.store(-1);
  staging_parent_fd.store(-1);
  dir_.reset();
  parent_.reset();
  name_.clear();
}

ScopedRenameCommit::ScopedRenameCommit() { rename_only.store(true, std::memory_order_relaxed); }
ScopedRenameCommit::~ScopedRenameCommit() { rename_only.store(false, std::memory_order_relaxed); }
