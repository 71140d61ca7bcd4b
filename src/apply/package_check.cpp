// SPDX-License-Identifier: MIT
#include "apply/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/messages.h"
#include "common/worker_pool.h"
#include "crypto/stream_cipher.h"
#include "decrypt/decrypt_queue.h"
#include "decrypt/file_decrypt.h"
#include "decrypt/segmented_decrypt.h"
#include "fs/file_handle.h"
#include "fs/tree_walk.h"
#include "crypto/key_id.h"
#include "sign/package_manifest.h"
#include "sign/signed_check.h"
#include "sign/public_key.h"

namespace {

// Hashes every regular file of the tree and holds it against the manifest; the first problem ends the
// walk. With workers, small files are hashed on them while the walk goes on; the problem reported is
// still the first in the walk's order: each file handed out has its number in that order, and only the
// problem of the lowest number is kept (nothing of a file is kept once it is hashed). The report hears how far each file is (the first of a signed
// package's two passes; both for a file staged here).
class HashCheck : public TreeVisitor {
 public:
  HashCheck(SignedCheck& signed_check, const JournalState* progress, Staging* staged, WorkerPool* pool,
            TreeReport* report)
      : signed_(signed_check), progress_(progress), staged_(staged), pool_(pool), report_(report) {}
  ~HashCheck() override { wait_for_hashes(0); }

  long long files = 0;
  long long bytes = 0;
  SystemFault fault;  // the first fault of the system the walk met; the check stopped there

  // The first problem in the walk's order, once every hash handed out is done, and its path in `path`;
  // "" when there is none.
  std::string problem(std::string* path) {
    wait_for_hashes(0);
    if (hash_fault_) fault.note(hash_fault_.path, hash_fault_.err);
    if (!first_hash_problem_.empty()) {
      *path = first_hash_problem_path_;
      return first_hash_problem_;
    }
    *path = problem_path_;
    return problem_;
  }

  // patch_data itself: its mode is signed too.
  void enter(const WalkEntry& dir, int) override {
    if (dir.rel.empty()) check_signed(dir.path, "", dir.st);
  }

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (!problem_.empty() || fault || hash_fault_met_.load()) return WalkStep::stop;
    if (!check_signed(entry.path, entry.rel, entry.st)) return WalkStep::stop;
    if (S_ISDIR(entry.st.st_mode)) {
      signed_.found(entry.rel);
      return WalkStep::descend;
    }
    ++files;
    bytes += entry.st.st_size;
    std::string staged_hex;
    long long told = 0;  // of the file's share, what a staging that failed told
    if (stage(entry, staged_hex, told)) {
      const std::string problem = signed_.hash_problem(entry.path, entry.rel, staged_hex);
      if (!problem.empty()) return refuse(entry.path, problem);
      signed_.found(entry.rel);
      return WalkStep::next;
    }
    UniqueFd fd(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
      return refuse(entry.path, "cannot read " + entry.path + " " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return refuse(entry.path, entry.path + " is not a regular file");
    signed_.found(entry.rel);
    auto hashing = std::make_unique<Hashing>();
    hashing->fd = std::move(fd);
    hashing->path = entry.path;
    hashing->rel = entry.rel;
    hashing->limit = signed_.signed_size(entry.rel);
    hashing->size = st.st_size;
    hashing->told = std::min(told, hashing->limit);
    hashing->recorded = recorded_plain(entry.rel);
    hashing->in_place = recorded_in_place(entry.rel);
    if (pool_ == nullptr) {
      hash_one(*hashing);
      if (hashing->fault_err != 0) {
        fault.note(hashing->path, hashing->fault_err);
        return WalkStep::stop;
      }
      if (!hashing->problem.empty()) return refuse(hashing->path, hashing->problem);
      return WalkStep::next;
    }
    // Each file handed out holds a descriptor: a bounded number of them.
    wait_for_hashes(max_pending_hashes - 1);
    hashing->number = handed_out_++;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++pending_;
    }
    // The job owns its file until it is hashed; only a problem outlives it.
    pool_->submit([this, job = std::shared_ptr<Hashing>(std::move(hashing))] {
      hash_one(*job);
      const std::lock_guard<std::mutex> hold(lock_);
      if (job->fault_err != 0) {
        hash_fault_.note(job->path, job->fault_err);
        hash_fault_met_.store(true);
      }
      if (!job->problem.empty() && job->number < first_hash_problem_number_) {
        first_hash_problem_number_ = job->number;
        first_hash_problem_ = std::move(job->problem);
        first_hash_problem_path_ = std::move(job->path);
      }
      --pending_;
      done_.notify_all();
    });
    return WalkStep::next;
  }

