/*
 * Decides whether a package's manifest vouches for the whole of patch_data. check_manifest reads
 * the manifest, verifies its signature over the raw bytes when a key is built in, and only then
 * parses it and walks the tree with HashCheck as the visitor. A large file may be decrypted and
 * hashed in one read and kept in `staged`; other files are only hashed, inline or on the pool.
 * Workers touch their own Hashing and, under `lock_`, the pending count. The verdict needs
 * problem() after the walk, because that call waits for the workers.
 */
#include "apply/manifest_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "apply/file_decrypt.h"
#include "apply/segmented_decrypt.h"
#include "apply/worker_pool.h"
#include "common/messages.h"
#include "crypto/stream_cipher.h"
#include "fs/small_file.h"
#include "fs/tree_walk.h"
#include "fs/unique_fd.h"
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
  HashCheck(const ManifestHashes& expected, const std::string& manifest_path, StagedFiles& staged, WorkerPool* pool)
      : expected_(expected), manifest_path_(manifest_path), staged_(staged), pool_(pool) {}
  // Queued jobs use this object and its Hashing entries, so no member may go while one is still
  // pending.
  ~HashCheck() override { wait_for_hashes(0); }

  // Relative paths that were opened or staged, noted even before their hash is known.
  // check_manifest looks here for listed files the walk did not meet.
  std::set<std::string> seen;

  // The first problem in the walk's order, once every hash handed out is done; "" when there is none.
  std::string problem() {
    wait_for_hashes(0);
    // The handed-out files come before `problem_`: they were met before the walk stopped, so a
    // mismatch among them is the earlier problem. Without a pool this list stays empty.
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
    std::string staged_hex;
    // `staged_hex` counts only when stage() returns true; on false the file falls through to plain
    // hashing. A mismatch here leaves the file in `staged_`, which check_manifest clears on
    // refusal.
    if (stage(entry, staged_hex)) {
      if (staged_hex != listed->second) return refuse(entry.path + " does not match its hash in " + manifest_path_);
      seen.insert(entry.rel);
      return WalkStep::next;
    }
    // The entry can be replaced after the walk looked at it: O_NOFOLLOW fails on a link, and
    // O_NONBLOCK keeps a named pipe from blocking the open. The fstat below checks the type again
    // on what was really opened.
    UniqueFd fd(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return refuse("cannot read " + entry.path + " " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse(entry.path + " is not a regular file");
    seen.insert(entry.rel);
    auto hashing = std::make_unique<Hashing>();
    hashing->fd = std::move(fd);
    hashing->path = entry.path;
    // Points into the manifest's map, which must stay unchanged until the hashes are done.
    hashing->expected = &listed->second;
    if (pool_ == nullptr) {
      hash_one(*hashing);
      if (!hashing->problem.empty()) return refuse(hashing->problem);
      return WalkStep::next;
    }
    // Each file handed out holds a descriptor: a bounded number of them.
    wait_for_hashes(max_pending_hashes - 1);
    // The job keeps a plain pointer: growing `hashings_` moves the unique_ptrs, not the Hashing
    // they own.
    Hashing* job = hashing.get();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // Counted before submit, so that a worker finishing at once cannot take the count below
      // zero.
      ++pending_;
    }
    hashings_.push_back(std::move(hashing));
    pool_->submit([this, job] {
      hash_one(*job);
      const std::lock_guard<std::mutex> hold(lock_);
      --pending_;
      // Notified with the lock held: a waiter, which may be the destructor, cannot go on and
      // destroy `done_` during this call.
      done_.notify_all();
    });
    return WalkStep::next;
  }

  void cannot_examine(const std::string& path, int err) override { refuse("cannot read " + path + " " + errno_text(err)); }
  void cannot_open(const std::string& path, int err) override { refuse("cannot read " + path + " " + errno_text(err)); }
  // An incomplete listing could hide an unlisted file, so it refuses the package even if every
  // listed file was seen.
  void listing_incomplete(const std::string& path, int err) override {
    refuse("cannot read " + path + " " + errno_text(err));
  }

 private:
  struct Hashing {
    UniqueFd fd;
    std::string path;
    const std::string* expected = nullptr;
    std::string problem;  // set by whoever hashes it
  };
  static constexpr int max_pending_hashes = 32;

  // Runs on a worker or on the walk's own thread, without the lock, since each call has a Hashing
  // to itself. The result is read only after the call returned or the pending count was waited
  // for.
  void hash_one(Hashing& hashing) {
    std::string hex;
    int err = 0;
    if (sha256_of_fd(hashing.fd.get(), hex, err) != 0) {
      hashing.problem = "cannot read " + hashing.path + (err != 0 ? " " + errno_text(err) : std::string());
    } else if (hex != *hashing.expected) {
      hashing.problem = hashing.path + " does not match its hash in " + manifest_path_;
    }
    // Closed here because the Hashing itself lives on in `hashings_` until the check ends; only
    // its path and problem are still needed.
    hashing.fd.reset();
  }

  void wait_for_hashes(int at_most) {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return pending_ <= at_most; });
  }

  // Decrypts a large file into a temporary file while hashing it, when there is room. On success the
  // file waits in `staged_` and `hex` holds the hash of what was decrypted.
  bool stage(const WalkEntry& entry, std::string& hex) {
    if (entry.st.st_size < segmented_from || staged_.size() >= max_staged_files) return false;
    struct statvfs fs {};
    // Twice the file plus 64 MiB: a 1 GiB file needs 2112 MiB available. The casts make both sides
    // 64-bit before they are multiplied.
    const unsigned long long room = static_cast<unsigned long long>(entry.st.st_size) * 2 + (64ULL << 20);
    if (fstatvfs(entry.dir_fd, &fs) != 0 ||
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < room) {
      return false;
    }
    auto file = std::make_unique<StagedFile>();
    // The staged file outlasts this visit, so it gets a descriptor of its own for the directory. A
    // failed duplication is caught by the test of `file->dir` below.
    file->dir.reset(fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0));
    file->name = entry.name;
    file->cipher_id = file_id_of(entry.st);
    // What a failed decryption says comes out when the walk decrypts the file again in its turn.
    Messages dropped(true);
    if (!file->dir || decrypt_to_temp(file->dir.get(), entry.name, entry.path.c_str(), dropped, file->temp,
                                      file->plaintext_id, &hex, pool_) != 0) {
      return false;
    }
    staged_[{entry.dir_id, entry.name}] = std::move(file);
    return true;
  }

  // Keeps the first reason only. The callbacks above that return nothing drop the WalkStep, but
  // the recorded reason still refuses the package.
  WalkStep refuse(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return WalkStep::stop;
  }

  const ManifestHashes& expected_;
  const std::string& manifest_path_;
  StagedFiles& staged_;
  WorkerPool* pool_;
  std::string problem_;  // the walk's own, found where the walk stopped
  std::vector<std::unique_ptr<Hashing>> hashings_;  // in the walk's order
  std::mutex lock_;
  std::condition_variable done_;
  int pending_ = 0;
};

