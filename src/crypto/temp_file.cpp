#include "crypto/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/paths.h"

namespace {

// Every signal whose default action ends the process and that a run can meet: the interrupts, and
// SIGXFSZ when a write passes the file-size limit.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

// The path the handler removes; points into a std::string kept alive while it is set.
const char* volatile pending_temp_path = nullptr;

extern "C" void remove_temp_and_die(int sig) {
  const char* path = pending_temp_path;
  if (path != nullptr) unlink(path);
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
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = remove_temp_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Keeps the cleanup signals out while the pending path and the file system disagree.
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

int create_temp_beside(const std::string& target, const char* shown_path, TempFile& temp) {
  install_cleanup_handlers_once();
  temp.path = parent_of(target) + "/.patch_tmp.XXXXXX";
  CleanupSignalsBlocked blocked;
  int fd = mkostemp(temp.path.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    printf("Open file fail %s (%d:%s)\n", shown_path, err, strerror(err));
    temp.path.clear();
    return -1;
  }
  temp.fd.reset(fd);
  pending_temp_path = temp.path.c_str();
  return 0;
}

int commit_temp(TempFile& temp, const std::string& target, const char* shown_path) {
  CleanupSignalsBlocked blocked;
  if (rename(temp.path.c_str(), target.c_str()) != 0) {
    int err = errno;
    printf("rename fail %s (%d:%s)\n", shown_path, err, strerror(err));
    discard_temp(temp);
    return -1;
  }
  pending_temp_path = nullptr;
  temp.path.clear();
  return 0;
}

TempFile::~TempFile() { discard_temp(*this); }

void discard_temp(TempFile& temp) {
  if (temp.path.empty()) return;
  int saved_errno = errno;
  CleanupSignalsBlocked blocked;
  temp.fd.reset();
  unlink(temp.path.c_str());
  pending_temp_path = nullptr;
  temp.path.clear();
  errno = saved_errno;
}
