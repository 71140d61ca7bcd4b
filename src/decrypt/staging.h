// SPDX-License-Identifier: MIT
#pragma once

// The durable side of decrypting a package: every plaintext waits in the staging directory beside the
// tree (fs/temp_file.h) until the whole tree has decrypted, is made durable with one flush per batch,
// recorded (progress/journal.h), and only then exchanged with its ciphertext. A Staging owns its
// staging directory: whatever it still holds when it is closed or destroyed is removed, and so is
// everything on a terminating signal.

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decrypt/file_decrypt.h"
#include "fs/file_handle.h"
#include "fs/file_id.h"
#include "fs/mount_id.h"
#include "fs/temp_file.h"
#include "fs/unique_fd.h"
#include "progress/journal.h"
#include "sign/metadata.h"
#include "sign/path_table.h"

using FileKey = std::pair<FileId, std::string>;  // a directory's identity and a name in it

// Another name of a file (a hard link): it ends as a name of the same plaintext.
struct OtherName {
  FileKey key;
  std::string rel;
};

// What the journal will know a staged plaintext by (progress/journal.h): its digest, or the staged
// file's handle (Staging::persistent_handles), in the same 32 bytes.
using PlainIdentity = std::variant<Sha256Digest, FileHandle>;

// A plaintext waiting in the staging directory for the file `name` of the directory `dir_id`.
struct StagedFile {
  std::string rel;  // its path below patch_data, as the walk reached it
  std::string staged_name;
  FileId cipher_id;
  FileId plaintext_id;
  PlainIdentity plain;
  std::vector<OtherName> other_names = {};
  off_t plain_size = 0;  // known by its handle: the plaintext's size
  // Reached by the walk by its one name: it may go in place before the walk ends (Staging::batch_full),
  // since no other name of it can come later.
  bool committable = false;
  // An interrupted run recorded it as a name of the file of this first name (progress/journal.h); it
  // held the ciphertext still: another name may hold that file's plaintext (Staging::holds_plaintext).
  std::string first_name = {};
};

// A name the walk found holding the plaintext an interrupted run recorded for a file of several names.
struct PlaintextName {
  FileKey key;
  std::string rel;
  StagedFile plain;  // its file (plaintext_id), what the journal knows it by, and its size
};

// A plaintext's digest as a decryption or a journal gives it (64 hex digits), held in binary.
inline Sha256Digest plain_digest(const std::string& hex) {
  Sha256Digest digest{};
  digest_of_hex(hex, digest);
  return digest;
}

// The plaintext a decryption (decrypt/file_decrypt.h) staged for the file at `rel`, as it waits: known
// to the journal by the staged file's handle and size where the decryption took one, else by the digest.
inline StagedFile staged_file(const std::string& rel, const FileResult& result) {
  StagedFile file{rel, result.staged_name, result.cipher_id, result.plaintext_id, Sha256Digest{}};
  if (!result.plain_handle.empty()) {
    file.plain = result.plain_handle;
  } else {
    file.plain = plain_digest(result.plain_sha256);
  }
  file.plain_size = result.plain_size;
  return file;
}

// A file whose plaintext is known (it decrypted into nowhere) but could not be staged with the others:
// it is staged in a later batch, once the first has made room, or decrypted where it is.
struct DeferredFile {
  enum class Why { no_room, not_writable, other_file_system, resume_in_place };
  FileId dir_id;
  std::string name;
  std::string rel;
  FileId cipher_id;
  off_t size = 0;
  Sha256Digest plain_sha256{};
  const Sha256Digest* expected_sha256 = nullptr;  // a checked manifest's hash of its ciphertext
  const EntryMetadata* signed_entry = nullptr;   // and its signed size and mode
  Why why = Why::no_room;
  int err = 0;
  std::vector<OtherName> other_names;
};

class Staging {
 public:
  // Opens the staging directory in the package directory `package_fd` (a duplicate is kept), and
  // learns how much room the file system has. Returns false with the errno in `err`, and
  // the name that could not be written in `what`.
  bool open(int package_fd, int* err, const char** what);
  bool is_open() const { return dir_.is_open(); }

