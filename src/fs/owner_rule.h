#pragma once

// The owner rule: whether anyone but root and this process's own user could change an entry, and so
// what a root run reads from it. An entry keeps to the rule when it is owned by root or this process's
// user and no other user may write it: not writable by others, and by its group only where the group is
// root's (gid 0). A symbolic link keeps to it by its owner alone (its mode means nothing).

#include <sys/stat.h>

#include <string>

bool keeps_owner_rule(const struct stat& st);

// Whether the directory open at `dir_fd` and everything below it (links not followed) keep the owner
// rule; where not, `offender` names the first entry that does not (or that could not be examined),
// below `path`.
bool tree_keeps_owner_rule(int dir_fd, const std::string& path, std::string* offender);
