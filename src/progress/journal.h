// SPDX-License-Identifier: MIT
#pragma once

// The journal of an install: what lets the same command finish an install cut short (power lost, a
// watchdog's SIGKILL, a full file system). It lives in the state directory the device owns
// (progress/state_dir.h), never in the package: whoever delivered a package can write anything in it,
// so nothing found there is believed but the marker (below), and the marker only as far as the journal
// vouches for it.
//
// One journal file per package path (its name from the path, journal_name_for), appended to; each line
// is durable before the step it describes is taken:
//   patch_apply-journal 5            the format (formats 2 to 4 are read too; a record of format 1 is
//                                    refused and kept)
//   package <nonce> <dev> <ino> <path>
//                                    the install of the package at <path> (absolute), which carries the
//                                    marker holding <nonce>; device and inode are hints for messages
//   plain <plain sha256> <cipher sha256>|- <path>
//                                    the file at <path> below patch_data is to hold the plaintext with
//                                    this SHA-256, decrypted from a ciphertext with that SHA-256 ("-":
//                                    no manifest gave one): it holds that plaintext or still its
//                                    ciphertext
//   staged <handle> <size> <cipher sha256>|- <path>
//                                    the same, where the plaintext was staged on a file system whose file
//                                    handles last (fs/file_handle.h): the file holds that plaintext when
//                                    it is the file of that handle, of <size> bytes (the plaintext is
//                                    never hashed); else still its ciphertext
//   inplace <plain sha256> <cipher sha256>|- <size> <path>
//                                    the file (<size> bytes of ciphertext) is being decrypted where it
//                                    is, chunk by chunk
//   chunk <n> <offset> <length> <iv> <sha256>
//                                    chunk n of that file, saved (its ciphertext, with this SHA-256) in
//                                    the chunk file n % 2 of the state directory, is about to be
//                                    overwritten by its plaintext; <iv> is the ciphertext block before it
//   move <plain sha256> <cipher sha256>|- <size> <handle> <path>
//                                    the file (<size> bytes of ciphertext) is being decrypted into the
//                                    new file of <handle>, `plaintext` in the package's move directory,
//                                    chunk by chunk, each chunk's ciphertext freed once written: no room
//                                    for a copy, and no inode of the package is ever written. Once whole
//                                    and checked, the new file takes the name; a staged line for the path
//                                    then ends the move
//   name <path>                      another name in the tree of the file the plain, staged or move line
//                                    that follows records (hard links; written with it, in one write,
//                                    before it): the same plaintext is recorded for it, as a name of the
//                                    same file. A move: once the new file is whole and checked, each such
//                                    name that still holds the package's file is re-pointed at the new
//                                    file (exchange, its directory flushed), and only then does the new
//                                    file take the move's own path. Name lines no such line follows say
//                                    nothing
//   moved <offset> <length> <iv>     the new file holds, flushed, the <length> bytes of plaintext of the
//                                    ciphertext's first <offset> bytes (which may be freed); <iv> is the
//                                    ciphertext block before <offset>
//   version <version>|-              the version the checked package says it is (written with the next)
//   entry started                    every file holds its plaintext; the patch entry is about to run
//   entry done <wait status>         the patch entry ended so; the removal of the package follows
// Each line starts with the first 8 hex digits of the SHA-256 of the rest of the line: a line cut short
// is the last one and is left out; a damaged line before the last refuses the journal. Paths are written
// with backslash, newline and carriage return escaped as sha256sum does it.
//
// The marker: before a run changes anything in a package it creates `.patch_apply.id` at the package's
// top level (O_EXCL, mode 0600, this user's), holding the nonce the journal's package line records. The
// journal's lines hold for that package only: a package at the path without the marker, or with another
// nonce, is another package (agents recreate a package at the same path every time; inode numbers are
// reused, device numbers change across boots).
//
// Where a run can stop, and what the next run on the same path does (decide_resume):
//
//   journal says              | package at the path            | next run
//   --------------------------+--------------------------------+------------------------------------------
//   nothing                   | no marker                      | fresh: journal, then marker, then install
//   nothing, or another nonce | a marker it does not know      | unknown_marker: installed afresh only when
//                             |                                | its manifest verifies with every file its
//                             |                                | ciphertext (the marker is replaced); else
//                             |                                | kept, exit 1
//   package [plain|inplace|   | its marker                     | resume: every check again; a file is its
//   chunk|name|move|moved]... |                                | ciphertext, or the plaintext bound to the
//                             |                                | verified manifest's digest; in-place and a
//                             |                                | move go on (a moved file whose new file
//                             |                                | has the name: its staged lines only; its
//                             |                                | other names hold its ciphertext's file or
//                             |                                | the new one)
//   entry started             | its marker                     | resume: every check again, then the entry
//                             |                                | runs again over the plaintext tree
//   entry done                | its marker, or an empty        | finish_removal: the package goes, the
//                             | directory, or nothing          | outcome is recorded, exit 0
//   package..., no entry      | gone, or another package       | stale: the journal is dropped; a package
//                             |                                | there installs as itself
//   entry started, not done   | gone, or another package       | entry_in_flight: kept, exit 1, until
//                             |                                | --forget
//   entry done                | another package                | the outcome recorded, the journal dropped;
//                             |                                | the new package installs as itself
//   (journal dropped)         | gone                           | exit 3, naming the last install there
//                             |                                | (progress/history.h)
//   (journal dropped)         | the marker of the last install | removal_left: its install ended, its
//                             | there (history)                | removal did not: the removal again, exit 0
//
// A run that SIGTERM or SIGHUP ends while its entry runs passes the signal on to the entry, waits for
// it, and ends without writing "entry done" (common/signals.h): an entry stopped so did not finish,
// whatever its exit status, and the journal says "entry started" as after a run killed meanwhile (the
// next run: resume, the entry again). A signal at any other moment leaves the journal where it was.
//
// Two file systems, one order (the journal and the package may sit on different ones):
//   1. journal created and flushed (fdatasync, and its directory) before the marker is made;
//   2. the marker flushed (fsync, and the package directory) before anything else in the package
//      changes;
//   3. room for the journal's lines reserved (fallocate) before the first exchange;
//   4. per batch: the plaintexts flushed (syncfs of the package) and the batch's plain lines flushed
//      (fdatasync of the journal), both before the first exchange of the batch;
//   5. the exchanges flushed (syncfs of the package) before "entry started" is written and flushed;
//      a move: its new file's name flushed (the move directory and the package) before its move line,
//      each chunk's plaintext flushed (fdatasync) before its moved line and that before the chunk's
//      ciphertext is freed (a hole punched), the new file flushed before any name is re-pointed at it,
//      every other name's exchange flushed (its directory) before the move's own path is exchanged,
//      and that flushed before the staged lines that end the move (one for each name);
//   6. what the entry did flushed (sync) before "entry done" is written and flushed;
//   7. the removal flushed (syncfs) before the outcome is recorded (progress/history.h), and that before
//      the journal is removed (unlink, then its directory flushed).

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/unique_fd.h"
#include "progress/plain_records.h"

