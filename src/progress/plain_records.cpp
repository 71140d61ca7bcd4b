// SPDX-License-Identifier: MIT
#include "progress/plain_records.h"

#include <algorithm>

namespace {

// What proves a plaintext, as digested: its own digest, or its file's handle and size.
std::string digest_proof_text(std::string_view plain_sha256) { return "d" + std::string(plain_sha256); }
// The leading letter keeps the two kinds of proof text apart, and as the size holds no space, the
// last space splits the text one way only: handle 1.1000 and size 5 give f1.1000 5.
std::string file_proof_text(std::string_view handle, long long size) {
  return "f" + std::string(handle) + " " + std::to_string(size);
}

uint64_t proof_of(const SipKey& key, const std::string& text, bool by_digest) {
  // The lowest bit of the hash gives way to the kind of proof, so 63 bits of it count: a hash
  // ending in binary 0110 is stored ending in 0111 for a digest, unchanged for a file.
  return (siphash24(key, text) & ~uint64_t{1}) | (by_digest ? 1 : 0);
}

}  // namespace

bool PlainRecord::is_plaintext(std::string_view plain_sha256) const {
  return by_digest() && proof_of(key_, digest_proof_text(plain_sha256), true) == proof_;
}

bool PlainRecord::is_file(std::string_view handle, long long size) const {
  return !by_digest() && !handle.empty() && proof_of(key_, file_proof_text(handle, size), false) == proof_;
}

uint64_t PlainRecords::path_digest(std::string_view rel, std::string_view cipher_sha256) const {
  std::string text;
  text.reserve(rel.size() + 1 + cipher_sha256.size());
  // The zero byte marks where the path ends; without it path ab with digest c would hash like path
  // a with digest bc.
  text.append(rel).push_back('\0');
  text.append(cipher_sha256);
  return siphash24(key_, text);
}

void PlainRecords::add(std::string_view rel, const RecordedPlain& plain) {
  const bool by_digest = plain.handle.empty();
  const std::string proof =
      by_digest ? digest_proof_text(plain.plain_sha256) : file_proof_text(plain.handle, plain.size);
  records_.push_back(Record{path_digest(rel, plain.cipher_sha256), proof_of(key_, proof, by_digest)});
  // Adding after a seal is allowed: find() scans from the end again until the next seal(), which
  // sorts the new records behind older ones of the same path.
  sealed_ = false;
}

void PlainRecords::seal() {
  if (sealed_) return;
  // In the journal's order within a path: the last of each run of one path is the one that stands.
  std::stable_sort(records_.begin(), records_.end(),
                   [](const Record& a, const Record& b) { return a.path < b.path; });
  auto kept = records_.begin();
  for (auto at = records_.begin(); at != records_.end(); ++at) {
    // With paths 3, 3, 5 the first 3 is skipped, the second goes to slot 0 and 5 to slot 1. The
    // write position never passes the read position, so no unread record is overwritten.
    if (std::next(at) != records_.end() && std::next(at)->path == at->path) continue;
    *kept++ = *at;
  }
  records_.erase(kept, records_.end());
  sealed_ = true;
}

std::optional<PlainRecord> PlainRecords::find(std::string_view rel, std::string_view cipher_sha256) const {
  if (records_.empty()) return std::nullopt;
  const uint64_t path = path_digest(rel, cipher_sha256);
  if (!sealed_) {
    // Not sorted yet: the last added stands.
    for (auto at = records_.rbegin(); at != records_.rend(); ++at) {
      if (at->path == path) return PlainRecord(key_, at->proof);
    }
    return std::nullopt;
  }
  const auto found = std::lower_bound(records_.begin(), records_.end(), path,
                                      [](const Record& record, uint64_t value) { return record.path < value; });
  if (found == records_.end() || found->path != path) return std::nullopt;
  return PlainRecord(key_, found->proof);
}
