// SPDX-License-Identifier: MIT
#include "entry/entry_guard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/beneath.h"
#include "fs/unique_fd.h"

// Resolves the path under resolve_trusted and compares where it ends with what the caller expects;
// an empty path or a failed setup step counts as not guarded.
bool entry_is_guarded(const std::string& path, const FileId* expected) {
  if (path.empty()) return false;
  const UniqueFd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  BeneathRoot root;
  if (!top || !here || !make_beneath_root(top.get(), false, root)) return false;
  const BeneathTarget target = resolve_path(root, path, resolve_trusted, here.get());
  // A missing verdict with another errno does not count as absent.
  if (expected == nullptr) return target.verdict == Beneath::missing && target.err == ENOENT;
  return target.found() && S_ISREG(target.st.st_mode) && file_id_of(target.st) == *expected;
}
