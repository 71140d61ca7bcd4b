// SPDX-License-Identifier: MIT
#pragma once

// The parts of messages both tools share. Nothing below apply/ and pack/ prints: functions there return
// what happened, and each tool words it at its boundary.

#include <string>

// "(<errno>:<its text>)", the way every message that names an error shows it.
std::string errno_text(int err);

// Why a cipher stream stopped, or a file could not be put in place, as both tools say it:
std::string open_failed_text(const std::string& path, int err);    // "Open file fail <path> (<errno>:...)"
std::string read_failed_text(int err);                             // "fread fail (<errno>:...)"
std::string write_failed_text(int err);                            // "fwrite fail (<errno>:...)"
extern const char insufficient_memory_text[];                      // "Insufficient memory"
std::string rename_failed_text(const std::string& path, int err);  // "rename fail <path> (<errno>:...)"

// The first entry a removal could not remove: "Unable to remove <path> (<errno>:...)".
std::string removal_failed_text(const std::string& path, int err);
