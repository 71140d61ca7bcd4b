// SPDX-License-Identifier: MIT
#pragma once

// The parts of messages both tools share. Nothing below apply/ and pack/ prints: functions there return
// what happened, and each tool words it at its boundary.

#include <string>

// "(<errno>:<its text>)", the way every message that names an error shows it.
std::string errno_text(int err);
