// SPDX-License-Identifier: MIT
#pragma once

// Numbers given as text (a descriptor, a worker count, a size in a record): decimal digits only, no
// sign, no spaces.

#include <climits>
#include <string>

// Returns true and sets `value` when `text` is such a number; false for anything else (null, empty,
// another character, or more than INT_MAX).
inline bool parse_whole_number(const char* text, int& value) {
  if (text == nullptr || *text == '\0') return false;
  long long sum = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    sum = sum * 10 + (*c - '0');
    if (sum > INT_MAX) return false;
  }
  value = static_cast<int>(sum);
  return true;
}

// The same for the sizes and offsets of the installer's own records: up to 18 digits, so within long long.
inline bool parse_whole_number(const std::string& text, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Splits off the next space-separated word of a record's line: `rest` keeps what follows the space.
inline std::string next_word(std::string& rest) {
  const size_t space = rest.find(' ');
  std::string word = rest.substr(0, space);
  rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  return word;
}
