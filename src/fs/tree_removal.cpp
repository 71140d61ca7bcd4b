// SPDX-License-Identifier: MIT
#include "fs/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>

#include "common/worker_pool.h"
#include "fs/tree_walk.h"
#include "fs/unique_fd.h"

namespace {

// Fewer names than this a worker are not worth handing out.
constexpr size_t names_a_worker = 8;
// A directory's files wait for their removal in batches of at most this many names.
constexpr size_t names_a_batch = 4096;

class RemovalVisitor : public TreeVisitor {
 public:
  RemovalVisitor(RemovalReport& report, const FileId& root, const char* last, WorkerPool* pool)
      : report_(report), root_(root), last_(last), pool_(pool) {}

  bool leave_out(const FileId& dir_id, const std::string& name) override {
    // The directory's identity is compared as well as the name, so only the entry directly in the
    // root is spared: with `last` "manifest", a "sub/manifest" is still deleted.
    return last_ != nullptr && dir_id == root_ && name == last_;
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (S_ISDIR(entry.st.st_mode)) {
      // The walk lets go of this directory's descriptor as it descends: its files go first.
      remove_files();
      return WalkStep::descend;
    }
    if (files_.empty()) {
      files_dir_ = entry.dir_fd;
      files_path_.assign(entry.path, 0, entry.path.size() - entry.name.size() - 1);
    }
    files_.push_back(entry.name);
    if (files_.size() >= names_a_batch) remove_files();
    return WalkStep::next;
  }

  void leave(const WalkEntry& dir, int) override {
    remove_files();
    if (dir.rel.empty()) return;  // the root stays: the caller removes its name
    if (dir.dir_fd < 0) {
      report_.report(dir.path, ESTALE);
      return;
    }
    // Only the directory that was emptied, not one swapped in for it meanwhile.
    remove_name_if_unchanged(dir.dir_fd, dir.name, file_id_of(dir.st), AT_REMOVEDIR, dir.path, report_);
  }

  // Gone already is removed; anything else that was not walked, or not all of it, is left and named.
  void cannot_examine(const std::string& path, int err) override {
    if (err != ENOENT) report_.report(path, err);
  }
  void cannot_open(const std::string& path, int err) override {
    if (err != ENOENT) report_.report(path, err);
  }
  void listing_incomplete(const std::string& path, int err) override { report_.report(path, err); }

 private:
  // The files of the directory at hand, seen since the last batch.
  void remove_files() {
    if (files_.empty()) return;
    remove_names(files_dir_, files_, files_path_, pool_, report_);
    files_.clear();
  }

  RemovalReport& report_;
  FileId root_;
  const char* last_;
  WorkerPool* pool_;
  int files_dir_ = -1;
  std::string files_path_;
  std::vector<std::string> files_;
};

}  // namespace

void remove_names(int dir_fd, const std::vector<std::string>& names, const std::string& shown_path, WorkerPool* pool,
                  RemovalReport& report) {
  std::vector<int> errs(names.size(), 0);
  auto remove_part = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (unlinkat(dir_fd, names[i].c_str(), 0) != 0 && errno != ENOENT) errs[i] = errno;
    }
  };
  const size_t parts =
      pool == nullptr ? 1 : std::clamp<size_t>(names.size() / names_a_worker, 1, static_cast<size_t>(pool->size()) + 1);
  const size_t per_part = (names.size() + parts - 1) / parts;
  if (parts == 1) {
    remove_part(0, names.size());
  } else {
    std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
    for (size_t part = 1; part < parts; ++part) {
      pool->submit([&, part] {
        remove_part(std::min(names.size(), part * per_part), std::min(names.size(), (part + 1) * per_part));
        done.count_down();
      });
    }
    remove_part(0, per_part);
    done.wait();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (errs[i] != 0) {
      report.report(shown_path + "/" + names[i], errs[i]);
      break;
    }
  }
}

// The first failure wins. Later ones are often its consequences, such as ENOTEMPTY on the parent
// of a file that could not be unlinked, and would hide the cause.
void RemovalReport::report(const std::string& shown_path, int code) {
  if (failed) return;
  failed = true;
  path = shown_path;
  err = code;
}

void remove_name_if_unchanged(int parent_fd, const std::string& name, const FileId& expected, int flags,
                              const std::string& shown_path, RemovalReport& report) {
  struct stat now {};
  if (fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) report.report(shown_path, errno);
  } else if (file_id_of(now) != expected) {
    report.report(shown_path, ESTALE);
  } else if (unlinkat(parent_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
    report.report(shown_path, errno);
  }
}

void empty_directory(int dir_fd, const std::string& shown_path, RemovalReport& report, const char* last,
                     WorkerPool* pool) {
  struct stat st {};
  FileId root;
  if (fstat(dir_fd, &st) == 0) root = file_id_of(st);
  RemovalVisitor visitor(report, root, last, pool);
  walk_tree(dir_fd, shown_path, WalkOptions{}, visitor);
  // Kept while anything else is left: it says what is left to do.
  if (last != nullptr && !report.failed && unlinkat(dir_fd, last, 0) != 0 && errno != ENOENT) {
    report.report(shown_path + "/" + last, errno);
  }
}

// Returns true when nothing was there to begin with. The result reads `report.failed`, so a report
// that already holds a failure makes it false even if this removal succeeds.
bool remove_entry_tree(int parent_fd, const std::string& name, const std::string& shown_path, RemovalReport& report,
                       const FileId* expected) {
  struct stat st {};
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) report.report(shown_path, errno);
    return !report.failed;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) report.report(shown_path, errno);
    return !report.failed;
  }
  UniqueFd dir(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!dir || fstat(dir.get(), &opened) != 0) {
    if (errno != ENOENT) report.report(shown_path, errno);
    return !report.failed;
  }
  // Checked on the open descriptor, before anything is deleted, so a directory other than the
  // expected one keeps its contents.
  if (expected != nullptr && file_id_of(opened) != *expected) {
    report.report(shown_path, ESTALE);
    return false;
  }
  empty_directory(dir.get(), shown_path, report);
  // Takes the identity from the opened descriptor, not from the earlier lookup by name, so it
  // matches the directory just emptied.
  remove_name_if_unchanged(parent_fd, name, file_id_of(opened), AT_REMOVEDIR, shown_path, report);
  return !report.failed;
}
