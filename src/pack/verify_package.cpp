// SPDX-License-Identifier: MIT
#include "pack/verify_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "crypto/stream_cipher.h"
#include "fs/beneath.h"
#include "fs/patch_tree.h"
#include "fs/tree_walk.h"
#include "fs/unique_fd.h"
#include "pack/ciphertext_check.h"
#include "pack/link_resolve.h"
#include "sign/manifest.h"
#include "sign/package_manifest.h"
#include "sign/signed_check.h"

namespace {

std::string with_errno(const char* what, int err) { return std::string(what) + " " + errno_text(err); }

class VerifyVisitor : public TreeVisitor {
 public:
  explicit VerifyVisitor(const BeneathRoot& links) : links_(links) {}

  long long files = 0;
  long long bad = 0;
  SignedCheck* signed_check = nullptr;  // when the package's signed files were read and believed

  void report(const std::string& path, const std::string& reason) { report_line(path + ": " + reason); }

  // A problem of the signed files, in the words the installer refuses it with.
  void report_line(const std::string& line) {
    printf("%s\n", line.c_str());
    ++bad;
  }

  void enter(const WalkEntry& dir, int) override {
    if (dir.rel.empty()) check_signed(dir);
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (signed_check != nullptr) signed_check->found(entry.rel);
    if (signed_check != nullptr && !check_signed(entry) && !S_ISDIR(entry.st.st_mode) && !S_ISREG(entry.st.st_mode)) {
      return WalkStep::next;
    }
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    if (S_ISREG(entry.st.st_mode)) {
      verify_file(entry);
    } else if (S_ISLNK(entry.st.st_mode)) {
      // Never followed: the target is checked where it stands; the link must stay inside.
      const BeneathTarget target = resolve_beneath(links_, entry.rel);
      if (!target.found()) report(entry.path, describe_link_problem(target, "the package"));
    } else {
      report(entry.path, "not a regular file");
    }
    return WalkStep::next;
  }

  void cannot_examine(const std::string& path, int err) override { report(path, with_errno("cannot examine", err)); }
  void cannot_open(const std::string& path, int err) override { report(path, with_errno("cannot open directory", err)); }
  // The names after the break were never checked: the package does not verify.
  void listing_incomplete(const std::string& path, int err) override {
    report(path, with_errno("cannot read directory", err));
  }

 private:
  // What the signed files say of it: its kind, mode and a file's size.
  bool check_signed(const WalkEntry& entry) {
    if (signed_check == nullptr) return true;
    const std::string problem = signed_check->entry_problem(entry.path, entry.rel, entry.st);
    if (problem.empty()) return true;
    report_line(problem);
    return false;
  }

  void verify_file(const WalkEntry& entry) {
    ++files;
    // O_NOFOLLOW | O_NONBLOCK: an entry swapped for a link or a named pipe meanwhile is neither followed
    // nor waited on.
    UniqueFd fd(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      report(entry.path, with_errno("cannot read", errno));
      return;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
      report(entry.path, with_errno("cannot examine", errno));
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      report(entry.path, "not a regular file");
      return;
    }
    std::string reason;
    // An empty file where no signature lists the files is what the installer leaves as it is (there is
    // nothing to decrypt): no problem here either.
    if (signed_check == nullptr && status.st_size == 0) return;
    if (check_ciphertext(fd.get(), status.st_size, reason) != 0) report(entry.path, reason);
    if (signed_check != nullptr) check_listed(entry, fd.get());
  }

  void check_listed(const WalkEntry& entry, int fd) {
    if (signed_check->listed_file(entry.rel) == nullptr) return;  // said by check_signed
    std::string hex;
    int err = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || sha256_of_fd(fd, hex, err, signed_check->signed_size(entry.rel)) != 0) {
      report(entry.path, with_errno("cannot read", err != 0 ? err : errno));
      return;
    }
    const std::string problem = signed_check->hash_problem(entry.path, entry.rel, hex);
    if (!problem.empty()) report_line(problem);
  }

  const BeneathRoot& links_;
};

