#include "fs/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Every signal whose default action ends the process and that a run can meet.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
constexpr size_t random_chars = 6;
constexpr size_t temp_name_length = sizeof temp_name_prefix - 1 + random_chars;

// What the handler removes: a directory descriptor and a name, both set while the signals are blocked.
volatile sig_atomic_t pending_dir_fd = -1;
char pending_name[temp_name_length + 1];

extern "C" void remove_temp_and_die(int sig) {
  if (pending_dir_fd >= 0) unlinkat(pending_dir_fd, pending_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup_handlers_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : cleanup_signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the caller ignores (nohup, a background job, the installer's SIGXFSZ) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = remove_temp_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Keeps the cleanup signals out while the pending name and the file system disagree.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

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

int create_temp_in(int dir_fd, const char* shown_path, TempFile& temp) {
  install_cleanup_handlers_once();
  char name[temp_name_length + 1];
  memcpy(name, temp_name_prefix, sizeof temp_name_prefix - 1);
  name[temp_name_length] = '\0';
  CleanupSignalsBlocked blocked;
  for (int attempt = 0; attempt < 100; ++attempt) {
    random_name_chars(name + sizeof temp_name_prefix - 1, random_chars);
    const int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.dir_fd = dir_fd;
      temp.name = name;
      temp.fd.reset(fd);
      memcpy(pending_name, name, sizeof name);
      pending_dir_fd = dir_fd;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  printf("Open file fail %s (%d:%s)\n", shown_path, err, strerror(err));
  return -1;
}

int commit_temp(TempFile& temp, const std::string& target, const char* shown_path) {
  CleanupSignalsBlocked blocked;
  if (renameat(temp.dir_fd, temp.name.c_str(), temp.dir_fd, target.c_str()) != 0) {
    const int err = errno;
    printf("rename fail %s (%d:%s)\n", shown_path, err, strerror(err));
    discard_temp(temp);
    return -1;
  }
  pending_dir_fd = -1;
  temp.name.clear();
  return 0;
}

TempFile::~TempFile() { discard_temp(*this); }

void discard_temp(TempFile& temp) {
  if (temp.name.empty()) return;
  const int saved_errno = errno;
  CleanupSignalsBlocked blocked;
  temp.fd.reset();
  unlinkat(temp.dir_fd, temp.name.c_str(), 0);
  pending_dir_fd = -1;
  temp.name.clear();
  errno = saved_errno;
}
