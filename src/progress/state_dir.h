// SPDX-License-Identifier: MIT
#pragma once

// The state directory: where the device keeps what must outlive a run of the installer (the journal of
// an install, progress/journal.h; the outcomes of those that ended, progress/history.h) and the lock
// that lets one run at a time install. It must be persistent (not tmpfs or ramfs: it exists for the
// power cut), writable, and on an A/B system shared by both slots.
//
// Which directory: --state-dir DIR, else PATCH_APPLY_STATE_DIR, else the one the build was configured
// with (PATCH_STATE_DIR, /var/lib/patch_apply by default) for root, and for another user
// $XDG_STATE_HOME/patch_apply (or ~/.local/state/patch_apply).
//
// Calling sequence:
//   StateDir state;
//   switch (open_state_dir(choice, create, state, &offender, &err)) { ... }   // made 0700 when missing
//   InstallLock lock;
//   switch (lock.take(state.fd.get(), exclusive, &holder, &err)) { ... }      // held until exit
//   lock.announce(package_path);                                             // for the next refusal

#include <string>

#include "fs/unique_fd.h"

struct StateDirChoice {
  std::string path;
  bool make_parents = false;  // a user's own default: the directories above it are made too
};

// Which state directory: `option` (--state-dir, "" for none), `setting` (PATCH_APPLY_STATE_DIR), the
// user's `xdg_state_home` and `home` (null when unset), and the built-in default for root.
StateDirChoice choose_state_dir(const std::string& option, const char* setting, const char* xdg_state_home,
                                const char* home, bool is_root, const char* built_in);

struct StateDir {
  std::string path;
  UniqueFd fd;             // the directory, opened for reading
  bool in_memory = false;  // on tmpfs or ramfs: it will not survive a power cut
  const char* fs_name = "";
};

enum class StateDirOpen {
  opened,
  missing,  // not there, and not to be made (a check)
  refused,  // another user could change it (as root), or it is not a directory this user owns:
            // `offender` names what
  fault,    // it cannot be made or opened: a read-only or missing file system, no room, an I/O error
            // (the errno in `err`)
};

// Opens (making it, mode 0700, when `create` and it is missing) the state directory `choice`. As root it
// must be root's and writable by nobody else, and so must every directory above it (sticky ones such
// as /tmp aside); for another user, its own.
StateDirOpen open_state_dir(const StateDirChoice& choice, bool create, StateDir& dir, std::string* offender, int* err);

// One install at a time per state directory: a flock on its file `lock`, held until the process ends.
class InstallLock {
 public:
  enum class Taken {
    taken,
    held,     // another run holds it: `holder` names the package it said it installs
    no_lock,  // a check on a state directory without a lock file: there is nothing to hold
    fault,    // errno in `err`
  };
  // `exclusive`: an install; otherwise a check, which shares it with other checks and never makes it.
  Taken take(int state_fd, bool exclusive, std::string* holder, int* err);
  // Writes the package this run installs into the lock file, for the message of a run it holds off.
  void announce(const std::string& package_path);

 private:
  UniqueFd fd_;
};
