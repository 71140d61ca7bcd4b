// SPDX-License-Identifier: MIT
#include "common/messages.h"

#include <cstring>

// Builds message text without printing: a fixed phrase, the path where one is given, then the
// error suffix made here, so the number and its wording look alike in every message.
std::string errno_text(int err) { return "(" + std::to_string(err) + ":" + strerror(err) + ")"; }

std::string open_failed_text(const std::string& path, int err) {
  return "Open file fail " + path + " " + errno_text(err);
}

std::string read_failed_text(int err) { return "fread fail " + errno_text(err); }

std::string write_failed_text(int err) { return "fwrite fail " + errno_text(err); }

// Const, yet visible to other sources because the header declares it extern first.
const char insufficient_memory_text[] = "Insufficient memory";

std::string rename_failed_text(const std::string& path, int err) {
  return "rename fail " + path + " " + errno_text(err);
}

std::string removal_failed_text(const std::string& path, int err) {
  return "Unable to remove " + path + " " + errno_text(err);
}
