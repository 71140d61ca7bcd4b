#include "apply/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "apply/decrypt_queue.h"
#include "common/messages.h"
#include "fs/patch_tree.h"
#include "fs/tree_walk.h"

namespace {

class DecryptVisitor : public TreeVisitor {
 public:
  DecryptVisitor(WalkState& state, DecryptQueue& queue) : state_(state), queue_(queue) {
    if (state_.staged != nullptr) {
      for (const auto& [key, file] : *state_.staged) staged_temps_.insert({key.first, file->temp.name});
    }
  }

  // The temporary files of the files the check decrypted, which the listings may show beside them (and
  // which go away as the files are put in place).
  bool leave_out(const FileId& dir_id, const std::string& name) override {
    return staged_temps_.count({dir_id, name}) != 0;
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd& into) override {
    if (state_.manifest != nullptr && !S_ISDIR(entry.st.st_mode)) return visit_listed(entry);
    if (S_ISLNK(entry.st.st_mode)) return visit_link(entry, into);
    if (S_ISDIR(entry.st.st_mode)) {
      return state_.entered_dirs.count(file_id_of(entry.st)) != 0 ? WalkStep::next : WalkStep::descend;
    }
    if (!S_ISREG(entry.st.st_mode)) return skip(entry.path, "Skipping %s: not a regular file\n");
    decrypt_once(entry.dir_fd, entry.dir_id, entry.name, entry.st, entry.path);
    return WalkStep::next;
  }

  // Every directory is walked once: marked when it is entered, by the identity of what was opened.
  void enter(const WalkEntry& dir, int) override { state_.entered_dirs.insert(file_id_of(dir.st)); }
  void cannot_examine(const std::string& path, int err) override {
    queue_.note().out("Unable to stat file: %s\n", path.c_str());
    // Gone since the listing: nothing left to decrypt. Anything else may hide a file.
    queue_.outcome(path, err == ENOENT ? "skipped" : "failed", err != ENOENT);
  }
  void cannot_open(const std::string& path, int) override {
    queue_.note().err("Can't open %s\n", path.c_str());
    queue_.outcome(path, "failed", true);
  }

 private:
  WalkStep skip(const std::string& path, const char* message) {
    queue_.note().out(message, path.c_str());
    queue_.outcome(path, "skipped", false);
    return WalkStep::next;
  }

  WalkStep visit_link(const WalkEntry& entry, UniqueFd& into) {
    for (;;) {
      BeneathTarget target;
      int err = 0;
      switch (resolve_beneath(state_.root, entry.rel, target, err)) {
        case Beneath::inside:
          break;
        case Beneath::outside:
        case Beneath::absolute:
          return skip(entry.path, "Skipping %s: link leads outside the package\n");
        default:
          return skip(entry.path, "Unable to stat file: %s\n");
      }
      if (S_ISDIR(target.st.st_mode)) {
        if (state_.entered_dirs.count(file_id_of(target.st)) != 0) return WalkStep::next;
        into = std::move(target.dir);
        return WalkStep::descend;
      }
      if (!S_ISREG(target.st.st_mode)) return skip(entry.path, "Skipping %s: not a regular file\n");
      struct stat dir_st {};
      if (fstat(target.dir.get(), &dir_st) != 0) return skip(entry.path, "Unable to stat file: %s\n");
      // A file a worker is on: once it is done the link leads to its plaintext; look again.
      const DecryptQueue::Seen seen = queue_.seen(file_id_of(dir_st), target.name, file_id_of(target.st));
      if (seen == DecryptQueue::Seen::done) return WalkStep::next;
      if (seen == DecryptQueue::Seen::look_again) continue;
      // A file in another directory: done before the walk goes on, so that its temporary file never shows
      // in that directory's listing.
      queue_.decrypt(target.dir.get(), target.name, entry.path, target.st, file_id_of(dir_st), nullptr, true);
      return WalkStep::next;
    }
  }

  // A package whose manifest was checked holds only directories and the regular files it lists.
  WalkStep visit_listed(const WalkEntry& entry) {
    const auto listed = state_.manifest->find(entry.rel);
    if (!S_ISREG(entry.st.st_mode) || listed == state_.manifest->end()) {
      queue_.note().out("%s changed after the manifest was checked\n", entry.path.c_str());
      queue_.outcome(entry.path, "failed", true);
      return WalkStep::next;
    }
    if (state_.staged != nullptr) {
      const auto staged = state_.staged->find({entry.dir_id, entry.name});
      if (staged != state_.staged->end()) {
        queue_.commit_staged(*staged->second, entry.path);
        state_.staged->erase(staged);
        return WalkStep::next;
      }
    }
    decrypt_once(entry.dir_fd, entry.dir_id, entry.name, entry.st, entry.path, &listed->second);
    return WalkStep::next;
  }

  // No file is decrypted twice in a run: one reached again (a hard link to it, a link after it) is left
  // alone once it is done, and waited for while a worker is on it.
  void decrypt_once(int dir_fd, const FileId& dir_id, const std::string& name, struct stat st,
                    const std::string& shown, const std::string* expected_sha256 = nullptr) {
    for (;;) {
      const DecryptQueue::Seen seen = queue_.seen(dir_id, name, file_id_of(st));
      if (seen == DecryptQueue::Seen::done) return;
      if (seen == DecryptQueue::Seen::no) break;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    }
    queue_.decrypt(dir_fd, name, shown, st, dir_id, expected_sha256);
  }

  WalkState& state_;
  DecryptQueue& queue_;
  std::set<std::pair<FileId, std::string>> staged_temps_;
};

}  // namespace

int decrypt_package_tree(const Package& pkg, WalkState& state, WorkerPool* pool) {
  const std::string root_path = pkg.path + "/patch_data";
  int err = 0;
  const PatchTree tree = pkg.dir ? open_patch_tree(pkg.dir.get(), state.root_fd, err) : PatchTree::unreachable;
  if (tree == PatchTree::outside) {
    printf("Skipping %s: link leads outside the package\n", root_path.c_str());
    return -1;
  }
  if (tree != PatchTree::opened || make_beneath_root(state.root_fd.get(), true, state.root) != 0) {
    fprintf(stderr, "Can't open %s\n", root_path.c_str());
    return -1;
  }
  DecryptQueue queue(state, pool);
  DecryptVisitor visitor(state, queue);
  const int walked = walk_tree(state.root_fd.get(), root_path, WalkOptions{}, visitor);
  queue.finish();
  return walked;
}
