// SPDX-License-Identifier: MIT
#pragma once

// The word that says how a run ended, after its exit status on the status stream's last line
// (`done <exit status> <word>`, apply/status_line.h). Every word is here, with the exit status it goes
// with; the texts are in one table (outcome_word.cpp), so that no caller words an outcome of its own.
// A reader that does not know a word reads the line by its exit status alone.

#include "apply/exit_status.h"

enum class OutcomeWord {
  // 0
  installed,          // the entry ran and exited 0, the package is removed
  already_installed,  // no package at the path; the state directory says --expect-version was installed
  entry,              // the entry ran and failed: exit status 0, or 6 with --entry-status
  checked,            // --check: every file decrypts, the entry would be run
  forgotten,          // --forget dropped the install's journal and marker
  // 1, the package kept
  locked,   // another run holds the lock
  owner,    // another user could change the package or the state directory
  state,    // the journal or a marker keeps it: a damaged journal, an entry cut short under a package
            // that is no longer that one, a marker no journal vouches for, an earlier-format record
  changed,  // the package changed while it was opened (a marker appeared)
  // 1, the package removed
  files,            // files failed to decrypt: the entry was not run
  entry_untrusted,  // the entry could be changed by another user: not run
  not_decrypted,    // the entry was not decrypted: not run
  // 2
  usage,
  // 3
  not_a_package,  // no package at the path: nothing run or removed
  unknown,        // --forget: nothing is known of an install at the path
  // 4: refused before anything was decrypted, the package removed
  key,             // made for another key
  version,         // below --min-version, or without the version it asks for
  signature,       // no signature, or one that does not verify
  manifest,        // the manifest does not hold, or a file is not as signed
  metadata,        // the metadata does not hold
  earlier_format,  // signed in the format before metadata
  too_large,       // a signed file larger than its limit
  // 5: a fault of the system, by its errno (fault_word); the package kept for the same command
  space,       // ENOSPC, EDQUOT
  read_only,   // EROFS
  io,          // EIO
  limit,       // EFBIG, EAGAIN: a limit the caller set
  files_open,  // EMFILE, ENFILE
  memory,      // ENOMEM
  system,      // any other errno
  // 255
  key_material,
  // any: an earlier run's install ended with this exit status (the state directory keeps it) and this
  // run finished the removal of its package (--check: found it left)
  ended,
  // 128 + n: the terminating signal n ended the run (the process ends by it); the package is as the
  // journal leaves it, and the same command finishes the install
  signal,
  max_,  // not a word: their number
};

// The word's text: lower case letters and '-', never empty, one for each word. Async-signal-safe.
const char* outcome_word_text(OutcomeWord word);

// The word of a fault of the system with errno `err`.
OutcomeWord fault_word(int err);

// How a run ended: its exit status and its word, told together.
struct RunOutcome {
  int exit_status = exit_done;
  OutcomeWord word = OutcomeWord::installed;
};
