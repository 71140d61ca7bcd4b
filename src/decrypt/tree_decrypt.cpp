// SPDX-License-Identifier: MIT
#include "decrypt/tree_decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decrypt/decrypt_queue.h"
#include "decrypt/in_place.h"
#include "fs/beneath.h"
#include "fs/tree_walk.h"

namespace {

bool commit_batch(const BeneathRoot& root, const std::string& tree_path, const DecryptPlan& plan,
                  std::map<FileKey, StagedFile>& batch, Staging& staging, WorkerPool* pool, DecryptTally& tally,
                  TreeReport& report);
bool measure_freed_room(const DecryptPlan& plan, Staging& staging, DecryptTally& tally);

// Step 1: the walk that decrypts every file into the staging directory or into nowhere.
class DecryptVisitor : public TreeVisitor {
 public:
  DecryptVisitor(const BeneathRoot& root, const std::string& tree_path, const DecryptPlan& plan, Staging& staging,
                 DecryptQueue& queue, WorkerPool* pool, DecryptTally& tally, TreeReport& report)
      : root_(root),
        tree_path_(tree_path),
        plan_(plan),
        staging_(staging),
        queue_(queue),
        pool_(pool),
        tally_(tally),
        report_(report) {}

  WalkStep visit(const WalkEntry& entry, UniqueFd& into) override {
    // The system failed: nothing more can be done now.
    if (tally_.fault || walk_fault_) return WalkStep::stop;
    if (plan_.signed_files != nullptr && !S_ISDIR(entry.st.st_mode)) return visit_listed(entry);
    if (S_ISLNK(entry.st.st_mode)) return visit_link(entry, into);
    if (S_ISDIR(entry.st.st_mode)) return descend_once(file_id_of(entry.st));
    if (!S_ISREG(entry.st.st_mode)) return note(TreeEvent::Kind::not_regular, entry.path);
    decrypt_once(entry.dir_fd, {entry.dir_id, entry.name}, entry.st, entry.rel, entry.path, false);
    return WalkStep::next;
  }

  // The other names of the file an interrupted run was moving that the walk reached, when it never
  // reached the file's own name (gone): nothing goes on with that move, and they hold what it left.
  std::vector<std::pair<std::string, FileId>> move_names_left() const {
    return move_reached_ ? std::vector<std::pair<std::string, FileId>>() : move_names_reached_;
  }

  // Every directory is walked once: marked when it is entered, by the identity of what was opened.
  void enter(const WalkEntry& dir, int) override {
    entered_dirs_.insert(file_id_of(dir.st));
    descending_.reset();
  }

  // What the walk could not do, by one rule: a fault of the system (an I/O error, no memory or
  // descriptors left) stops the run and keeps the package; anything else fails the tree, so that the
  // entry is not run, each directory once.
  void cannot_examine(const std::string& path, int err) override {
    if (is_fault_errno(err)) return fault(path, err);
    // Gone since the listing: nothing left to decrypt. Anything else may hide a file.
    note(err == ENOENT ? TreeEvent::Kind::gone : TreeEvent::Kind::unexaminable, path, err);
  }
  void cannot_open(const std::string& path, int err) override {
    // A directory that could not be walked is not tried again under another name (a link to it).
    if (descending_) entered_dirs_.insert(*descending_);
    descending_.reset();
    if (is_fault_errno(err)) return fault(path, err);
    note(TreeEvent::Kind::unopenable, path, err);
  }
  // The names read before the break are still visited (the run stops first on a fault), but what came
  // after them is never seen: the directory fails as one that cannot be listed.
  void listing_incomplete(const std::string& path, int err) override {
    if (is_fault_errno(err)) return fault(path, err);
    note(TreeEvent::Kind::unopenable, path, err);
  }

 private:
  // A directory reached by name or through a link: walked once in a run.
  WalkStep descend_once(const FileId& dir) {
    if (entered_dirs_.count(dir) != 0) return WalkStep::next;
    descending_ = dir;
    return WalkStep::descend;
  }

  void fault(const std::string& path, int err) {
    walk_fault_ = true;
    queue_.note_fault(path, err);
  }

  WalkStep note(TreeEvent::Kind kind, const std::string& path, int err = 0) {
    TreeEvent event;
    event.kind = kind;
    event.path = path;
    event.err = err;
    queue_.note(std::move(event));
    return WalkStep::next;
  }

