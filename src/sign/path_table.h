// SPDX-License-Identifier: MIT
#pragma once

// The paths a package's signed files list, and what they say of each, held compactly for a package of
// hundreds of thousands of files: every path's bytes in one block, one entry of fixed size a path (its
// place in that block, the SHA-256 of its ciphertext in binary, its mode, size and kind), the entries
// sorted by the bytes of their paths (as std::string and sha256sum's sorted output order them), found
// by binary search. A table is built once (PathTable::Builder) and read only after that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest_text.h"
#include "sign/metadata.h"

using Sha256Digest = std::array<unsigned char, 32>;

// A digest in sha256sum's lower-case hex.
inline std::string digest_hex(const Sha256Digest& digest) { return hex_of(digest.data(), digest.size()); }
// 64 hex digits, either case, into `digest`; false when `text` is not that.
bool digest_of_hex(std::string_view text, Sha256Digest& digest);

struct PathEntry {
  uint32_t path_at = 0;    // where its path begins in the table's path bytes
  uint32_t path_size = 0;  // and its length
  Sha256Digest digest{};   // a file the manifest lists: the SHA-256 of its ciphertext
  EntryMetadata meta;      // what the metadata says of it
};

class PathTable {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  PathTable() = default;
  PathTable(PathTable&&) noexcept = default;
  PathTable& operator=(PathTable&&) noexcept = default;
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entry at `index` (0 to size() - 1, in the order of their paths) and its path.
  const PathEntry& operator[](size_t index) const { return entries_[index]; }
  std::string_view path(size_t index) const { return path_of(entries_[index]); }
  // The index of `path`, or npos when it is not listed.
  size_t find(std::string_view path) const;
  // Its entry, or null.
  const PathEntry* lookup(std::string_view path) const {
    const size_t index = find(path);
    return index == npos ? nullptr : &entries_[index];
  }

  // Gathers the entries in the order they are read, then sorts them into a table.
  class Builder {
   public:
    // Room for `entries` entries and `path_bytes` bytes of their paths (what is read may pass them).
    Builder(size_t entries, size_t path_bytes);
    // Adds `path` (not empty), and returns its entry to be filled in.
    PathEntry& add(std::string_view path);
    size_t added() const { return entries_.size(); }
    // The table. When a path was added more than once, the table is empty and `*repeated` the position
    // (from 0, in the order added) of the first addition of a path added before it; otherwise npos.
    PathTable build(size_t* repeated) &&;

   private:
    std::string paths_;
    std::vector<PathEntry> entries_;
  };

 private:
  std::string_view path_of(const PathEntry& entry) const { return {paths_.data() + entry.path_at, entry.path_size}; }

  std::string paths_;
  std::vector<PathEntry> entries_;
};
