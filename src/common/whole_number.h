#pragma once

// Numbers the caller gives as text (a descriptor, a worker count): decimal digits only, no sign, no
// spaces, within int.

#include <climits>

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