// The tree's root may be a link too, but only to a place inside the package, and not in a package with
// signed files, as for patch_apply.
int open_tree_root(int package_fd, const std::string& root_path, bool signed_files, UniqueFd& root,
                   VerifyVisitor& verify) {
  int err = 0;
  const PatchTree state = open_patch_tree(package_fd, !signed_files, root, err);
  if (state == PatchTree::opened) return 0;
  if (signed_files) {
    verify.report_line(signed_tree_problem(root_path, state, err));
  } else if (state == PatchTree::outside) {
    verify.report(root_path, "link leads outside the package");
  } else if (state == PatchTree::not_directory) {
    verify.report(root_path, "not a directory");
  } else {
    verify.report(root_path, with_errno("cannot open directory", err));
  }
  return -1;
}

// The patch entry may be a link, as long as it stays inside and leads to a regular file (a link leading
// elsewhere was reported by the walk).
void verify_patch_entry(int root_fd, const BeneathRoot& links, const std::string& root_path, VerifyVisitor& verify) {
  const std::string entry = root_path + "/patch";
  struct stat status {};
  if (fstatat(root_fd, "patch", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    printf("patch entry %s is missing\n", entry.c_str());
    ++verify.bad;
    return;
  }
  if (S_ISLNK(status.st_mode)) {
    const BeneathTarget target = resolve_beneath(links, "patch");
    if (!target.found()) return;
    status = target.st;
  }
  if (!S_ISREG(status.st_mode)) {
    printf("patch entry %s is not a regular file\n", entry.c_str());
    ++verify.bad;
  }
}

// Reads the signed files (sign/package_manifest.h) and says what is wrong with them in the installer's
// words. Returns what it says of the package for the summary line.
std::string read_manifest(int package_fd, const std::string& package_path, const std::vector<PublicKey>& keys,
                          PackageManifest& manifest, VerifyVisitor& verify) {
  manifest = read_package_manifest(package_fd, keys);
  using State = PackageManifest::State;
  if (manifest.state == State::foreign) return "; its manifest has no manifest.sig and is not patch_pack's";
  const std::string problem = manifest_problem(manifest, package_path, keys);
  if (!problem.empty()) verify.report_line(problem);
  if (manifest.state != State::read) return "";
  if (keys.empty()) return "; files match the manifest";
  return "; manifest signed with public key id " + manifest.key_id;
}

}  // namespace

int verify_package(const std::string& package_path, const std::vector<PublicKey>& keys) {
  UniqueFd package(open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!package) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot open package %s %s\n", package_path.c_str(), errno_text(err).c_str());
    return -1;
  }
  const std::string root_path = package_path + "/patch_data";
  BeneathRoot links;
  VerifyVisitor verify(links);
  PackageManifest manifest;
  const std::string signed_by = read_manifest(package.get(), package_path, keys, manifest, verify);
  const bool signed_files = manifest.state != PackageManifest::State::absent &&
                            manifest.state != PackageManifest::State::foreign;
  SignedCheck signed_check(manifest, package_path);
  if (manifest.state == PackageManifest::State::read) verify.signed_check = &signed_check;
  UniqueFd root;
  if (open_tree_root(package.get(), root_path, signed_files, root, verify) == 0 && make_link_root(root.get(), links)) {
    WalkOptions options;
    options.sorted = true;
    walk_tree(root.get(), root_path, options, verify);
    verify_patch_entry(root.get(), links, root_path, verify);
    if (verify.signed_check != nullptr) {
      for (const std::string& problem : signed_check.missing()) verify.report_line(problem);
    }
  }
  if (verify.bad != 0) {
    fflush(stdout);
    fprintf(stderr, "patch_pack: %s failed verification: %lld problem%s\n", package_path.c_str(), verify.bad,
            verify.bad == 1 ? "" : "s");
    return -1;
  }
  printf("%s: all %lld files decrypt with valid padding; patch entry present%s\n", root_path.c_str(), verify.files,
         signed_by.c_str());
  return 0;
}
