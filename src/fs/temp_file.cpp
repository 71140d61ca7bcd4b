#include "fs/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/messages.h"

namespace {

// Every signal whose default action ends the process and that a run can meet.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
constexpr size_t random_chars = 6;
constexpr size_t temp_name_length = sizeof temp_name_prefix - 1 + random_chars;

// What the handler removes. A slot is armed (its directory and name complete) before the file is
// created and until it is committed or removed, so that no temporary file exists unregistered; the
// handler may unlink a name that is not there (yet, or any more), which does no harm.
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 taken (being filled), 2 armed
  int dir_fd = -1;
  char name[temp_name_length + 1] = {};
};
Slot slots[max_temp_files];
std::atomic<bool> rename_only{false};

extern "C" void remove_temps_and_die(int sig) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == 2) unlinkat(slot.dir_fd, slot.name, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup_handlers_once() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int sig : cleanup_signals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0) continue;
      // A signal the caller ignores (nohup, a background job, the installer's SIGXFSZ) stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      struct sigaction act {};
      act.sa_handler = remove_temps_and_die;
      sigemptyset(&act.sa_mask);
      sigaction(sig, &act, nullptr);
    }
  });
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

}  // namespace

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

int create_temp_in(int dir_fd, const char* shown_path, TempFile& temp, Messages& messages) {
  install_cleanup_handlers_once();
  const int slot = take_slot();
  if (slot < 0) {
    messages.out("Open file fail %s (%d:%s)\n", shown_path, EMFILE, strerror(EMFILE));
    return -1;
  }
  char name[temp_name_length + 1];
  memcpy(name, temp_name_prefix, sizeof temp_name_prefix - 1);
  name[temp_name_length] = '\0';
  for (int attempt = 0; attempt < 100; ++attempt) {
    random_name_chars(name + sizeof temp_name_prefix - 1, random_chars);
    arm(slot, dir_fd, name);
    const int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.dir_fd = dir_fd;
      temp.name = name;
      temp.fd.reset(fd);
      temp.slot = slot;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  release_slot(slot);
  messages.out("Open file fail %s (%d:%s)\n", shown_path, err, strerror(err));
  return -1;
}

int commit_temp(TempFile& temp, const std::string& target, const char* shown_path, Messages& messages) {
  const char* name = temp.name.c_str();
  const auto fail = [&](int err) {
    messages.out("rename fail %s (%d:%s)\n", shown_path, err, strerror(err));
    discard_temp(temp);
    return -1;
  };
  if (!rename_only.load(std::memory_order_relaxed) &&
      renameat2(temp.dir_fd, name, temp.dir_fd, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now sits under the temporary name, still armed for the signal handler. A directory
    // put there meanwhile is not replaced by a file (a rename would refuse too): exchanged back.
    struct stat old {};
    if (fstatat(temp.dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
      renameat2(temp.dir_fd, name, temp.dir_fd, target.c_str(), RENAME_EXCHANGE);
      return fail(EISDIR);
    }
    unlinkat(temp.dir_fd, name, 0);
  } else if (rename_only.load(std::memory_order_relaxed) || errno == EINVAL || errno == ENOSYS ||
             errno == ENOENT) {
    if (errno == ENOSYS) rename_only.store(true, std::memory_order_relaxed);
    if (renameat(temp.dir_fd, name, temp.dir_fd, target.c_str()) != 0) return fail(errno);
  } else {
    return fail(errno);
  }
  release_slot(temp.slot);
  temp.slot = -1;
  temp.name.clear();
  return 0;
}

TempFile::~TempFile() { discard_temp(*this); }

void discard_temp(TempFile& temp) {
  if (temp.name.empty()) return;
  const int saved_errno = errno;
  temp.fd.reset();
  unlinkat(temp.dir_fd, temp.name.c_str(), 0);
  release_slot(temp.slot);
  temp.slot = -1;
  temp.name.clear();
  errno = saved_errno;
}

void force_rename_commit(bool on) { rename_only.store(on, std::memory_order_relaxed); }