// The installer's names at a package's top level. Only the marker is ever read; the staging directory is
// made anew by each run (whatever is at its name is removed first, links not followed).
constexpr char marker_name[] = ".patch_apply.id";
constexpr char staging_dir_name[] = ".patch_apply.staging";
// The directory of a move's new file (its name `plaintext`): made by the run that begins the move, kept
// across runs until the move ends.
constexpr char move_dir_name[] = ".patch_apply.move";
constexpr char move_file_name[] = "plaintext";
// The record an installer of the earlier format kept in the package: refused and kept, never believed.
constexpr char earlier_record_name[] = ".patch_apply.progress";

struct InPlaceProgress {
  std::string rel;
  std::string plain_sha256;
  std::string cipher_sha256;  // "" when no manifest gave one
  long long cipher_size = 0;
  long long chunk = -1;  // the last chunk saved, -1 for none yet
  long long offset = 0;
  long long length = 0;
  std::string iv_hex;
  std::string chunk_sha256;
  // A move into a new file (the move and moved lines) instead: the new file's handle, and how far it is
  // (`offset`: the ciphertext bytes done, `length`: the plaintext bytes written, `iv_hex`); the file's
  // other names in the tree (its name lines), re-pointed at the new file too.
  bool move = false;
  std::string new_handle = {};
  std::vector<std::string> other_names = {};
};

// What a journal says.
struct JournalState {
  bool present = false;
  std::string nonce;  // of the package's marker
  std::string path;   // the package's absolute path
  unsigned long long dev = 0, ino = 0;
  PlainRecords plaintexts;                          // by path below patch_data (sealed)
  // The names of files of several names (name lines), each with its file's first name (its own for the
  // first), read with the plaintexts: a run cut between the exchanges of such a file's names finds some
  // holding its plaintext and some its ciphertext, and makes them one file again.
  std::map<std::string, std::string> name_groups;
  std::optional<InPlaceProgress> in_place;          // a file left half decrypted where it is
  std::string version;                              // what the checked package said it is ("" for nothing)
  bool entry_started = false;
  bool entry_done = false;
  int entry_wait_status = 0;
  // How many of the journal's bytes its whole lines take: a run that goes on with the journal cuts what
  // follows (a line cut short, name lines without their move line) before it appends.
  unsigned long long whole_length = 0;

  // The plaintext journalled for `rel`, where the journal binds it to the ciphertext whose digest is
  // `*cipher_sha256` (null: no manifest gives one, and the journal gave none either); nothing
  // otherwise: a plaintext journalled for another ciphertext counts for nothing.
  std::optional<PlainRecord> plaintext_for(const std::string& rel, const std::string* cipher_sha256) const;
  // The first name of the file `rel` is a name of, where the journal recorded it as one of several;
  // null otherwise.
  const std::string* first_name_of(const std::string& rel) const;
  // Whether `rel` was being decrypted where it is, or is another name of a file being moved, bound to the
  // ciphertext (null: any).
  bool in_place_for(const std::string& rel, const std::string* cipher_sha256) const;
};

