// SPDX-License-Identifier: MIT
#pragma once

// A set of file identities kept compact: 16 bytes an identity, in one sorted vector and a short unsorted
// tail of the latest ones, merged into it once the tail is full. Adding is cheap; asking costs a binary
// search and a look through the tail, whatever the number held.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "fs/file_id.h"

class FileIdSet {
 public:
  void add(const FileId& id) {
    tail_.push_back(id);
    if (tail_.size() >= tail_limit) merge();
  }

  bool contains(const FileId& id) const {
    if (std::binary_search(sorted_.begin(), sorted_.end(), id)) return true;
    return std::find(tail_.begin(), tail_.end(), id) != tail_.end();
  }

  // How many different identities it holds.
  size_t size() {
    merge();
    return sorted_.size();
  }

 private:
  static constexpr size_t tail_limit = 1024;

  // The tail into the sorted vector, from the back: no buffer besides the vector's own growth, which is
  // by a quarter rather than double.
  void merge() {
    if (tail_.empty()) return;
    std::sort(tail_.begin(), tail_.end());
    tail_.erase(std::unique(tail_.begin(), tail_.end()), tail_.end());
    const size_t old_size = sorted_.size();
    const size_t needed = old_size + tail_.size();
    if (sorted_.capacity() < needed) sorted_.reserve(needed + needed / 4);
    sorted_.resize(needed);
    size_t from_sorted = old_size;
    size_t from_tail = tail_.size();
    size_t to = needed;
    while (from_tail > 0) {
      if (from_sorted > 0 && tail_[from_tail - 1] < sorted_[from_sorted - 1]) {
        sorted_[--to] = sorted_[--from_sorted];
      } else {
        sorted_[--to] = tail_[--from_tail];
      }
    }
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    tail_.clear();
  }

  std::vector<FileId> sorted_;
  std::vector<FileId> tail_;
};
