// SPDX-License-Identifier: MIT
#include "sign/path_table.h"

#include <algorithm>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool digest_of_hex(std::string_view text, Sha256Digest& digest) {
  if (text.size() != 2 * digest.size()) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

size_t PathTable::find(std::string_view path) const {
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), path,
                                      [this](const PathEntry& entry, std::string_view key) { return path_of(entry) < key; });
  if (found == entries_.end() || path_of(*found) != path) return npos;
  return static_cast<size_t>(found - entries_.begin());
}

PathTable::Builder::Builder(size_t entries, size_t path_bytes) {
  entries_.reserve(entries);
  paths_.reserve(path_bytes);
}

PathEntry& PathTable::Builder::add(std::string_view path) {
  PathEntry& entry = entries_.emplace_back();
  // The limits on the signed files' sizes (sign/package_manifest.h) keep every offset far below 2^32.
  entry.path_at = static_cast<uint32_t>(paths_.size());
  entry.path_size = static_cast<uint32_t>(path.size());
  paths_.append(path);
  return entry;
}

PathTable PathTable::Builder::build(size_t* repeated) && {
  *repeated = npos;
  PathTable table;
  table.paths_ = std::move(paths_);
  table.entries_ = std::move(entries_);
  // Each path is stored after those added before it, and none is empty: the offsets order the entries
  // as they were added, and break the ties of equal paths so.
  std::sort(table.entries_.begin(), table.entries_.end(), [&table](const PathEntry& a, const PathEntry& b) {
    const int order = table.path_of(a).compare(table.path_of(b));
    return order != 0 ? order < 0 : a.path_at < b.path_at;
  });
  // The first repetition in the order added: of each run of equal paths, the second one added.
  uint32_t first_repeat_at = UINT32_MAX;
  bool any = false;
  for (size_t i = 1; i < table.entries_.size(); ++i) {
    if (table.path(i) != table.path(i - 1)) continue;
    if (!any || table.entries_[i].path_at < first_repeat_at) first_repeat_at = table.entries_[i].path_at;
    any = true;
  }
  if (!any) return table;
  *repeated = static_cast<size_t>(std::count_if(table.entries_.begin(), table.entries_.end(),
                                                [&](const PathEntry& entry) { return entry.path_at < first_repeat_at; }));
  return PathTable();
}