  StagingDir& dir() { return dir_; }
  int package_fd() const { return package_.get(); }
  // Whether the file `name` in the directory open at `dir_fd` (`st`: as the walk found it) is on the
  // staging directory's mount, so that a plaintext staged here can be exchanged with it (fs/mount_id.h:
  // on an overlay a file's device is its layer's). Where no mount id can be learnt, the devices decide.
  bool on_staging_mount(int dir_fd, const char* name, const struct stat& st) const;
  // The file system type of the staging directory's mount, and whether it is an overlay mounted
  // volatile (then no flush makes anything durable).
  const MountFacts& mount() const { return mount_; }
  // Whether the staging directory's file system keeps lasting file handles (fs/file_handle.h): then a
  // staged plaintext is journalled by its file's handle and size, and never hashed.
  bool persistent_handles() const { return persistent_handles_; }
  // Whether a file without room for a copy moves into a new file as its ciphertext is freed
  // (decrypt/in_place.h): lasting handles, holes that free blocks, not an overlay.
  bool moves_files() const { return moves_files_; }

  // Takes room for a plaintext of `size` bytes: false when it does not fit in what is left.
  bool take_room(off_t size);
  // How many bytes more the file system must have free for a plaintext of `size` bytes to fit alone.
  unsigned long long short_of(off_t size) const;
  // What the file system has now (after a batch freed its ciphertexts), less what is kept spare.
  bool measure_room(int* err);
  // No more room whatever the estimate said (a write ran out of space).
  void out_of_room() {
    room_ = 0;
    inode_room_ = 0;
  }
  // What the file system had free when last measured.
  unsigned long long free_bytes() const { return free_; }

  // At most this many plaintexts wait at a time: a larger tree goes in place in batches as it is walked,
  // so that what is held for them does not grow with the tree.
  static constexpr size_t batch_files = 16384;

  // A plaintext that waits in the staging directory for the file `key`.
  void stage(const FileKey& key, StagedFile file) {
    StagedFile& slot = staged_[key];
    if (slot.committable) --committable_;
    if (file.committable) ++committable_;
    slot = std::move(file);
  }
  // The file `key`, staged before the walk reached it (while the manifest was checked), is reached now
  // by its one name.
  void reached(const FileKey& key) {
    const auto found = staged_.find(key);
    if (found == staged_.end() || found->second.committable) return;
    found->second.committable = true;
    ++committable_;
  }
  // Whether as many plaintexts wait as may, and how many of them may go in place now.
  bool batch_full() const { return staged_.size() >= batch_files; }
  size_t committable_count() const { return committable_; }
  // What may go in place before the walk ends, taken over by the caller; the rest stays.
  std::map<FileKey, StagedFile> take_committable();
  bool is_staged(const FileKey& key) const { return staged_.count(key) != 0; }
  // What waits for the file `key`, null for nothing; how many wait.
  const StagedFile* staged_for(const FileKey& key) const {
    const auto found = staged_.find(key);
    return found == staged_.end() ? nullptr : &found->second;
  }
  size_t staged_count() const { return staged_.size(); }
  // A file whose plaintext is known but not staged (in the walk's order).
  void defer(DeferredFile file) { deferred_.push_back(std::move(file)); }
  // A name of the file of `first_name` (recorded as several) holds its plaintext; null for none found.
  void holds_plaintext(const std::string& first_name, PlaintextName name) {
    plaintext_names_.emplace(first_name, std::move(name));
  }
  const PlaintextName* plaintext_name_of(const std::string& first_name) const {
    const auto found = plaintext_names_.find(first_name);
    return found == plaintext_names_.end() ? nullptr : &found->second;
  }
  // The list of other names of the file `first` (its first name; `cipher_id`: as it was found), staged
  // or deferred; null when it is neither.
  std::vector<OtherName>* other_names_of(const FileKey& first, const FileId& cipher_id);
  // What is staged (to be put in place) and what is deferred, taken over by the caller.
  std::map<FileKey, StagedFile> take_staged() {
    committable_ = 0;
    return std::exchange(staged_, {});
  }
  std::vector<DeferredFile> take_deferred() { return std::exchange(deferred_, {}); }

  // Removes what is staged and the staging directory (nothing of it is put in place).
  void close() {
    staged_.clear();
    plaintext_names_.clear();
    committable_ = 0;
    dir_.close();
  }

 private:
  std::map<FileKey, StagedFile> staged_;
  size_t committable_ = 0;  // of staged_
  std::vector<DeferredFile> deferred_;
  std::map<std::string, PlaintextName> plaintext_names_;  // by the first name of their file
  UniqueFd package_;
  StagingDir dir_;
  dev_t device_ = 0;
  bool mount_known_ = false;
  unsigned long long mount_id_ = 0;
  MountFacts mount_;
  bool persistent_handles_ = false;
  bool moves_files_ = false;
  unsigned long long room_ = 0;
  unsigned long long inode_room_ = 0;  // files that may still be made; no limit where the file system
                                       // counts none
  unsigned long long free_ = 0;
  unsigned long long block_size_ = 0;
};