  WalkStep visit_link(const WalkEntry& entry, UniqueFd& into) {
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
      const WalkStep step = descend_once(file_id_of(target.st));
      if (step == WalkStep::descend) into = std::move(target.dir);
      return step;
    }
    if (!S_ISREG(target.st.st_mode)) return note(TreeEvent::Kind::not_regular, entry.path);
    struct stat dir_st {};
    if (fstat(target.dir.get(), &dir_st) != 0) return note(TreeEvent::Kind::link_nowhere, entry.path, errno);
    decrypt_once(target.dir.get(), {file_id_of(dir_st), target.name}, target.st, entry.rel, entry.path, true);
    return WalkStep::next;
  }

  // A package whose manifest was checked holds only directories and the regular files it lists.
  WalkStep visit_listed(const WalkEntry& entry) {
    const PathEntry* listed = plan_.signed_files->lookup(entry.rel);
    if (!S_ISREG(entry.st.st_mode) || listed == nullptr || listed->meta.is_dir) {
      return note(TreeEvent::Kind::changed, entry.path);
    }
    decrypt_once(entry.dir_fd, {entry.dir_id, entry.name}, entry.st, entry.rel, entry.path, false, listed);
    return WalkStep::next;
  }

  // A file for which the file system has no room at all, even for its plaintext where it is (a sparse
  // file of a size no device holds): failed before it is read.
  bool too_large(const struct stat& st) {
    if (!staging_.is_open()) return false;
    const unsigned long long held = static_cast<unsigned long long>(st.st_blocks) * 512;
    return static_cast<unsigned long long>(st.st_size) > staging_.free_bytes() + held;
  }

  // Another name of a file already handed out (a hard link): once that is done, when its plaintext waits
  // to go in place, this name is to end as a name of it too. Otherwise the name is decrypted on its own.
  bool another_name(const FileKey& key, const struct stat& st, const std::string& rel, const std::string& path) {
    if (st.st_nlink < 2) return false;
    const auto first = first_names_.emplace(file_id_of(st), key).first;
    if (first->second == key) return false;
    queue_.wait_until_done(first->second);
    std::vector<OtherName>* names = staging_.other_names_of(first->second, file_id_of(st));
    if (names == nullptr) return false;
    names->push_back(OtherName{key, rel});
    // Nothing to read for this name: its share of the work is done.
    long long share = st.st_size;
    if (plan_.signed_files != nullptr) {
      if (const PathEntry* listed = plan_.signed_files->lookup(rel)) share = listed->meta.size;
    }
    queue_.work_done(share);
    TreeEvent event;
    event.path = path;
    queue_.note(std::move(event));
    return true;
  }

  // No file is decrypted twice in a run: one reached again (a link to it, after it) is left alone, and so
  // is a plaintext an earlier batch of this run put in place.
  void decrypt_once(int dir_fd, const FileKey& key, const struct stat& st, const std::string& rel,
                    const std::string& path, bool through_link, const PathEntry* listed = nullptr) {
    if (queue_.seen(key, file_id_of(st), through_link) == DecryptQueue::Seen::done) return;
    if (tally_.decrypted.contains(file_id_of(st))) return;
    // A file an interrupted run began in place or moving holds its blocks no longer (freed as it went).
    const std::string expected_hex = listed != nullptr ? digest_hex(listed->digest) : std::string();
    const std::string* expected_sha256 = listed != nullptr ? &expected_hex : nullptr;
    const bool begun_in_place = plan_.progress != nullptr && plan_.progress->in_place_for(rel, expected_sha256);
    if (begun_in_place && plan_.progress->in_place->rel != rel) {
      // Another name of the file an interrupted run was moving: it holds that file or the new one, and
      // the move, which goes on from the file's own name, re-points it.
      TreeEvent event;
      event.path = path;
      if (staging_.is_open()) {
        move_names_reached_.emplace_back(path, file_id_of(st));
        // Nothing to read for this name: its share of the work is done.
        queue_.work_done(listed != nullptr ? listed->meta.size : st.st_size);
        queue_.note(std::move(event));
      } else {
        queue_.note_in_place_check(std::move(event), file_id_of(st));
      }
      return;
    }
    if (begun_in_place) move_reached_ = true;
    if (staging_.is_open() && another_name(key, st, rel, path)) return;
    if (staging_.is_staged(key)) {
      // Staged while the manifest was checked: reached now, by this name.
      if (st.st_nlink < 2 && !through_link) staging_.reached(key);
      TreeEvent event;
      event.path = path;
      queue_.note(std::move(event));
      return;
    }
    DecryptQueue::Work work;
    if (listed != nullptr) {
      work.expected_sha256 = &listed->digest;
      work.signed_entry = &listed->meta;
    }
    if (!begun_in_place && too_large(st)) {
      TreeEvent event;
      event.path = path;
      event.file.step = FileResult::Step::too_large;
      event.file.size = st.st_size;
      queue_.note_failed_file(std::move(event), key, st, through_link);
      return;
    }
    if (plan_.progress != nullptr) {
      const JournalState& progress = *plan_.progress;
      if (begun_in_place) {
        TreeEvent event;
        event.path = path;
        if (!staging_.is_open()) {
          // A check: it would be put in place, and nothing of it is kept.
          queue_.note_in_place_check(std::move(event), file_id_of(st));
          return;
        }
        // Half decrypted where it is: finished with the deferred files.
        DeferredFile deferred;
        deferred.dir_id = key.first;
        deferred.name = key.second;
        deferred.rel = rel;
        deferred.cipher_id = file_id_of(st);
        deferred.size = st.st_size;
        deferred.plain_sha256 = plain_digest(progress.in_place->plain_sha256);
        deferred.why = DeferredFile::Why::resume_in_place;
        staging_.defer(std::move(deferred));
        queue_.note(std::move(event));
        return;
      }
      if (std::optional<PlainRecord> recorded = progress.plaintext_for(rel, expected_sha256)) {
        work.kind = DecryptQueue::Work::Kind::check_plain;
        work.recorded = recorded;
        work.first_name = progress.first_name_of(rel);
      }
    }
    if (work.kind == DecryptQueue::Work::Kind::stage && listed == nullptr && st.st_size == 0) {
      // Nothing to decrypt: the library says why (as it always has), and the file stays as it is. One
      // that cannot even be read fails in its turn, as any file.
      TreeEvent event;
      event.kind = TreeEvent::Kind::empty;
      event.path = path;
      event.file = decrypt_file(dir_fd, key.second, DecryptOptions{});
      if (event.file.step == FileResult::Step::library) {
        queue_.note(std::move(event));
        return;
      }
    }
    if (work.kind == DecryptQueue::Work::Kind::stage) choose_staging(dir_fd, key, st, work);
    queue_.submit(work, dir_fd, key, rel, path, st, through_link);
  }

