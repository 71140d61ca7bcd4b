// SPDX-License-Identifier: MIT
#pragma once

// Who could change the patch entry between its decryption and the shell's run of it.
//
// The shell looks the entry's path up again, so when the tool runs as root every step of that lookup
// must be out of other users' reach: the lookup is resolved with the resolve_trusted policy of the one
// resolver (fs/beneath.h), from "/" for an absolute path and from the working directory for a relative
// one, links followed as the kernel follows them.

#include <string>

#include "fs/file_id.h"

// Whether `path` is guarded that way and leads to the regular file `expected`. With `expected` null (no
// entry was found), whether the path leads to nothing and nobody else can make it lead somewhere: the
// lookup ends at a name missing from a directory that only root or the tool's user may add to (not a
// sticky one either).
bool entry_is_guarded(const std::string& path, const FileId* expected);
