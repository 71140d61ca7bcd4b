#pragma once

// Who could change the patch entry between its decryption and the shell's run of it.
//
// The shell looks the entry's path up again, so when the tool runs as root every step of that lookup
// must be out of other users' reach: every directory from "/" down to the entry (for a relative path:
// from "/" down to the working directory, then on) owned by root or the tool's own user and not
// writable by group or others, except a sticky one (like /tmp), where only the owner of an entry may
// rename or remove it, so the entry taken from it must be root's or the tool's user's; links on the
// way are followed as the kernel does (at most 40) and the same holds for every directory they lead
// through; the entry itself a regular file owned by root or the tool's user, not writable by group or
// others.

#include <string>

#include "fs/file_id.h"

// Whether `path` is guarded that way and leads to the file `expected`. With `expected` null (no entry
// was found), whether the path leads to nothing and nobody else can make it lead somewhere: the lookup
// ends at a name missing from a directory that only root or the tool's user may add to (not a sticky
// one either). Returns true or false; prints nothing.
bool entry_is_guarded(const std::string& path, const FileId* expected);