  // What cannot be read cannot be shown to be what was signed: the package is refused. But a fault of
  // the system says nothing of the package: the check stops, and the package is kept for the same
  // command.
  void cannot_examine(const std::string& path, int err) override { cannot_read(path, err); }
  void cannot_open(const std::string& path, int err) override { cannot_read(path, err); }
  void listing_incomplete(const std::string& path, int err) override { cannot_read(path, err); }

 private:
  struct Hashing {
    UniqueFd fd;
    std::string path;
    std::string rel;
    long long limit = 0;                     // its signed size: never read past it
    long long size = 0;                      // its size (a plaintext an interrupted run left may be
                                             // shorter than the signed size)
    long long told = 0;                      // of its share of the work (its signed size), told already
    std::optional<PlainRecord> recorded;     // the plaintext an interrupted run journalled for it
    bool in_place = false;                   // half decrypted where it is by an interrupted run
    long long number = 0;                    // handed out to a worker: its place in the walk's order
    std::string problem;  // set by whoever hashes it
    int fault_err = 0;    // or the errno of a fault of the system met reading it
  };
  static constexpr int max_pending_hashes = 32;

  void hash_one(Hashing& hashing) {
    std::string hex;
    int err = 0;
    if (hashing.recorded && !hashing.recorded->by_digest()) {
      // Known by its file: the file of the recorded handle and size is that plaintext, read by nobody.
      FileHandle handle;
      if (file_handle_of(hashing.fd.get(), handle, &err) && hashing.recorded->is_file(handle.text(), hashing.size)) {
        StepReport step(report_, hashing.path, 0, hashing.limit, hashing.told);
        step.finish();
        hashing.fd.reset();
        return;
      }
      err = 0;
    }
    StepReport step(report_, hashing.path, std::min(hashing.size, hashing.limit), hashing.limit, hashing.told);
    const int hashed = sha256_of_fd(hashing.fd.get(), hex, err, hashing.limit, step.progress());
    step.finish();
    if (hashed != 0 && is_fault_errno(err)) {
      // The system failed, not the package: the check stops, and the package is kept.
      hashing.fault_err = err;
    } else if (hashed != 0) {
      hashing.problem = "cannot read " + hashing.path + (err != 0 ? " " + errno_text(err) : std::string());
    } else if (!hashing.in_place && (!hashing.recorded || !hashing.recorded->is_plaintext(hex))) {
      // An interrupted run's plaintext is checked again against its record when the file is decrypted.
      hashing.problem = signed_.hash_problem(hashing.path, hashing.rel, hex);
    }
    hashing.fd.reset();
  }

  void wait_for_hashes(int at_most) {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return pending_ <= at_most; });
  }

  // Decrypts a large file into the staging directory while hashing it, when it may be staged and there
  // is room. On success the plaintext waits there and `hex` holds the hash of what was decrypted: both
  // passes of the file are done. On a failure, `told` holds what the report was told of it.
  bool stage(const WalkEntry& entry, std::string& hex, long long& told) {
    if (staged_ == nullptr || !staged_->is_open() || entry.st.st_size < segmented_from ||
        !staged_->on_staging_mount(entry.dir_fd, entry.name.c_str(), entry.st) ||
        recorded_plain(entry.rel) || recorded_in_place(entry.rel) ||
        !staged_->take_room(entry.st.st_size)) {
      return false;
    }
    // A file that fails here is decrypted again in its turn, and fails there with its reason.
    DecryptOptions options;
    options.staging = &staged_->dir();
    options.hash_read = true;
    options.hash_plain = !staged_->persistent_handles();
    options.segments = pool_;
    options.signed_entry = signed_.signed_entry(entry.rel);
    StepReport step(report_, entry.path, entry.st.st_size, 2 * static_cast<long long>(entry.st.st_size));
    options.progress = step.progress();
    const FileResult decrypted = decrypt_file(entry.dir_fd, entry.name, options);
    if (!decrypted.ok()) {
      told = step.told();
      return false;
    }
    step.finish();
    hex = decrypted.read_sha256;
    staged_->stage({entry.dir_id, entry.name}, staged_file(entry.rel, decrypted));
    return true;
  }

  WalkStep refuse(const std::string& path, const std::string& why) {
    if (problem_.empty()) {
      problem_ = why;
      problem_path_ = path;
    }
    return WalkStep::stop;
  }

  void cannot_read(const std::string& path, int err) {
    if (!fault.note_if_fault(path, err)) refuse(path, "cannot read " + path + " " + errno_text(err));
  }

  // Whether what the walk found at `rel` is what the signed files say: its kind, mode and a file's size
  // (a file an interrupted run recorded may hold its plaintext, a little shorter).
  bool check_signed(const std::string& path, const std::string& rel, const struct stat& st) {
    const bool recorded = recorded_plain(rel) || recorded_in_place(rel);
    const std::string problem = signed_.entry_problem(path, rel, st, recorded);
    if (problem.empty()) return true;
    refuse(path, problem);
    return false;
  }

  SignedCheck& signed_;
  // The plaintext the journal of an interrupted run binds to the ciphertext the manifest lists for
  // `rel`, or null (a file the manifest does not list has none).
  std::optional<PlainRecord> recorded_plain(const std::string& rel) const {
    if (progress_ == nullptr) return std::nullopt;
    const PathEntry* listed = signed_.listed_file(rel);
    if (listed == nullptr) return std::nullopt;
    const std::string hex = digest_hex(listed->digest);
    return progress_->plaintext_for(rel, &hex);
  }
  // Whether the journal says the file listed at `rel` was being decrypted where it is.
  bool recorded_in_place(const std::string& rel) const {
    if (progress_ == nullptr) return false;
    const PathEntry* listed = signed_.listed_file(rel);
    if (listed == nullptr) return false;
    const std::string hex = digest_hex(listed->digest);
    return progress_->in_place_for(rel, &hex);
  }

  const JournalState* progress_;
  Staging* staged_;
  WorkerPool* pool_;
  TreeReport* report_;
  std::string problem_;  // the walk's own, found where the walk stopped
  std::string problem_path_;  // and the path it names
  long long handed_out_ = 0;  // files handed out to workers
  // Of the files handed out, the problem of the first in the walk's order that had one (under lock_).
  long long first_hash_problem_number_ = std::numeric_limits<long long>::max();
  std::string first_hash_problem_;
  std::string first_hash_problem_path_;
  SystemFault hash_fault_;  // the first fault of the system a worker met reading a file (under lock_)
  std::atomic<bool> hash_fault_met_{false};  // one was met: the walk hands out no more
  std::mutex lock_;
  std::condition_variable done_;
  int pending_ = 0;
};