  // Whether the plaintext can wait in the staging directory: the same file system, a directory this
  // user may write (to exchange it there later), and room for it.
  void choose_staging(int dir_fd, const FileKey& key, const struct stat& st, DecryptQueue::Work& work) {
    const FileId& dir_id = key.first;
    work.kind = DecryptQueue::Work::Kind::verify;
    if (!staging_.on_staging_mount(dir_fd, key.second.c_str(), st)) {
      work.why = DeferredFile::Why::other_file_system;
      return;
    }
    auto writable = writable_dirs_.find(dir_id);
    if (writable == writable_dirs_.end()) {
      const bool may_write = faccessat(dir_fd, ".", W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM);
      writable = writable_dirs_.emplace(dir_id, may_write).first;
    }
    if (!writable->second) {
      work.why = DeferredFile::Why::not_writable;
      return;
    }
    work.why = DeferredFile::Why::no_room;
    if (!staging_.batch_full() && staging_.take_room(st.st_size)) {
      work.kind = DecryptQueue::Work::Kind::stage;
      return;
    }
    // As many wait as may, or the room is taken: what waits goes in place now, which frees the room its
    // ciphertexts held; then this one is staged if it fits.
    if (commit_waiting() && !staging_.batch_full() && staging_.take_room(st.st_size)) {
      work.kind = DecryptQueue::Work::Kind::stage;
    }
  }

  // Steps 3 and 4 before the walk ends: the plaintexts that wait and may go in place are flushed,
  // recorded and exchanged as one batch, and the room is measured again. Not once any file failed
  // (nothing more goes in place then) or the system did. Returns whether a batch went in place.
  bool commit_waiting() {
    if (!staging_.is_open() || tally_.fault || tally_.failures() != 0) return false;
    if (staging_.committable_count() == 0 && queue_.staging_jobs() == 0) return false;
    queue_.finish();
    if (tally_.fault || tally_.failures() != 0) return false;
    std::map<FileKey, StagedFile> batch = staging_.take_committable();
    if (batch.empty()) return false;
    if (!commit_batch(root_, tree_path_, plan_, batch, staging_, pool_, tally_, report_)) return false;
    return measure_freed_room(plan_, staging_, tally_);
  }