// The journal's file name in the state directory for the package at `absolute_path`.
std::string journal_name_for(const std::string& absolute_path);
// The names of the two chunk files of a decryption in place, beside the journal `journal_name`.
std::string chunk_name_for(const std::string& journal_name, long long chunk);

// Reads the journal `name` of `state_fd` into `state` (present false when there is none), a block at a
// time: what it holds is the state, never the journal's text. Without `with_plaintexts`, all but the
// plaintexts (16 bytes a file: a large tree's take their room once the package's signed files are read,
// by load_journal_plaintexts). Returns false with the reason in `err` when it cannot be read, is
// damaged, or is not of this format.
bool load_journal(int state_fd, const std::string& name, JournalState& state, std::string* err,
                  bool with_plaintexts = true);
// Reads the plaintexts of the journal into `state`, which load_journal read without them; false with
// the reason in `err` as load_journal, or when the journal is no longer that one.
bool load_journal_plaintexts(int state_fd, const std::string& name, JournalState& state, std::string* err);
// The same, from the journal's bytes (for the tests).
bool parse_journal(const std::string& text, JournalState& state, std::string* err);

// What is in the package at the path about the marker.
enum class MarkerState {
  none,      // no marker
  found,     // a marker this user made (its nonce read)
  unusable,  // something at the marker's name that is not a marker of this user's
};
MarkerState read_marker(int package_fd, std::string& nonce, int* err);
// Creates the marker holding `nonce`, flushed with its name, whole or not at all. EEXIST when a name is
// there already.
bool create_marker(int package_fd, const std::string& nonce, int* err);
// Removes the marker (to make a new one, or by --forget).
bool remove_marker(int package_fd, int* err);
// A new random nonce.
std::string new_nonce();

// What the next run does with a package at a path, from its journal and its marker (the table above).
enum class ResumeAction {
  fresh,               // nothing to resume: a new journal and a new marker
  resume,              // the journal is this package's: go on from it
  stale,               // the journal is of a package no longer there: dropped, then fresh
  unknown_marker,      // the package carries a marker no journal vouches for
  entry_in_flight,     // the journal's entry started and did not end, and its package is not there
  finish_removal,      // the entry ended; the package is to go
  outcome_then_fresh,  // the journal's install ended; another package is there now
  removal_left,        // no journal, but the package is one whose install ended (its removal failed)
};
// `package_there`: a package (patch_data) is at the path; `marker` and `nonce`: what read_marker found
// there; `ended_nonce`: the marker of the last install at the path that ended (progress/history.h), ""
// for none.
ResumeAction decide_resume(const JournalState& journal, bool package_there, MarkerState marker,
                           const std::string& nonce, const std::string& ended_nonce);

// The one writer of a journal.
//
// Calling sequence:
//   Journal journal;
//   journal.create(state_fd, name, package_line, &err)   // a new journal, flushed with its name
//     or journal.open_existing(state_fd, name, state.whole_length, &err)
//                                                        // to go on with one load_journal read
//   journal.append({Journal::plain_line(...)}, &err, false); ... journal.flush(&err);
//   journal.append({Journal::entry_started_line()}, &err);   // written and flushed
//   journal.remove(&err);                                    // the install is over
// Every call that can fail returns false with the errno in `err`; nothing is printed.
class Journal {
 public:
  bool create(int state_fd, const std::string& name, const std::string& package_line, int* err);
  bool open_existing(int state_fd, const std::string& name, unsigned long long whole_length, int* err);
  bool is_open() const { return static_cast<bool>(fd_); }
  int state_fd() const { return state_.get(); }
  const std::string& name() const { return name_; }

  // Appends the lines, each made by one of the functions below, in one write; with `flush`, flushes
  // them (fdatasync) before it returns, else flush() does.
  bool append(const std::vector<std::string>& lines, int* err, bool flush = true);
  bool flush(int* err);
  // Reserves room for `bytes` more of lines, so that a full file system cannot stop the journal in the
  // middle of an install (EOPNOTSUPP is not a failure).
  bool reserve(unsigned long long bytes, int* err);
  // Removes the journal and flushes its directory.
  bool remove(int* err);
  // Removes the journal `name` of `state_fd`, if any, and its chunk files (--forget, a stale journal);
  // a journal that was there is gone durably (its directory flushed).
  static bool drop(int state_fd, const std::string& name, int* err);

  static std::string package_line(const std::string& nonce, unsigned long long dev, unsigned long long ino,
                                  const std::string& absolute_path);
  static std::string plain_line(const std::string& rel, const RecordedPlain& plain);
  static std::string in_place_line(const std::string& rel, const RecordedPlain& plain, long long cipher_size);
  static std::string chunk_line(long long chunk, long long offset, long long length, const std::string& iv_hex,
                                const std::string& chunk_sha256);
  static std::string move_line(const std::string& rel, const RecordedPlain& plain, long long cipher_size,
                               const std::string& new_handle);
  static std::string name_line(const std::string& rel);
  static std::string moved_line(long long offset, long long length, const std::string& iv_hex);
  static std::string version_line(const std::string& version);
  static std::string entry_started_line();
  static std::string entry_done_line(int wait_status);

 private:
  UniqueFd state_;
  std::string name_;
  UniqueFd fd_;
};