// Counts the regular files of a tree and their bytes, by their own names (links are not followed).
class CountFiles : public TreeVisitor {
 public:
  long long files = 0;
  long long bytes = 0;
  SystemFault fault;  // the first fault of the system the walk met; the count stopped there

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (fault) return WalkStep::stop;
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    if (S_ISREG(entry.st.st_mode)) {
      ++files;
      bytes += entry.st.st_size;
    }
    return WalkStep::next;
  }

  // A fault of the system stops the run here as it would in the decryption. Anything else is left to
  // the decryption, whose own walk lists the same directories again and names what fails there (once):
  // the count is only for the totals.
  void cannot_examine(const std::string& path, int err) override { fault.note_if_fault(path, err); }
  void cannot_open(const std::string& path, int err) override { fault.note_if_fault(path, err); }
  void listing_incomplete(const std::string& path, int err) override { fault.note_if_fault(path, err); }
};

// The check met a fault of the system: nothing of it is put in place, and the package is kept.
CheckedPackage keep(CheckedPackage& checked, Staging* staging, const SystemFault& fault) {
  checked.fault = fault;
  if (staging != nullptr) staging->close();
  return std::move(checked);
}

CheckedPackage refuse(CheckedPackage& checked, Staging* staging, OutcomeWord word, std::string path, std::string why) {
  checked.verdict = ManifestVerdict::refused;
  checked.refused_for = word;
  checked.refused_path = std::move(path);
  checked.refusal = std::move(why);
  if (staging != nullptr) staging->close();  // nothing of a refused package is put in place
  return std::move(checked);
}

// The signed file that does not hold, and the word for it.
OutcomeWord signed_files_problem(const PackageManifest& manifest, const std::string& package_path, std::string& path) {
  using State = PackageManifest::State;
  path = package_path + "/manifest";
  switch (manifest.state) {
    case State::absent:
    case State::foreign:
    case State::read:
      break;
    case State::malformed:
      if (manifest.metadata_malformed) path = package_path + "/metadata";
      return manifest.metadata_malformed ? OutcomeWord::metadata : OutcomeWord::manifest;
    case State::missing:
      return OutcomeWord::signature;
    case State::unreadable:
      path = package_path + "/" + manifest.error;
      return manifest.err == EFBIG               ? OutcomeWord::too_large
             : manifest.error == "metadata"      ? OutcomeWord::metadata
             : manifest.error == "manifest.sig" ? OutcomeWord::signature
                                                 : OutcomeWord::manifest;
    case State::signature_missing:
    case State::signature_unreadable:
    case State::signature_bad:
      path = package_path + "/manifest.sig";
      return manifest.state == State::signature_unreadable && manifest.err == EFBIG ? OutcomeWord::too_large
                                                                                     : OutcomeWord::signature;
    case State::earlier_format:
      path = package_path + "/manifest.sig";
      return OutcomeWord::earlier_format;
  }
  return OutcomeWord::manifest;
}

}  // namespace

