// SPDX-License-Identifier: MIT
#pragma once

// The outcome of every install that ended, kept in the state directory (progress/state_dir.h) after its
// journal (progress/journal.h) is gone: the last outcome at each package path, so that an agent that
// runs the same command again after a power cut (the package already removed) learns what was installed
// there instead of only "not a package".
//
// One file, `installed`, replaced whole (a new file written and flushed, renamed over the old one, the
// directory flushed) at the end of each install:
//   patch_apply-history 1 <next sequence number>
//   <seq> <exit status> <entry> <version>|- <key id>|- <unix time> <nonce>|- <path>
// one line per path, newest last; <entry> is how the entry ended ("exit:0", "signal:9", "not-run");
// <nonce> is the package's marker (progress/journal.h): a package left at the path after its install
// ended (its removal failed) is known by it; the path is escaped as sha256sum does it. The sequence number counts
// installs on this device whatever the boot, and never goes back, also when old lines are dropped: at most
// history_bound paths are kept, the oldest dropped first.

#include <string>
#include <vector>

constexpr size_t history_bound = 1000;
constexpr char history_name[] = "installed";

struct Outcome {
  long long seq = 0;
  int exit_status = 0;
  std::string entry = "not-run";
  std::string version;  // "" when the package gave none
  std::string key_id;
  long long time = 0;
  std::string nonce;  // of the package's marker, "" when it had none
  std::string path;   // the package's absolute path
};

struct History {
  long long next_seq = 1;
  std::vector<Outcome> outcomes;  // oldest first
  // The last outcome at `path`, or null.
  const Outcome* last_at(const std::string& path) const;
  // The outcome of the install whose marker held `nonce` (at whatever path), or null.
  const Outcome* with_nonce(const std::string& nonce) const;
};

// Reads the history of `state_fd` (empty when there is none). Returns false with the reason in `err`
// when it cannot be read or is not one.
bool load_history(int state_fd, History& history, std::string* err);
bool parse_history(const std::string& text, History& history, std::string* err);

// Adds `outcome` (its sequence number is given here, and returned in it) as the last at its path, and
// writes the history anew, durably; where the history has the outcome of that install already (its
// nonce, at its path: a run that ends an install whose outcome was kept), returns that one instead and
// writes nothing. Returns false with the errno in `err`.
bool record_outcome(int state_fd, Outcome& outcome, int* err);

// The history as written (for the tests).
std::string history_text(const History& history);
