#include "pack/verify_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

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

namespace {

std::string with_errno(const char* what, int err) { return std::string(what) + " " + errno_text(err); }

class VerifyVisitor : public TreeVisitor {
 public:
  explicit VerifyVisitor(const BeneathRoot& links) : links_(links) {}

  long long files = 0;
  long long bad = 0;
  const ManifestHashes* manifest = nullptr;  // when the package has one that was read
  std::string manifest_path;
  std::set<std::string> listed_seen;

  void report(const std::string& path, const std::string& reason) {
    printf("%s: %s\n", path.c_str(), reason.c_str());
    ++bad;
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    if (S_ISREG(entry.st.st_mode)) {
      verify_file(entry);
    } else if (S_ISLNK(entry.st.st_mode) && manifest != nullptr) {
      report(entry.path, "symbolic link: a package with a manifest holds only directories and regular files");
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

 private:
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
    if (check_ciphertext(fd.get(), status.st_size, reason) != 0) report(entry.path, reason);
    if (manifest != nullptr) check_listed(entry, fd.get());
  }

  void check_listed(const WalkEntry& entry, int fd) {
    const auto listed = manifest->find(entry.rel);
    if (listed == manifest->end()) {
      report(entry.path, "not listed in " + manifest_path);
      return;
    }
    listed_seen.insert(entry.rel);
    std::string hex;
    int err = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || sha256_of_fd(fd, hex, err) != 0) {
      report(entry.path, with_errno("cannot read", err != 0 ? err : errno));
    } else if (hex != listed->second) {
      report(entry.path, "does not match its hash in " + manifest_path);
    }
  }

  const BeneathRoot& links_;
};

// The tree's root may be a link too, but only to a place inside the package, and not in a package with a
// manifest, as for patch_apply.
int open_tree_root(int package_fd, const std::string& root_path, UniqueFd& root, VerifyVisitor& verify) {
  int err = 0;
  switch (open_patch_tree(package_fd, verify.manifest == nullptr, root, err)) {
    case PatchTree::opened:
      return 0;
    case PatchTree::outside:
      verify.report(root_path, "link leads outside the package");
      return -1;
    case PatchTree::not_directory:
      verify.report(root_path, "not a directory");
      return -1;
    case PatchTree::unreachable:
      break;
  }
  verify.report(root_path, with_errno("cannot open directory", err));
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

// Reads the manifest (sign/package_manifest.h) and says what went wrong in the packer's words. Returns
// what it says of the package for the summary line.
std::string read_manifest(int package_fd, const std::string& package_path, const PublicKey* key,
                          ManifestHashes& hashes, VerifyVisitor& verify) {
  const std::string manifest_path = package_path + "/manifest";
  const std::string signature_path = package_path + "/manifest.sig";
  PackageManifest manifest = read_package_manifest(package_fd, key);
  using State = PackageManifest::State;
  switch (manifest.state) {
    case State::absent:
    case State::read:
      break;
    case State::missing:
      verify.report(manifest_path, "missing: the package is not signed");
      break;
    case State::unreadable:
      verify.report(manifest_path, with_errno("cannot read", manifest.err));
      break;
    case State::signature_missing:
      verify.report(signature_path, "missing: the package is not signed");
      break;
    case State::signature_unreadable:
      verify.report(signature_path, with_errno("cannot read", manifest.err));
      break;
    case State::signature_bad:
      verify.report(signature_path, "does not verify the manifest with public key id " + public_key_id(*key));
      break;
    case State::malformed:
      verify.report(manifest_path, manifest.error);
      break;
  }
  // Whatever became of the signature, the files are held against a manifest that could be read.
  if (!manifest.parsed) return "";
  hashes = std::move(manifest.hashes);
  verify.manifest = &hashes;
  verify.manifest_path = manifest_path;
  if (key == nullptr) return "; files match the manifest";
  return "; manifest signed with public key id " + public_key_id(*key);
}

}  // namespace

int verify_package(const std::string& package_path, const PublicKey* key) {
  UniqueFd package(open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!package) {
    const int err = errno;
    fprintf(stderr, "patch_pack: cannot open package %s %s\n", package_path.c_str(), errno_text(err).c_str());
    return -1;
  }
  const std::string root_path = package_path + "/patch_data";
  BeneathRoot links;
  VerifyVisitor verify(links);
  ManifestHashes manifest;
  const std::string signed_by = read_manifest(package.get(), package_path, key, manifest, verify);
  UniqueFd root;
  if (open_tree_root(package.get(), root_path, root, verify) == 0 && make_link_root(root.get(), links)) {
    WalkOptions options;
    options.sorted = true;
    walk_tree(root.get(), root_path, options, verify);
    verify_patch_entry(root.get(), links, root_path, verify);
    if (verify.manifest != nullptr) {
      for (const auto& [rel, hex] : manifest) {
        if (verify.listed_seen.count(rel) == 0) verify.report(root_path + "/" + rel, "listed in " + verify.manifest_path + " but missing");
      }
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
