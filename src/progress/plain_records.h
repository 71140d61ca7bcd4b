// SPDX-License-Identifier: MIT
#pragma once

// The plaintexts a journal records (progress/journal.h), held as the next run needs them: 16 bytes a
// record whatever the length of its path, for a tree of hundreds of thousands of files.
//
// A record is found by a keyed digest (crypto/siphash.h) of its path and the digest of the ciphertext it
// was decrypted from ("" where no manifest gave one), and says what proves a file is its plaintext by
// another: the plaintext's own digest, or the handle and size of the file that holds it. The key is
// drawn for each table, so nothing a package holds can be chosen to match a record it is not. The one
// chance left is two paths of one journal with the same 64-bit digest (for 300,000 recorded files, about
// one in 4 x 10^8): the later record then stands for both, and the other file is taken for its
// ciphertext and decrypted again, which its padding or the manifest refuses.
//
// Calling sequence: add() each record in the journal's order, seal(), then find() (before seal(), find()
// looks at every record). A later record of the same path and ciphertext stands over an earlier one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/siphash.h"

// A plaintext an interrupted run put, or was about to put, in place, as the journal's writer describes
// it: known by its digest, or by the handle and size of the file that holds it.
struct RecordedPlain {
  std::string plain_sha256;   // "" when known by its file
  std::string cipher_sha256;  // "" when no manifest gave one
  std::string handle = {};    // "" when known by its digest
  long long size = 0;         // with a handle
};

// What a table found for a path: whether a file is that plaintext.
class PlainRecord {
 public:
  // Known by its digest: the file is hashed, and is the plaintext when is_plaintext() says so. Otherwise
  // it is known by its file, which is the plaintext when is_file() says so, and is never hashed.
  bool by_digest() const { return (proof_ & 1) != 0; }
  bool is_plaintext(std::string_view plain_sha256) const;
  bool is_file(std::string_view handle, long long size) const;

 private:
  friend class PlainRecords;
  PlainRecord(const SipKey& key, uint64_t proof) : key_(key), proof_(proof) {}
  SipKey key_;
  uint64_t proof_;
};

class PlainRecords {
 public:
  PlainRecords() : key_(random_sip_key()) {}

  // Room for `records` records (reserved, touched only as they are added).
  void reserve(size_t records) { records_.reserve(records); }
  void add(std::string_view rel, const RecordedPlain& plain);
  // Sorts the records for find(), the later of two for one path and ciphertext kept.
  void seal();
  size_t size() const { return records_.size(); }

  // The plaintext recorded for `rel` decrypted from the ciphertext of digest `cipher_sha256` ("": no
  // manifest gives one), or nothing: a plaintext recorded for another ciphertext counts for nothing.
  std::optional<PlainRecord> find(std::string_view rel, std::string_view cipher_sha256) const;

 private:
  struct Record {
    uint64_t path;   // path and ciphertext
    uint64_t proof;  // what proves a file is its plaintext; the low bit set when that is its digest
  };
  uint64_t path_digest(std::string_view rel, std::string_view cipher_sha256) const;

  SipKey key_;
  std::vector<Record> records_;
  bool sealed_ = true;
};
