#include "apply/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/messages.h"
#include "crypto/stream_cipher.h"
#include "decrypt/file_decrypt.h"
#include "decrypt/segmented_decrypt.h"
#include "decrypt/worker_pool.h"
#include "fs/tree_walk.h"
#include "sign/package_manifest.h"
#include "sign/public_key.h"

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Hashes every regular file of the tree and holds it against the manifest; the first problem ends the
// walk. With workers, small files are hashed on them while the walk goes on; the problem reported is
// still the first in the walk's order.
class HashCheck : public TreeVisitor {
 public:
  HashCheck(const ManifestHashes& expected, const std::string& manifest_path, const ProgressState* progress,
            Staging* staged, WorkerPool* pool)
      : expected_(expected), manifest_path_(manifest_path), progress_(progress), staged_(staged), pool_(pool) {}
  ~HashCheck() override { wait_for_hashes(0); }

  std::set<std::string> seen;
  long long files = 0;
  long long bytes = 0;

  // The first problem in the walk's order, once every hash handed out is done; "" when there is none.
  std::string problem() {
    wait_for_hashes(0);
    for (const auto& hashing : hashings_) {
      if (!hashing->problem.empty()) return hashing->problem;
    }
    return problem_;
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    if (!S_ISREG(entry.st.st_mode)) {
      return refuse(entry.path + " is " + kind_of(entry.st.st_mode) +
                    "; a package with a manifest holds only directories and regular files");
    }
    const auto listed = expected_.find(entry.rel);
    if (listed == expected_.end()) return refuse(entry.path + " is not listed in " + manifest_path_);
    ++files;
    bytes += entry.st.st_size;
    std::string staged_hex;
    if (stage(entry, staged_hex)) {
      if (staged_hex != listed->second) return refuse(entry.path + " does not match its hash in " + manifest_path_);
      seen.insert(entry.rel);
      return WalkStep::next;
    }
    UniqueFd fd(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return refuse("cannot read " + entry.path + " " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse(entry.path + " is not a regular file");
    seen.insert(entry.rel);
    auto hashing = std::make_unique<Hashing>();
    hashing->fd = std::move(fd);
    hashing->path = entry.path;
    hashing->expected = &listed->second;
    if (progress_ != nullptr) {
      const auto recorded = progress_->plaintexts.find(entry.rel);
      if (recorded != progress_->plaintexts.end()) hashing->recorded = &recorded->second;
      hashing->in_place = progress_->in_place && progress_->in_place->rel == entry.rel;
    }
    if (pool_ == nullptr) {
      hash_one(*hashing);
      if (!hashing->problem.empty()) return refuse(hashing->problem);
      return WalkStep::next;
    }
    // Each file handed out holds a descriptor: a bounded number of them.
    wait_for_hashes(max_pending_hashes - 1);
    Hashing* job = hashing.get();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++pending_;
    }
    hashings_.push_back(std::move(hashing));
    pool_->submit([this, job] {
      hash_one(*job);
      const std::lock_guard<std::mutex> hold(lock_);
      --pending_;
      done_.notify_all();
    });
    return WalkStep::next;
  }

  void cannot_examine(const std::string& path, int err) override { refuse("cannot read " + path + " " + errno_text(err)); }
  void cannot_open(const std::string& path, int err) override { refuse("cannot read " + path + " " + errno_text(err)); }
  void listing_incomplete(const std::string& path, int err) override {
    refuse("cannot read " + path + " " + errno_text(err));
  }

 private:
  struct Hashing {
    UniqueFd fd;
    std::string path;
    const std::string* expected = nullptr;
    const std::string* recorded = nullptr;  // the plaintext an interrupted run recorded for it
    bool in_place = false;                   // half decrypted where it is by an interrupted run
    std::string problem;  // set by whoever hashes it
  };
  static constexpr int max_pending_hashes = 32;

  void hash_one(Hashing& hashing) {
    std::string hex;
    int err = 0;
    if (sha256_of_fd(hashing.fd.get(), hex, err) != 0) {
      hashing.problem = "cannot read " + hashing.path + (err != 0 ? " " + errno_text(err) : std::string());
    } else if (hex != *hashing.expected && !hashing.in_place &&
               (hashing.recorded == nullptr || hex != *hashing.recorded)) {
      // An interrupted run's plaintext is checked again against its record when the file is decrypted.
      hashing.problem = hashing.path + " does not match its hash in " + manifest_path_;
    }
    hashing.fd.reset();
  }

  void wait_for_hashes(int at_most) {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return pending_ <= at_most; });
  }

  // Decrypts a large file into the staging directory while hashing it, when it may be staged and there
  // is room. On success the plaintext waits there and `hex` holds the hash of what was decrypted.
  bool stage(const WalkEntry& entry, std::string& hex) {
    if (staged_ == nullptr || !staged_->is_open() || entry.st.st_size < segmented_from ||
        entry.st.st_dev != staged_->device() ||
        (progress_ != nullptr && (progress_->plaintexts.count(entry.rel) != 0 ||
                                  (progress_->in_place && progress_->in_place->rel == entry.rel))) ||
        !staged_->take_room(entry.st.st_size)) {
      return false;
    }
    // A file that fails here is decrypted again in its turn, and fails there with its reason.
    const FileResult decrypted = decrypt_file(entry.dir_fd, entry.name, &staged_->dir(), true, pool_);
    if (!decrypted.ok()) return false;
    hex = decrypted.read_sha256;
    staged_->staged[{entry.dir_id, entry.name}] =
        StagedFile{entry.rel, decrypted.staged_name, decrypted.cipher_id, decrypted.plaintext_id, decrypted.plain_sha256};
    return true;
  }

  WalkStep refuse(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return WalkStep::stop;
  }

  const ManifestHashes& expected_;
  const std::string& manifest_path_;
  const ProgressState* progress_;
  Staging* staged_;
  WorkerPool* pool_;
  std::string problem_;  // the walk's own, found where the walk stopped
  std::vector<std::unique_ptr<Hashing>> hashings_;  // in the walk's order
  std::mutex lock_;
  std::condition_variable done_;
  int pending_ = 0;
};

