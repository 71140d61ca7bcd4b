// SPDX-License-Identifier: MIT
#include "apply/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file_id.h"
#include "fs/path_text.h"
#include "progress/journal.h"

namespace {

bool is_file_system_root(const struct stat& st) {
  struct stat root {};
  return stat("/", &root) == 0 && file_id_of(root) == file_id_of(st);
}

}  // namespace

bool open_package(const char* path, Package& pkg, int* err) {
  pkg.path = path;
  const std::string trimmed = without_trailing_slashes(path);
  pkg.name = last_component(trimmed);
  pkg.protected_name = pkg.name == "." || pkg.name == ".." || trimmed == "/";
  const auto failed = [err](int code) {
    *err = code;
    return false;
  };
  if (trimmed.empty()) return failed(ENOENT);
  pkg.parent.reset(open(parent_of(trimmed).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!pkg.parent) return failed(errno);
  if (fstatat(pkg.parent.get(), pkg.name.c_str(), &pkg.entry_st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  pkg.is_link = S_ISLNK(pkg.entry_st.st_mode);
  // Not followed unless it was a link when looked at: one swapped in since is not opened.
  const int follow = pkg.is_link ? 0 : O_NOFOLLOW;
  pkg.dir.reset(openat(pkg.parent.get(), pkg.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  if (!pkg.dir) return failed(errno);
  struct stat dir_st {};
  if (!pkg.is_link && fstat(pkg.dir.get(), &dir_st) == 0 && is_file_system_root(dir_st)) pkg.protected_name = true;
  return true;
}

bool is_package(const Package& pkg, int* err) {
  struct stat st {};
  *err = EBADF;
  if (!pkg.dir) return false;
  if (fstatat(pkg.dir.get(), "patch_data", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  *err = errno;
  return false;
}

bool package_in_place(const Package& pkg) {
  struct stat now {};
  if (!pkg.parent || fstatat(pkg.parent.get(), pkg.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (file_id_of(now) != file_id_of(pkg.entry_st)) return false;
  if (pkg.is_link) return true;
  // The directory opened must still be the one the name leads to.
  struct stat opened {};
  return fstat(pkg.dir.get(), &opened) == 0 && file_id_of(opened) == file_id_of(now);
}

RemovalReport remove_package(Package& pkg, WorkerPool* pool) {
  RemovalReport report;
  if (pkg.protected_name) {
    report.report(pkg.path, EINVAL);
    return report;
  }
  if (!pkg.dir) return report;
  const std::string shown = without_trailing_slashes(pkg.path);
  // A link: the link alone goes. A directory: whatever keeps its name from going (a parent that is not
  // writable), it is still emptied, so that nothing of the package stays behind that could be removed.
  // Either name goes only while it is what was opened.
  // The marker goes last: a run cut short while removing finds the package it was removing, and
  // finishes the removal.
  if (!pkg.is_link) empty_directory(pkg.dir.get(), shown, report, marker_name, pool);
  remove_name_if_unchanged(pkg.parent.get(), pkg.name, file_id_of(pkg.entry_st), pkg.is_link ? 0 : AT_REMOVEDIR,
                           shown, report);
  // The directory a link leads to stays, but not the marker the install put in it.
  if (pkg.is_link && !report.failed) unlinkat(pkg.dir.get(), marker_name, 0);
  return report;
}