ManifestVerdict refuse(const Package& pkg, const std::string& why) {
  // Puts buffered standard output out first, so the refusal follows it where both streams go to
  // one place.
  fflush(stdout);
  fprintf(stderr, "Refusing package %s: %s\n", pkg.path.c_str(), why.c_str());
  return ManifestVerdict::refused;
}

}  // namespace

ManifestVerdict check_manifest(const Package& pkg, ManifestHashes& hashes, StagedFiles& staged, WorkerPool* pool) {
  const std::string manifest_path = pkg.path + "/manifest";
  const std::string signature_path = pkg.path + "/manifest.sig";
  PublicKey key;
  const bool signed_only = built_in_verify_key(key);

  std::string manifest;
  if (read_small_file(pkg.dir.get(), "manifest", manifest_size_limit, manifest) != 0) {
    // Only a missing manifest, with no key built in, lets the package pass unchecked; a manifest
    // that exists but cannot be read is refused either way.
    if (errno == ENOENT && !signed_only) return ManifestVerdict::none;
    if (errno == ENOENT) return refuse(pkg, manifest_path + " is missing; this build installs signed packages only");
    return refuse(pkg, "cannot read " + manifest_path + " " + errno_text(errno));
  }
  if (signed_only) {
    std::string signature;
    if (read_small_file(pkg.dir.get(), "manifest.sig", signature_length + 1, signature) != 0) {
      if (errno == ENOENT) return refuse(pkg, signature_path + " is missing; this build installs signed packages only");
      return refuse(pkg, "cannot read " + signature_path + " " + errno_text(errno));
    }
    // Verified before parsing, so that with a key built in the parser sees only signed bytes.
    if (!signature_verifies(key, manifest, signature)) {
      return refuse(pkg, "the signature " + signature_path + " does not verify " + manifest_path + " with key id " +
                             public_key_id(key));
    }
  }
  std::string error;
  if (parse_manifest(manifest, hashes, error) != 0) return refuse(pkg, manifest_path + " " + error);

  const std::string root_path = pkg.path + "/patch_data";
  UniqueFd root(openat(pkg.dir.get(), "patch_data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    // A link or a plain file in place of the directory gives ELOOP or ENOTDIR; other errors are
    // told by their errno.
    return refuse(pkg, root_path + (errno == ELOOP || errno == ENOTDIR ? " is not a directory" : " cannot be opened " + errno_text(errno)));
  }
  HashCheck check(hashes, manifest_path, staged, pool);
  walk_tree(root.get(), root_path, WalkOptions{}, check);
  std::string problem = check.problem();
  // Runs only while no problem is known: a walk that stopped early leaves later files unseen, and
  // they would wrongly be called missing. Of several missing files the first in the map's order is
  // named.
  for (const auto& [rel, hex] : hashes) {
    if (problem.empty() && check.seen.count(rel) == 0) {
      problem = root_path + "/" + rel + " is listed in " + manifest_path + " but missing";
    }
  }
  if (!problem.empty()) {
    staged.clear();  // nothing of a refused package is put in place
    return refuse(pkg, problem);
  }
  return ManifestVerdict::verified;
}