// Counts the regular files of a tree and their bytes, by their own names (links are not followed).
class CountFiles : public TreeVisitor {
 public:
  long long files = 0;
  long long bytes = 0;
  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    if (S_ISREG(entry.st.st_mode)) {
      ++files;
      bytes += entry.st.st_size;
    }
    return WalkStep::next;
  }
};

CheckedPackage refuse(CheckedPackage& checked, Staging* staging, std::string why) {
  checked.verdict = ManifestVerdict::refused;
  checked.refusal = std::move(why);
  if (staging != nullptr) staging->close();  // nothing of a refused package is put in place
  return std::move(checked);
}

// The reason for a manifest that cannot be used, in the installer's words.
std::string manifest_problem(const PackageManifest& manifest, const std::string& package_path, const PublicKey& key) {
  const std::string manifest_path = package_path + "/manifest";
  const std::string signature_path = package_path + "/manifest.sig";
  using State = PackageManifest::State;
  switch (manifest.state) {
    case State::absent:
    case State::read:
      break;
    case State::missing:
      return manifest_path + " is missing; this build installs signed packages only";
    case State::unreadable:
      return "cannot read " + manifest_path + " " + errno_text(manifest.err);
    case State::signature_missing:
      return signature_path + " is missing; this build installs signed packages only";
    case State::signature_unreadable:
      return "cannot read " + signature_path + " " + errno_text(manifest.err);
    case State::signature_bad:
      return "the signature " + signature_path + " does not verify " + manifest_path + " with key id " +
             public_key_id(key);
    case State::malformed:
      return manifest_path + " " + manifest.error;
  }
  return "";
}

}  // namespace

CheckedPackage check_package(const Package& pkg, const ProgressState* progress, Staging* staging, WorkerPool* pool) {
  CheckedPackage checked;
  PublicKey key;
  const bool signed_only = built_in_verify_key(key);
  PackageManifest manifest = read_package_manifest(pkg.dir.get(), signed_only ? &key : nullptr);
  const std::string root_path = pkg.path + "/patch_data";
  int err = 0;
  if (manifest.state == PackageManifest::State::absent) {
    checked.tree_state = pkg.dir ? open_patch_tree(pkg.dir.get(), true, checked.tree, err) : PatchTree::unreachable;
    if (checked.tree_state == PatchTree::opened) {
      CountFiles count;
      walk_tree(checked.tree.get(), root_path, WalkOptions{}, count);
      checked.files = count.files;
      checked.bytes = count.bytes;
    }
    return checked;
  }
  if (manifest.state != PackageManifest::State::read) return refuse(checked, staging, manifest_problem(manifest, pkg.path, key));
  checked.hashes = std::move(manifest.hashes);

  const std::string manifest_path = pkg.path + "/manifest";
  checked.tree_state = open_patch_tree(pkg.dir.get(), false, checked.tree, err);
  if (checked.tree_state != PatchTree::opened) {
    return refuse(checked, staging, root_path + (checked.tree_state == PatchTree::not_directory
                                            ? " is not a directory"
                                            : " cannot be opened " + errno_text(err)));
  }
  std::string problem;
  {
    HashCheck check(checked.hashes, manifest_path, progress, staging, pool);
    walk_tree(checked.tree.get(), root_path, WalkOptions{}, check);
    problem = check.problem();
    checked.files = check.files;
    checked.bytes = check.bytes;
    for (const auto& [rel, hex] : checked.hashes) {
      if (problem.empty() && check.seen.count(rel) == 0) {
        problem = root_path + "/" + rel + " is listed in " + manifest_path + " but missing";
      }
    }
  }
  if (!problem.empty()) return refuse(checked, staging, problem);
  checked.verdict = ManifestVerdict::verified;
  checked.is_signed = signed_only;
  return checked;
}
