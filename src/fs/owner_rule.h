// SPDX-License-Identifier: MIT
#pragma once

// The owner rule: whether anyone but root and this process's own user could change an entry, and so
// what a root run reads from it. An entry keeps to the rule when it is owned by root or this process's
// user and no other user may write it (trusted_owner and others_may_write, fs/beneath.h: the same rule
// the lookup of the patch entry keeps). A symbolic link keeps to it by its owner alone (its mode means
// nothing).

#include <sys/stat.h>

#include <string>

bool keeps_owner_rule(const struct stat& st);

// Whether the directory open at `dir_fd` and everything below it (links not followed) keep the owner
// rule; where not, `offender` names the first entry that does not (or that could not be examined),
// below `path`.
bool tree_keeps_owner_rule(int dir_fd, const std::string& path, std::string* offender);

// Whether every directory above the one open at `dir_fd`, up to "/", is out of other users' reach
// (dir_out_of_others_reach, fs/beneath.h: sticky directories such as /tmp allowed). Where not, `offender` names the first that is
// not, by the path the kernel knows it by.
bool ancestors_keep_owner_rule(int dir_fd, std::string* offender);
