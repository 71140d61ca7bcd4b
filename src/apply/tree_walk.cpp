#include "apply/tree_walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "apply/file_decrypt.h"
#include "common/messages.h"
#include "fs/tree_walk.h"

namespace {

class DecryptVisitor : public TreeVisitor {
 public:
  explicit DecryptVisitor(WalkState& state) : state_(state) {}

  WalkStep visit(const WalkEntry& entry, UniqueFd& into) override {
    if (state_.manifest != nullptr && !S_ISDIR(entry.st.st_mode)) return visit_listed(entry);
    if (S_ISLNK(entry.st.st_mode)) return visit_link(entry, into);
    if (S_ISDIR(entry.st.st_mode)) {
      return state_.entered_dirs.count(file_id_of(entry.st)) != 0 ? WalkStep::next : WalkStep::descend;
    }
    if (!S_ISREG(entry.st.st_mode)) {
      printf("Skipping %s: not a regular file\n", entry.path.c_str());
      report(entry.path, "skipped");
      return WalkStep::next;
    }
    decrypt_once(entry.dir_fd, entry.name, entry.st, entry.path);
    return WalkStep::next;
  }

  // Every directory is walked once: marked when it is entered, by the identity of what was opened.
  void enter(const WalkEntry& dir, int) override { state_.entered_dirs.insert(file_id_of(dir.st)); }
  void cannot_examine(const std::string& path, int err) override {
    printf("Unable to stat file: %s\n", path.c_str());
    if (err == ENOENT) {
      report(path, "skipped");  // gone since the listing: nothing left to decrypt
    } else {
      ++state_.other_failures;
      report(path, "failed");
    }
  }
  void cannot_open(const std::string& path, int) override {
    fprintf(stderr, "Can't open %s\n", path.c_str());
    ++state_.other_failures;
    report(path, "failed");
  }

 private:
  WalkStep visit_link(const WalkEntry& entry, UniqueFd& into) {
    BeneathTarget target;
    int err = 0;
    switch (resolve_beneath(state_.root, entry.rel, target, err)) {
      case Beneath::inside:
        break;
      case Beneath::outside:
      case Beneath::absolute:
        printf("Skipping %s: link leads outside the package\n", entry.path.c_str());
        report(entry.path, "skipped");
        return WalkStep::next;
      default:
        printf("Unable to stat file: %s\n", entry.path.c_str());
        report(entry.path, "skipped");
        return WalkStep::next;
    }
    if (S_ISDIR(target.st.st_mode)) {
      if (state_.entered_dirs.count(file_id_of(target.st)) != 0) return WalkStep::next;
      into = std::move(target.dir);
      return WalkStep::descend;
    }
    if (!S_ISREG(target.st.st_mode)) {
      printf("Skipping %s: not a regular file\n", entry.path.c_str());
      report(entry.path, "skipped");
      return WalkStep::next;
    }
    decrypt_once(target.dir.get(), target.name, target.st, entry.path);
    return WalkStep::next;
  }

  // A package whose manifest was checked holds only directories and the regular files it lists.
  WalkStep visit_listed(const WalkEntry& entry) {
    const auto listed = state_.manifest->find(entry.rel);
    if (!S_ISREG(entry.st.st_mode) || listed == state_.manifest->end()) {
      printf("%s changed after the manifest was checked\n", entry.path.c_str());
      ++state_.other_failures;
      report(entry.path, "failed");
      return WalkStep::next;
    }
    decrypt_once(entry.dir_fd, entry.name, entry.st, entry.path, &listed->second);
    return WalkStep::next;
  }

  void decrypt_once(int dir_fd, const std::string& name, const struct stat& st, const std::string& shown,
                    const std::string* expected_sha256 = nullptr) {
    const FileId id = file_id_of(st);
    if (state_.decrypted_files.count(id) != 0 || state_.failed_files.count(id) != 0) return;
    FileId plaintext_id;
    if (decrypt_file_at(dir_fd, name, shown.c_str(), direct_messages(), &plaintext_id, expected_sha256) == 0) {
      state_.decrypted_files.insert(plaintext_id);
      report(shown, "ok");
    } else {
      state_.failed_files.insert(id);
      report(shown, "failed");
    }
  }

  void report(const std::string& path, const char* outcome) {
    if (state_.status != nullptr) state_.status->file(path, outcome);
  }

  WalkState& state_;
};

}  // namespace

int decrypt_package_tree(const Package& pkg, WalkState& state) {
  const std::string root_path = pkg.path + "/patch_data";
  BeneathRoot package_root;
  if (!pkg.dir || make_beneath_root(pkg.dir.get(), true, package_root) != 0) {
    fprintf(stderr, "Can't open %s\n", root_path.c_str());
    return -1;
  }
  BeneathTarget tree;
  int err = 0;
  switch (resolve_beneath(package_root, "patch_data", tree, err)) {
    case Beneath::inside:
      break;
    case Beneath::outside:
    case Beneath::absolute:
      printf("Skipping %s: link leads outside the package\n", root_path.c_str());
      return -1;
    default:
      fprintf(stderr, "Can't open %s\n", root_path.c_str());
      return -1;
  }
  if (!S_ISDIR(tree.st.st_mode)) {
    fprintf(stderr, "Can't open %s\n", root_path.c_str());
    return -1;
  }
  // patch_data may be a link, but only to a place inside the package, not to the package itself.
  if (file_id_of(tree.st) == package_root.id) {
    printf("Skipping %s: link leads outside the package\n", root_path.c_str());
    return -1;
  }
  state.root_fd = std::move(tree.dir);
  if (make_beneath_root(state.root_fd.get(), true, state.root) != 0) {
    fprintf(stderr, "Can't open %s\n", root_path.c_str());
    return -1;
  }
  DecryptVisitor visitor(state);
  return walk_tree(state.root_fd.get(), root_path, WalkOptions{}, visitor);
}
