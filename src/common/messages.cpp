// SPDX-License-Identifier: MIT
#include "common/messages.h"

#include <cstring>

std::string errno_text(int err) { return "(" + std::to_string(err) + ":" + strerror(err) + ")"; }