  const BeneathRoot& root_;
  const std::string& tree_path_;
  const DecryptPlan& plan_;
  Staging& staging_;
  DecryptQueue& queue_;
  WorkerPool* pool_;
  DecryptTally& tally_;
  TreeReport& report_;
  std::set<FileId> entered_dirs_;  // directories walked, being walked, or that failed in this run
  std::optional<FileId> descending_;  // the directory visit() just asked the walk to open and list
  bool walk_fault_ = false;  // the walk met a fault of the system: it stops at the next entry
  std::map<FileId, bool> writable_dirs_;
  std::map<FileId, FileKey> first_names_;  // of the files with more than one name
  bool move_reached_ = false;  // the walk reached the file an interrupted run began in place or moving
  std::vector<std::pair<std::string, FileId>> move_names_reached_;  // and that file's other names
};

// A staged file that did not go in place: it failed, a fault of the system is noted, and it is reported.
void commit_failed(DecryptTally& tally, TreeReport& report, const TreeEvent& event, const FileId& cipher_id) {
  tally.failed.insert(cipher_id);
  if (is_system_fault(event.file)) tally.fault.note(event.path, event.file.err);
  report.event(event);
}

// Steps 3 and 4: a walk from the root by name that exchanges each staged plaintext with its file,
// wherever it is found again as the file that was decrypted.
class CommitVisitor : public TreeVisitor {
 public:
  CommitVisitor(std::map<FileKey, StagedFile>& batch, Staging& staging, DecryptTally& tally, TreeReport& report,
                bool same_path)
      : batch_(batch), staging_(staging), tally_(tally), report_(report), same_path_(same_path) {}

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (tally_.fault) return WalkStep::stop;
    if (S_ISDIR(entry.st.st_mode)) return WalkStep::descend;
    const auto staged = batch_.find({entry.dir_id, entry.name});
    if (staged == batch_.end()) return WalkStep::next;
    StagedFile file = std::move(staged->second);
    batch_.erase(staged);
    TreeEvent event;
    event.path = entry.path;
    int err = 0;
    if (same_path_ && entry.rel != file.rel) {
      // Checked for another path: what is there is not what was checked.
      staging_.dir().remove(file.staged_name);
      event.file.step = FileResult::Step::changed;
    } else if (file_id_of(entry.st) != file.cipher_id) {
      staging_.dir().remove(file.staged_name);
      event.file.step = FileResult::Step::moved;
    } else if (!staging_.dir().put_in_place(file.staged_name, entry.dir_fd, entry.name, &err)) {
      event.file.step = FileResult::Step::commit;
      event.file.err = err;
    } else {
      tally_.decrypted.add(file.plaintext_id);
      return batch_.empty() ? WalkStep::stop : WalkStep::next;
    }
    fail(event, file.cipher_id);
    return batch_.empty() || tally_.fault ? WalkStep::stop : WalkStep::next;
  }

  // A fault of the system stops the run: the package is kept, and the next run finds each file of the
  // batch holding its ciphertext or its recorded plaintext. Anything else leaves the files below it
  // not found again, which finish() reports.
  void cannot_examine(const std::string& path, int err) override { stop_on_fault(path, err); }
  void cannot_open(const std::string& path, int err) override { stop_on_fault(path, err); }
  void listing_incomplete(const std::string& path, int err) override { stop_on_fault(path, err); }

  // What is left in the batch was not found again where it was decrypted (or, after a fault of the
  // system, not looked for: still its ciphertext, for the next run).
  void finish(const std::string& tree_path) {
    for (auto& [key, file] : batch_) {
      staging_.dir().remove(file.staged_name);
      if (tally_.fault) continue;
      TreeEvent event;
      event.path = tree_path + "/" + file.rel;
      event.file.step = FileResult::Step::moved;
      fail(event, file.cipher_id);
    }
    batch_.clear();
  }

 private:
  void fail(const TreeEvent& event, const FileId& cipher_id) { commit_failed(tally_, report_, event, cipher_id); }

  void stop_on_fault(const std::string& path, int err) { tally_.fault.note_if_fault(path, err); }

  std::map<FileKey, StagedFile>& batch_;
  Staging& staging_;
  DecryptTally& tally_;
  TreeReport& report_;
  bool same_path_;  // a signed package: each plaintext goes only to the path it was checked for
};