CheckedPackage check_package(const Package& pkg, PackageManifest manifest, const JournalState* progress,
                             Staging* staging, WorkerPool* pool, const CheckOptions& options, TreeReport* report) {
  CheckedPackage checked;
  const std::vector<PublicKey> keys = built_in_verify_keys();
  const std::string root_path = pkg.path + "/patch_data";
  int err = 0;
  using State = PackageManifest::State;
  const bool has_manifest = manifest.state != State::absent && manifest.state != State::foreign;
  checked.foreign_manifest = manifest.state == State::foreign;
  if (has_manifest && manifest.state != State::read) {
    std::string path;
    const OutcomeWord word = signed_files_problem(manifest, pkg.path, path);
    return refuse(checked, staging, word, path, manifest_problem(manifest, pkg.path, keys));
  }

  // The key and the version the package says it is for: signed, or (made by an unsigned patch_pack)
  // not, or not said at all (made by other tools).
  PackageMetadata unsigned_metadata;
  std::string metadata_error;
  const bool unsigned_said = !has_manifest && read_unsigned_metadata(pkg.dir.get(), unsigned_metadata, &metadata_error);
  if (!has_manifest && !metadata_error.empty()) {
    return refuse(checked, staging, OutcomeWord::metadata, pkg.path + "/metadata",
                  pkg.path + "/metadata " + metadata_error);
  }
  const PackageMetadata* said = has_manifest ? &manifest.metadata : unsigned_said ? &unsigned_metadata : nullptr;
  if (said != nullptr) checked.version = said->version;
  if (said != nullptr && said->key_id != process_key_id()) {
    checked.wrong_key = said->key_id;
    return refuse(checked, staging, OutcomeWord::key, "", "made for key " + said->key_id);
  }
  if (!options.min_version.empty()) {
    if (said == nullptr || said->version.empty()) {
      return refuse(checked, staging, OutcomeWord::version, "",
                    "it has no version, and --min-version " + options.min_version + " asks for one");
    }
    if (compare_versions(said->version, options.min_version) < 0) {
      return refuse(checked, staging, OutcomeWord::version, "",
                    "version " + said->version + " is older than " + options.min_version + " (--min-version)");
    }
  }

  if (!has_manifest) {
    checked.tree_state = pkg.dir ? open_patch_tree(pkg.dir.get(), true, checked.tree, err) : PatchTree::unreachable;
    if (checked.tree_state == PatchTree::opened) {
      CountFiles count;
      walk_tree(checked.tree.get(), root_path, WalkOptions{}, count);
      if (count.fault) return keep(checked, staging, count.fault);
      checked.files = count.files;
      checked.bytes = count.bytes;
    }
    if (report != nullptr) report->totals(checked.files, checked.bytes, false, 1);
    return checked;
  }
  checked.tree_state = open_patch_tree(pkg.dir.get(), false, checked.tree, err);
  if (checked.tree_state != PatchTree::opened) {
    return refuse(checked, staging, OutcomeWord::manifest, root_path,
                  signed_tree_problem(root_path, checked.tree_state, err));
  }
  if (report != nullptr) {
    // The totals from the signed metadata, before a byte is hashed: the check refuses a tree that is not
    // what it lists.
    long long files = 0;
    long long bytes = 0;
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
      if (manifest.entries[i].meta.is_dir) continue;
      ++files;
      bytes += manifest.entries[i].meta.size;
    }
    report->totals(files, bytes, !keys.empty(), 2);
  }
  std::string problem;
  std::string problem_path;
  {
    SignedCheck signed_check(manifest, pkg.path);
    HashCheck check(signed_check, progress, staging, pool, report);
    walk_tree(checked.tree.get(), root_path, WalkOptions{}, check);
    problem = check.problem(&problem_path);
    // A check the system cut short refuses nothing, whatever it found before: the next run checks again.
    if (check.fault) return keep(checked, staging, check.fault);
    checked.files = check.files;
    checked.bytes = check.bytes;
    std::vector<std::string> missing_paths;
    const std::vector<std::string> missing = signed_check.missing(&missing_paths);
    if (problem.empty() && !missing.empty()) {
      problem = missing.front();
      problem_path = missing_paths.front();
    }
  }
  checked.signed_files = std::move(manifest.entries);
  if (!problem.empty()) return refuse(checked, staging, OutcomeWord::manifest, problem_path, problem);
  checked.verdict = ManifestVerdict::verified;
  checked.is_signed = !keys.empty();
  return checked;
}
