#include "app/tree_walk.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "crypto/dir_entries.h"
#include "crypto/handles.h"
#include "crypto/paths.h"

namespace {

// Reads the whole listing before anything in it is touched, so the temporary files that decryption
// creates beside its targets never show up in it, and no stream stays open during the descent.
int list_directory(const std::string& dir_path, WalkState& state, std::vector<std::string>& names) {
  UniqueDir dir(opendir(dir_path.c_str()));
  if (!dir) {
    fprintf(stderr, "Can't open %s\n", dir_path.c_str());
    return -1;
  }
  struct stat dir_status {};
  if (fstat(dirfd(dir.get()), &dir_status) == 0) {
    state.entered_dirs.insert(FileId{dir_status.st_dev, dir_status.st_ino});
  }
  // A read error ends the listing as if it had reached its end.
  names = read_entry_names(dir.get());
  return 0;
}

void visit_entry(const std::string& child, WalkState& state) {
  // lstat first: only a link costs a second lookup and the resolution of its target.
  struct stat status {};
  bool statted = lstat(child.c_str(), &status) == 0;
  const bool is_link = statted && S_ISLNK(status.st_mode);
  if (is_link) statted = stat(child.c_str(), &status) == 0;
  if (!statted) {
    printf("Unable to stat file: %s\n", child.c_str());
    return;
  }
  if (is_link && !path_is_within(resolved_path(child), state.tree_real_path)) {
    printf("Skipping %s: link leads outside the package\n", child.c_str());
    return;
  }
  const FileId id{status.st_dev, status.st_ino};
  if (S_ISDIR(status.st_mode)) {
    if (state.entered_dirs.count(id) == 0) walk_patch_tree(child, state);
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    printf("Skipping %s: not a regular file\n", child.c_str());
    return;
  }
  if (state.decrypted_files.count(id) != 0) return;
  FileId plaintext_id;
  if (decrypt_file_in_place(child.c_str(), &plaintext_id) == 0) state.decrypted_files.insert(plaintext_id);
}

}  // namespace

int walk_patch_tree(const std::string& dir_path, WalkState& state) {
  std::vector<std::string> names;
  if (list_directory(dir_path, state, names) != 0) return -1;
  for (const std::string& name : names) visit_entry(dir_path + "/" + name, state);
  return 0;
}

int decrypt_package_tree(const char* package_path, WalkState& state) {
  const std::string root = std::string(package_path) + "/patch_data";
  const std::string root_real = resolved_path(root);
  if (root_real.empty()) {
    fprintf(stderr, "Can't open %s\n", root.c_str());
    return -1;
  }
  // patch_data itself may be a link, but only to a place inside the package.
  const std::string package_real = resolved_path(package_path);
  if (package_real.empty() || !path_is_within(root_real, package_real) || root_real == package_real) {
    printf("Skipping %s: link leads outside the package\n", root.c_str());
    return -1;
  }
  state.tree_real_path = root_real;
  return walk_patch_tree(root, state);
}