// Step 3's exchanges without a walk: each file of `batch` in its directory, looked up again by the path
// the walk reached it by (below the root; for a signed package through directories only, as it was
// checked) and held while the files of that directory follow. A file is put in place here only when its
// directory is the one it was decrypted in (device and inode) and the name there is still the very file;
// whatever is not stays in `batch` for the walk from the root, which says what became of it. An exchange
// that fails is reported as the walk reports it; after a fault of the system nothing more is done.
void commit_by_directory(const BeneathRoot& root, const std::string& tree_path, std::map<FileKey, StagedFile>& batch,
                         Staging& staging, DecryptTally& tally, TreeReport& report, bool same_path) {
  UniqueFd dir;
  FileId dir_id;
  for (auto staged = batch.begin(); staged != batch.end() && !tally.fault;) {
    const FileKey& key = staged->first;
    const StagedFile& file = staged->second;
    if (!dir || dir_id != key.first) {
      dir.reset();
      BeneathTarget target;
      if (same_path) {
        const size_t slash = file.rel.rfind('/');
        const std::string name = slash == std::string::npos ? file.rel : file.rel.substr(slash + 1);
        if (name == key.second) {
          target = resolve_path(root, slash == std::string::npos ? std::string() : file.rel.substr(0, slash),
                                resolve_below_root | resolve_no_links);
        }
      } else {
        target = resolve_beneath(root, file.rel);
        if (target.found() && target.name != key.second) target = BeneathTarget{};
        // The directory holding the file, not the file.
        if (target.found() && fstat(target.dir.get(), &target.st) != 0) target = BeneathTarget{};
      }
      if (!target.found() || file_id_of(target.st) != key.first) {
        ++staged;
        continue;
      }
      dir = std::move(target.dir);
      dir_id = key.first;
    }
    struct stat st {};
    if (fstatat(dir.get(), key.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        file_id_of(st) != file.cipher_id) {
      ++staged;
      continue;
    }
    TreeEvent event;
    event.path = tree_path + "/" + file.rel;
    if (!staging.dir().put_in_place(file.staged_name, dir.get(), key.second.c_str(), &event.file.err)) {
      event.file.step = FileResult::Step::commit;
      commit_failed(tally, report, event, file.cipher_id);
    } else {
      tally.decrypted.add(file.plaintext_id);
    }
    staged = batch.erase(staged);
  }
}

// Finds the directory of a name the walk reached again beneath the root, by its path `rel`: it must be
// the directory `dir_id` the walk found it in, and `name` there must still be the file `file_id`, whose
// status goes to `st`.
UniqueFd reopen_directory(const BeneathRoot& root, const std::string& rel, const FileKey& key, const FileId& file_id,
                          struct stat* st = nullptr) {
  BeneathTarget target = resolve_beneath(root, rel);
  struct stat dir_st {};
  if (!target.found() || target.name != key.second || file_id_of(target.st) != file_id ||
      fstat(target.dir.get(), &dir_st) != 0 || file_id_of(dir_st) != key.first) {
    return UniqueFd();
  }
  if (st != nullptr) *st = target.st;
  return std::move(target.dir);
}

// The same for a deferred file, as it was decrypted.
UniqueFd reopen_directory(const BeneathRoot& root, const DeferredFile& file) {
  return reopen_directory(root, file.rel, {file.dir_id, file.name}, file.cipher_id);
}

// What the journal says of a plaintext: its digest, or the handle and size of the staged file that
// holds it; and the manifest's digest of its ciphertext.
RecordedPlain recorded_plain(const DecryptPlan& plan, const std::string& rel, const PlainIdentity& identity,
                             off_t size = 0) {
  RecordedPlain plain;
  if (const FileHandle* handle = std::get_if<FileHandle>(&identity)) {
    plain.handle = handle->text();
    plain.size = size;
  } else {
    plain.plain_sha256 = digest_hex(std::get<Sha256Digest>(identity));
  }
  if (plan.signed_files != nullptr) {
    const PathEntry* listed = plan.signed_files->lookup(rel);
    if (listed != nullptr && !listed->meta.is_dir) plain.cipher_sha256 = digest_hex(listed->digest);
  }
  return plain;
}

void note_fault(DecryptTally& tally, const std::string& path, int err) { tally.fault.note(path, err); }

// What the last batch freed counts once its removals are on disk: the staging directory is flushed and
// the room measured again. False, with the fault noted, when either fails.
bool measure_freed_room(const DecryptPlan& plan, Staging& staging, DecryptTally& tally) {
  int err = 0;
  if (staging.dir().flush(&err) && staging.measure_room(&err)) return true;
  note_fault(tally, plan.package_path + "/" + staging_dir_name, err);
  return false;
}

// The staged plaintext of `file`, a name of the file of several names whose first name is
// `file.first_name`, and which held that file's ciphertext still, gives way to the plaintext another of
// those names holds, where the walk found one (a run cut between the exchanges of the file's names): a
// second name of that file in the staging directory, when it is still that file and of the same size.
// Otherwise the staged plaintext stays (a file of the same bytes).
void take_plaintext_of_other_name(const BeneathRoot& root, Staging& staging, StagedFile& file) {
  const PlaintextName* holder = staging.plaintext_name_of(file.first_name);
  if (holder == nullptr) return;
  UniqueFd dir = reopen_directory(root, holder->rel, holder->key, holder->plain.plaintext_id);
  const int staging_fd = staging.dir().fd();
  const std::string link_name = file.staged_name + ".name";
  struct stat linked {};
  struct stat staged {};
  if (!dir || linkat(dir.get(), holder->key.second.c_str(), staging_fd, link_name.c_str(), 0) != 0) return;
  if (fstatat(staging_fd, link_name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(linked.st_mode) ||
      file_id_of(linked) != holder->plain.plaintext_id ||
      fstatat(staging_fd, file.staged_name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 ||
      staged.st_size != linked.st_size) {
    staging.dir().remove(link_name);
    return;
  }
  staging.dir().remove(file.staged_name);
  file.staged_name = link_name;
  file.plaintext_id = holder->plain.plaintext_id;
  file.plain = holder->plain.plain;
  file.plain_size = holder->plain.plain_size;
}

// Makes `batch` durable, records it and puts it in place. Returns false when a fault stopped it.
bool commit_batch(const BeneathRoot& root, const std::string& tree_path, const DecryptPlan& plan,
                  std::map<FileKey, StagedFile>& batch, Staging& staging, WorkerPool* pool, DecryptTally& tally,
                  TreeReport& report) {
  const std::string& package_path = plan.package_path;
  if (batch.empty()) return true;
  int err = 0;
  // A name an interrupted run put in place as one of several, whose other names still held the
  // ciphertext, is their plaintext: they take that file again instead of a copy of their own.
  for (auto& [key, file] : batch) {
    if (!file.first_name.empty()) take_plaintext_of_other_name(root, staging, file);
  }
  // The plaintexts (one flush of their file system) and the journal's lines that describe them (one
  // flush of the journal) are durable before any plaintext goes in place: up to then each file holds
  // its ciphertext, whatever the journal says. Each file's other names go before its own line.
  // The batch's lines go to the journal a few hundred at a time: never a copy of them all in memory.
  constexpr size_t lines_at_once = 256;
  Journal& journal = *plan.journal;
  std::vector<std::string> lines;
  for (auto file = batch.begin(); file != batch.end();) {
    const StagedFile& staged = file->second;
    for (const OtherName& other : staged.other_names) lines.push_back(Journal::name_line(other.rel));
    lines.push_back(Journal::plain_line(
        staged.rel, recorded_plain(plan, staged.rel, staged.plain, staged.plain_size)));
    ++file;
    if (lines.size() < lines_at_once && file != batch.end()) continue;
    if (!journal.append(lines, &err, false)) {
      note_fault(tally, plan.journal_path, err);
      return false;
    }
    lines.clear();
  }
  // Every other name of a file gets a name of the same plaintext in the staging directory, to exchange.
  std::map<FileKey, StagedFile> others;
  for (auto& [key, file] : batch) {
    for (size_t i = 0; i < file.other_names.size(); ++i) {
      const std::string link_name = file.staged_name + "." + std::to_string(i + 1);
      if (linkat(staging.dir().fd(), file.staged_name.c_str(), staging.dir().fd(), link_name.c_str(), 0) != 0) {
        note_fault(tally, package_path + "/" + staging_dir_name, errno);
        return false;
      }
      StagedFile other{file.other_names[i].rel, link_name, file.cipher_id, file.plaintext_id, file.plain};
      other.plain_size = file.plain_size;
      others[file.other_names[i].key] = std::move(other);
    }
    file.other_names.clear();
  }
  batch.merge(others);
  if (!staging.dir().flush(&err)) {
    note_fault(tally, package_path + "/" + staging_dir_name, err);
    return false;
  }
  if (!journal.flush(&err)) {
    note_fault(tally, plan.journal_path, err);
    return false;
  }
  // Each file in its directory; only what is not found so walks the tree.
  commit_by_directory(root, tree_path, batch, staging, tally, report, plan.signed_files != nullptr);
  if (!batch.empty()) {
    CommitVisitor commit(batch, staging, tally, report, plan.signed_files != nullptr);
    walk_tree(root.fd, tree_path, WalkOptions{}, commit);
    commit.finish(tree_path);
  }
  // The ciphertexts the batch exchanged out, all at once on the workers: freeing them is most of what
  // the exchanges cost (measure_freed_room flushes their removal).
  staging.dir().remove_exchanged(pool);
  return !tally.fault;
}

// The reason a file is decrypted where it is, or moved into a new file, as the report words it.
TreeEvent in_place_event(const std::string& path, const DeferredFile& file, bool into_new_file) {
  TreeEvent event;
  event.kind = TreeEvent::Kind::in_place;
  event.path = path;
  event.err = file.err;
  event.why = file.why;
  event.into_new_file = into_new_file;
  return event;
}

// The other names of a deferred file as a move re-points them: those the journal of an interrupted move
// gives (`resume`), each found again by its path, or those the walk found, each only where it is still
// the name of the file in the directory the walk found it in, on the staging directory's mount, in a
// directory this user may write. False when one of the walk's is not: the file cannot move.
bool other_names_to_move(const BeneathRoot& root, const DeferredFile& file, const InPlaceProgress* resume,
                         const Staging& staging, std::vector<MovedName>& others) {
  if (resume != nullptr) {
    for (const std::string& rel : resume->other_names) {
      BeneathTarget target = resolve_beneath(root, rel);
      others.push_back(MovedName{target.found() ? std::move(target.dir) : UniqueFd(), target.name, rel});
    }
    return true;
  }
  for (const OtherName& other : file.other_names) {
    struct stat st {};
    UniqueFd dir = reopen_directory(root, other.rel, other.key, file.cipher_id, &st);
    if (!dir || !staging.on_staging_mount(dir.get(), other.key.second.c_str(), st) ||
        faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) {
      return false;
    }
    others.push_back(MovedName{std::move(dir), other.key.second, other.rel});
  }
  return true;
}

// Step 4: the deferred files, in batches as the room allows, or where they are.
void install_deferred(const BeneathRoot& root, const std::string& tree_path, const DecryptPlan& plan,
                      Staging& staging, WorkerPool* pool, DecryptTally& tally, TreeReport& report) {
  std::vector<DeferredFile> pending = staging.take_deferred();
  size_t next = 0;
  while (next < pending.size() && !tally.fault) {
    int err = 0;
    if (!measure_freed_room(plan, staging, tally)) return;
    std::map<FileKey, StagedFile> batch;
    for (; next < pending.size(); ++next) {
      DeferredFile& file = pending[next];
      const bool stageable = file.why == DeferredFile::Why::no_room;
      if (!stageable || !staging.take_room(file.size)) break;
      UniqueFd dir = reopen_directory(root, file);
      TreeEvent event;
      event.path = tree_path + "/" + file.rel;
      if (!dir) {
        event.file.step = FileResult::Step::moved;
      } else {
        DecryptOptions options;
        options.staging = &staging.dir();
        options.hash_read = file.expected_sha256 != nullptr;
        options.segments = pool;
        options.signed_entry = file.signed_entry;
        // Its share of the work was done when it was decrypted the first time: only how far it is.
        StepReport step(&report, event.path, file.size, 0);
        options.progress = step.progress();
        event.file = decrypt_file(dir.get(), file.name, options);
        if (event.file.ok() && (event.file.plain_sha256 != digest_hex(file.plain_sha256) ||
                                (file.expected_sha256 != nullptr &&
                                 event.file.read_sha256 != digest_hex(*file.expected_sha256)))) {
          staging.dir().remove(event.file.staged_name);
          event.file = FileResult{};
          event.file.step = FileResult::Step::moved;
        }
      }
      if (!event.file.ok() && event.file.step == FileResult::Step::write &&
          (event.file.err == ENOSPC || event.file.err == EDQUOT)) {
        // The estimate was wrong: what is staged goes first, this one waits for room again.
        file.err = event.file.err;
        staging.out_of_room();
        break;
      }
      if (!event.file.ok()) {
        tally.failed.insert(file.cipher_id);
        if (is_system_fault(event.file)) note_fault(tally, event.path, event.file.err);
        report.event(event);
        if (tally.fault) return;
        continue;
      }
      batch[{file.dir_id, file.name}] = StagedFile{file.rel,          event.file.staged_name, event.file.cipher_id,
                                                   event.file.plaintext_id, file.plain_sha256, file.other_names};
    }
    if (!batch.empty()) {
      if (!commit_batch(root, tree_path, plan, batch, staging, pool, tally, report)) return;
      continue;
    }
    if (next >= pending.size()) break;
    // Not even alone, or not beside its file: decrypted where it is.
    DeferredFile& file = pending[next++];
    const std::string path = tree_path + "/" + file.rel;
    if (file.why == DeferredFile::Why::no_room && file.err == 0) file.err = ENOSPC;
    const InPlaceProgress* resume = file.why == DeferredFile::Why::resume_in_place && plan.progress != nullptr &&
                                            plan.progress->in_place
                                        ? &*plan.progress->in_place
                                        : nullptr;
    // Without room for a copy, a file moves into a new file where the file system allows, its other
    // names with it; no inode that came with the package is written then.
    std::vector<MovedName> others;
    const bool into_new_file =
        resume != nullptr ? resume->move
                          : file.why == DeferredFile::Why::no_room && staging.moves_files() &&
                                other_names_to_move(root, file, nullptr, staging, others);
    if (resume != nullptr && resume->move) other_names_to_move(root, file, resume, staging, others);
    if (!into_new_file && resume == nullptr && file.why == DeferredFile::Why::no_room && geteuid() == 0) {
      // Root writes no inode that came with the package (a descriptor opened on it before the hand-over
      // would see the plaintext, and could change it): room has to be made first, and the package waits.
      note_fault(tally, path, file.err != 0 ? file.err : ENOSPC);
      if (tally.fault.short_of == 0) tally.fault.short_of = std::max<unsigned long long>(staging.short_of(file.size), 1);
      return;
    }
    report.event(in_place_event(path, file, into_new_file));
    UniqueFd dir = reopen_directory(root, file);
    TreeEvent event;
    event.path = path;
    if (!dir) {
      event.file.step = FileResult::Step::moved;
    } else {
      // A file an interrupted run began in place has its share of the work here; any other had it when
      // it was decrypted the first time.
      StepReport step(&report, path, file.size, file.why == DeferredFile::Why::resume_in_place ? file.size : 0);
      const RecordedPlain plain = recorded_plain(plan, file.rel, file.plain_sha256);
      if (into_new_file) {
        event.file = decrypt_into_new_file(staging.package_fd(), dir.get(), file.name, file.rel, others, plain,
                                           file.signed_entry, move_chunk_size(staging.free_bytes()), *plan.journal,
                                           resume, step.progress());
      } else {
        event.file = decrypt_in_place(dir.get(), file.name, file.rel, plain, 1 + file.other_names.size(),
                                      *plan.journal, resume, step.progress());
      }
      step.finish();
    }
    for (const MovedName& other : others) {
      if (!event.file.ok() || other.step == FileResult::Step::done) continue;
      // Not found again as a name of the file: it was left as it was.
      TreeEvent left;
      left.path = tree_path + "/" + other.rel;
      left.file.step = other.step;
      left.file.err = other.err;
      commit_failed(tally, report, left, file.cipher_id);
    }
    if (event.file.ok() && !into_new_file && !file.other_names.empty()) {
      // The file's other names hold the same plaintext now: the record says so too.
      std::vector<std::string> lines;
      for (const OtherName& other : file.other_names) {
        lines.push_back(Journal::plain_line(other.rel, recorded_plain(plan, other.rel, file.plain_sha256)));
      }
      if (!plan.journal->append(lines, &err)) {
        event.file = FileResult{};
        event.file.step = FileResult::Step::record;
        event.file.err = err;
      }
    }
    if (event.file.ok()) {
      tally.decrypted.add(event.file.plaintext_id);
      continue;
    }
    tally.failed.insert(file.cipher_id);
    if (is_system_fault(event.file)) note_fault(tally, event.path, event.file.err);
    report.event(event);
  }
}

}  // namespace

DecryptResult decrypt_tree(UniqueFd tree, const std::string& tree_path, const DecryptPlan& plan, Staging& staging,
                           WorkerPool* pool, TreeReport& report) {
  DecryptResult result;
  BeneathRoot root;
  if (!tree || !make_beneath_root(tree.get(), true, root)) return result;
  DecryptTally tally;
  {
    DecryptQueue queue(report, tally, staging, pool);
    DecryptVisitor visitor(root, tree_path, plan, staging, queue, pool, tally, report);
    walk_tree(tree.get(), tree_path, WalkOptions{}, visitor);
    queue.finish();
    for (const auto& [path, id] : visitor.move_names_left()) {
      TreeEvent event;
      event.path = path;
      event.file.step = FileResult::Step::neither;
      commit_failed(tally, report, event, id);
    }
  }
  // A check defers nothing: the queue counted each file that would be put in place as it was done.
  if (staging.is_open() && !tally.fault && tally.failures() == 0) {
    std::map<FileKey, StagedFile> first_batch = staging.take_staged();
    if (commit_batch(root, tree_path, plan, first_batch, staging, pool, tally, report)) {
      install_deferred(root, tree_path, plan, staging, pool, tally, report);
    }
  }
  // Whatever is still staged is not put in place.
  staging.close();
  result.tree = std::move(tree);
  result.decrypted = std::move(tally.decrypted);
  result.failures = tally.failures();
  result.failed_files = static_cast<int>(tally.failed.size());
  result.failed_dirs = tally.failed_dirs;
  result.fault = tally.fault;
  return result;
}
