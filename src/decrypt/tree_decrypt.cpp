#include "decrypt/tree_decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "decrypt/decrypt_queue.h"
#include "fs/beneath.h"
#include "fs/tree_walk.h"

namespace {

class DecryptVisitor : public TreeVisitor {
 public:
  DecryptVisitor(const BeneathRoot& root, const ManifestHashes* manifest, Staging& staged, DecryptQueue& queue)
      : root_(root), manifest_(manifest), staged_(staged), queue_(queue) {}

  // The temporary files of the files staged ahead, which the listings may show beside them.
  bool leave_out(const FileId& dir_id, const std::string& name) override { return staged_.holds_temp(dir_id, name); }

  WalkStep visit(const WalkEntry& entry, UniqueFd& into) override {
    if (manifest_ != nullptr && !S_ISDIR(entry.st.st_mode)) return visit_listed(entry);
    if (S_ISLNK(entry.st.st_mode)) return visit_link(entry, into);
    if (S_ISDIR(entry.st.st_mode)) {
      return entered_dirs_.count(file_id_of(entry.st)) != 0 ? WalkStep::next : WalkStep::descend;
    }
    if (!S_ISREG(entry.st.st_mode)) return note(TreeEvent::Kind::not_regular, entry.path);
    decrypt_once(entry.dir_fd, entry.dir_id, entry.name, entry.st, entry.path);
    return WalkStep::next;
  }

  // Every directory is walked once: marked when it is entered, by the identity of what was opened.
  void enter(const WalkEntry& dir, int) override { entered_dirs_.insert(file_id_of(dir.st)); }
  void cannot_examine(const std::string& path, int err) override {
    // Gone since the listing: nothing left to decrypt. Anything else may hide a file.
    note(err == ENOENT ? TreeEvent::Kind::gone : TreeEvent::Kind::unexaminable, path, err);
  }
  void cannot_open(const std::string& path, int err) override { note(TreeEvent::Kind::unopenable, path, err); }

 private:
  WalkStep note(TreeEvent::Kind kind, const std::string& path, int err = 0) {
    TreeEvent event;
    event.kind = kind;
    event.path = path;
    event.err = err;
    queue_.note(std::move(event));
    return WalkStep::next;
  }

  WalkStep visit_link(const WalkEntry& entry, UniqueFd& into) {
    for (;;) {
      BeneathTarget target = resolve_beneath(root_, entry.rel);
      switch (target.verdict) {
        case Beneath::inside:
          break;
        case Beneath::outside:
        case Beneath::absolute:
          return note(TreeEvent::Kind::link_outside, entry.path);
        default:
          return note(TreeEvent::Kind::link_nowhere, entry.path, target.err);
      }
      if (S_ISDIR(target.st.st_mode)) {
        if (entered_dirs_.count(file_id_of(target.st)) != 0) return WalkStep::next;
        into = std::move(target.dir);
        return WalkStep::descend;
      }
      if (!S_ISREG(target.st.st_mode)) return note(TreeEvent::Kind::not_regular, entry.path);
      struct stat dir_st {};
      if (fstat(target.dir.get(), &dir_st) != 0) return note(TreeEvent::Kind::link_nowhere, entry.path, errno);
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
    const auto listed = manifest_->find(entry.rel);
    if (!S_ISREG(entry.st.st_mode) || listed == manifest_->end()) return note(TreeEvent::Kind::changed, entry.path);
    if (std::optional<StagedFile> staged = staged_.take(entry.dir_id, entry.name)) {
      queue_.commit_staged(std::move(*staged), entry.path);
      return WalkStep::next;
    }
    decrypt_once(entry.dir_fd, entry.dir_id, entry.name, entry.st, entry.path, &listed->second);
    return WalkStep::next;
  }

  // No file is decrypted twice in a run: one reached again (a hard link to it, a link after it) is left
  // alone once it is done, and waited for while a worker is on it.
  void decrypt_once(int dir_fd, const FileId& dir_id, const std::string& name, struct stat st,
                    const std::string& path, const std::string* expected_sha256 = nullptr) {
    for (;;) {
      const DecryptQueue::Seen seen = queue_.seen(dir_id, name, file_id_of(st));
      if (seen == DecryptQueue::Seen::done) return;
      if (seen == DecryptQueue::Seen::no) break;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    }
    queue_.decrypt(dir_fd, name, path, st, dir_id, expected_sha256);
  }

  const BeneathRoot& root_;
  const ManifestHashes* manifest_;
  Staging& staged_;
  DecryptQueue& queue_;
  std::set<FileId> entered_dirs_;  // directories walked or being walked in this run
};

}  // namespace

DecryptResult decrypt_tree(UniqueFd tree, const std::string& tree_path, const ManifestHashes* manifest,
                           Staging& staged, WorkerPool* pool, TreeReport& report) {
  DecryptResult result;
  BeneathRoot root;
  if (!tree || !make_beneath_root(tree.get(), true, root)) return result;
  DecryptTally tally;
  {
    DecryptQueue queue(report, tally, pool);
    DecryptVisitor visitor(root, manifest, staged, queue);
    walk_tree(tree.get(), tree_path, WalkOptions{}, visitor);
    queue.finish();
  }
  // Whatever was staged for files the walk did not reach is not put in place.
  staged.clear();
  result.tree = std::move(tree);
  result.decrypted = std::move(tally.decrypted);
  result.failures = tally.failures();
  return result;
}
