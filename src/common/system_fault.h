// SPDX-License-Identifier: MIT
#pragma once

// A fault of the system rather than of the package (no space, a read-only file system, an I/O error, the
// file-size limit, too many open files, no memory): it stops a run, and the package is kept for the same
// command. Whoever meets one notes it; the first one noted is the one the run stops on and names.

#include <string>

// Whether errno `err` is such a fault. Met anywhere (a file read or written, a directory opened or
// listed, an entry examined), it stops the run: the one rule for the check and the decryption alike.
bool is_fault_errno(int err);

struct SystemFault {
  bool met = false;
  std::string path;  // what could not be read or written, for the message
  int err = 0;
  // A file without room for a copy that may not be decrypted where it is: the bytes to free for it.
  unsigned long long short_of = 0;

  explicit operator bool() const { return met; }
  // Keeps `at` and `code`, unless a fault was noted before.
  void note(const std::string& at, int code) {
    if (met) return;
    met = true;
    path = at;
    err = code;
  }
  // Notes errno `code` at `at` when it is a fault of the system; says whether it is.
  bool note_if_fault(const std::string& at, int code) {
    if (!is_fault_errno(code)) return false;
    note(at, code);
    return true;
  }
};
