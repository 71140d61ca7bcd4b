// SPDX-License-Identifier: MIT
#pragma once

// The durable record of an install's progress, kept in the package beside patch_data, so that a run cut
// short (power lost, a watchdog's SIGKILL, a full file system) is finished by the same command run
// again. Each step that changes what a re-run must do is appended and flushed (fdatasync) before the
// step is taken:
//   plain <sha256> <path>          the file at <path> below patch_data is to hold the plaintext with this
//                                  SHA-256 (its plaintext is flushed and about to be put in place): it
//                                  holds either that plaintext or still its ciphertext
//   inplace <sha256> <size> <path> the file (<size> bytes of ciphertext) is being decrypted where it is,
//                                  chunk by chunk
//   chunk <n> <offset> <length> <iv> <sha256>
//                                  chunk n of that file, saved (its ciphertext, with this SHA-256) in the
//                                  chunk file n % 2, is about to be overwritten by its plaintext; <iv> is
//                                  the ciphertext block before it, in hex
//   entry started                  every file holds its plaintext, and the patch entry is about to run
//   entry done <wait status>       the patch entry ended so
// The first line names the format. Each line starts with the first 8 hex digits of the SHA-256 of the
// rest of the line: a line cut short by an interruption is the last one, and is left out. Paths are
// written with backslash, newline and carriage return escaped as sha256sum does it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/unique_fd.h"

// The names beside patch_data that belong to the installer.
constexpr char progress_record_name[] = ".patch_apply.progress";
constexpr char staging_dir_name[] = ".patch_apply.staging";
constexpr const char* chunk_file_names[2] = {".patch_apply.chunk0", ".patch_apply.chunk1"};

struct InPlaceProgress {
  std::string rel;
  std::string plain_sha256;
  long long cipher_size = 0;
  long long chunk = -1;  // the last chunk saved, -1 for none yet
  long long offset = 0;
  long long length = 0;
  std::string iv_hex;
  std::string chunk_sha256;
};

struct ProgressState {
  bool present = false;
  std::map<std::string, std::string> plaintexts;  // path below patch_data -> SHA-256 of its plaintext
  std::optional<InPlaceProgress> in_place;       // a file left half decrypted where it is
  bool entry_started = false;
  bool entry_done = false;
  int entry_wait_status = 0;
};

// Reads the record of the package open at `package_fd` into `state` (present false when there is
// none). Returns false with `err` when it cannot be read or is not a record of this format.
bool read_progress(int package_fd, ProgressState& state, std::string* err);

class ProgressRecord {
 public:
  // Opens the record of the package open at `package_fd` for appending, creating it.
  bool open(int package_fd, int* err);
  bool is_open() const { return static_cast<bool>(fd_); }

  // Appends the lines, each made by one of the functions below, in one write. With `flush`, flushes
  // them (a record just created: its whole file system, so that its name lasts too); without, the
  // caller flushes the file system the record is on before it relies on them (one flush for the
  // record and what it describes), and says so with flushed().
  bool append(const std::vector<std::string>& lines, int* err, bool flush = true);
  void flushed() { created_ = false; }

  static std::string plain_line(const std::string& rel, const std::string& plain_sha256);
  static std::string in_place_line(const std::string& rel, const std::string& plain_sha256, long long cipher_size);
  static std::string chunk_line(long long chunk, long long offset, long long length, const std::string& iv_hex,
                                const std::string& chunk_sha256);
  static std::string entry_started_line();
  static std::string entry_done_line(int wait_status);

 private:
  UniqueFd fd_;
  bool created_ = false;  // by this run, and not flushed since
};
