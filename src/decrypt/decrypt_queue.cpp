// SPDX-License-Identifier: MIT
#include "decrypt/decrypt_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "common/worker_pool.h"
#include "decrypt/segmented_decrypt.h"

namespace {

// A plaintext that does not fit where it is staged: decrypted into nowhere instead, and deferred.
bool out_of_room(const FileResult& result) {
  const bool no_space = result.err == ENOSPC || result.err == EDQUOT;
  return no_space && (result.step == FileResult::Step::write || result.step == FileResult::Step::open);
}

}  // namespace

bool is_system_fault(const FileResult& result) {
  switch (result.step) {
    case FileResult::Step::memory:
    case FileResult::Step::record:
      return true;
    case FileResult::Step::open:
    case FileResult::Step::read:
    case FileResult::Step::write:
    case FileResult::Step::commit:
      return is_fault_errno(result.err);
    default:
      return false;
  }
}

DecryptQueue::DecryptQueue(TreeReport& report, DecryptTally& tally, Staging& staging, WorkerPool* pool)
    : report_(report),
      tally_(tally),
      staging_(staging),
      pool_(pool),
      // Each pending file holds a descriptor of its directory: a bounded number, whatever the tree.
      max_pending_(pool != nullptr ? std::min<size_t>(32, 4 * static_cast<size_t>(pool->size())) : 0) {}

DecryptQueue::~DecryptQueue() { finish(); }

DecryptQueue::Entry& DecryptQueue::push(std::unique_ptr<Entry> entry) {
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

void DecryptQueue::note(TreeEvent event) {
  retire_done();
  auto entry = std::make_unique<Entry>();
  entry->event = std::move(event);
  add_done(std::move(entry));
}

void DecryptQueue::note_fault(const std::string& path, int err) {
  retire_done();
  auto entry = std::make_unique<Entry>();
  entry->fault = true;
  entry->event.path = path;
  entry->event.err = err;
  add_done(std::move(entry));
}

void DecryptQueue::note_failed_file(TreeEvent event, const FileKey& key, const struct stat& st, bool through_link) {
  retire_done();
  auto entry = std::make_unique<Entry>();
  entry->event = std::move(event);
  entry->job = true;
  entry->key = key;
  entry->cipher_id = file_id_of(st);
  entry->by_name = st.st_nlink > 1 || through_link;
  pending_.insert(key);
  add_done(std::move(entry));
}

void DecryptQueue::note_in_place_check(TreeEvent event, const FileId& cipher_id) {
  retire_done();
  auto entry = std::make_unique<Entry>();
  entry->event = std::move(event);
  entry->in_place_check = true;
  entry->cipher_id = cipher_id;
  add_done(std::move(entry));
}

void DecryptQueue::add_done(std::unique_ptr<Entry> entry) {
  entry->done = true;
  if (entries_.empty()) {
    retire(*entry);
    return;
  }
  push(std::move(entry));
}

void DecryptQueue::retire(Entry& entry) {
  if (entry.fault) {
    // The first fault in the walk's order is the one the run stops on.
    tally_.fault.note(entry.event.path, entry.event.err);
    return;
  }
  if (entry.in_place_check) tally_.decrypted.add(entry.cipher_id);
  if (!entry.job) {
    if (entry.event.kind == TreeEvent::Kind::unopenable) {
      ++tally_.failed_dirs;
    } else if (entry.event.failed()) {
      ++tally_.other_failures;
    }
    report_.event(entry.event);
    return;
  }
  pending_.erase(pending_.find(entry.key));
  if (entry.may_stage) --staging_jobs_;
  if (entry.by_name) {
    handled_names_.insert(entry.key);
  } else {
    handled_files_.add(entry.cipher_id);
  }
  const FileResult& file = entry.event.file;
  if (!file.ok()) {
    tally_.failed.insert(entry.cipher_id);
    if (is_system_fault(file)) tally_.fault.note(entry.event.path, file.err);
  } else if (entry.plain) {
    tally_.decrypted.add(file.plaintext_id);
    if (entry.work.first_name != nullptr) {
      StagedFile plain = staged_file(entry.rel, file);
      plain.plain_size = file.size;
      staging_.holds_plaintext(*entry.work.first_name, {entry.key, entry.rel, std::move(plain)});
    }
  } else if (entry.deferred && !staging_.is_open()) {
    // A check: what decrypted would be put in place, and nothing of it is kept but its identity.
    tally_.decrypted.add(file.cipher_id);
  } else if (entry.deferred) {
    if (entry.no_room) staging_.out_of_room();
    DeferredFile deferred;
    deferred.dir_id = entry.key.first;
    deferred.name = entry.key.second;
    deferred.rel = entry.rel;
    deferred.cipher_id = file.cipher_id;
    deferred.size = file.size;
    deferred.plain_sha256 = plain_digest(file.plain_sha256);
    deferred.expected_sha256 = entry.work.expected_sha256;
    deferred.signed_entry = entry.work.signed_entry;
    deferred.why = entry.no_room ? DeferredFile::Why::no_room : entry.work.why;
    deferred.err = entry.no_room ? ENOSPC : 0;
    staging_.defer(std::move(deferred));
  } else {
    StagedFile staged = staged_file(entry.rel, file);
    staged.committable = !entry.by_name;
    if (entry.work.first_name != nullptr) {
      // A name of a file of several that still held its ciphertext: once the walk has found the names
      // that hold the plaintext, it becomes a name of that file again (the last batch).
      staged.first_name = *entry.work.first_name;
      staged.committable = false;
    }
    staging_.stage(entry.key, std::move(staged));
  }
  report_.event(entry.event);
}

void DecryptQueue::retire_done() {
  for (;;) {
    std::unique_ptr<Entry> head;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (entries_.empty() || !entries_.front()->done) return;
      head = std::move(entries_.front());
      entries_.pop_front();
    }
    retire(*head);
  }
}

void DecryptQueue::wait_for_head() {
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return entries_.empty() || entries_.front()->done; });
}

void DecryptQueue::wait_until_done(const FileKey& key) {
  retire_done();
  while (pending_.count(key) != 0) {
    wait_for_head();
    retire_done();
  }
}

DecryptQueue::Seen DecryptQueue::seen(const FileKey& key, const FileId& id, bool through_link) {
  wait_until_done(key);
  if (handled_names_.count(key) != 0) return Seen::done;
  return through_link && handled_files_.contains(id) ? Seen::done : Seen::no;
}

// The work itself, on a worker or on this thread: the result goes into the entry's event. The report
// hears how far it is (a large file, on this thread), and the file's share of the work once it is done,
// whatever its outcome.
void DecryptQueue::run(Entry& entry, WorkerPool* segments) {
  StepReport step(&report_, entry.event.path, entry.size, entry.share);
  run_step(entry, segments, step.progress());
  step.finish();
}

void DecryptQueue::run_step(Entry& entry, WorkerPool* segments, const ReadProgress* progress) {
  const int dir_fd = entry.dir.get();
  const std::string& name = entry.key.second;
  const Work& work = entry.work;
  FileResult result;
  if (dir_fd < 0) {
    result.step = FileResult::Step::open;
    result.err = EMFILE;
    entry.event.file = std::move(result);
    return;
  }
  // Known by its digest, a recorded plaintext is hashed; known by its file, it is that file or none.
  const bool recorded_digest = work.kind == Work::Kind::check_plain && work.recorded->by_digest();
  if (work.kind == Work::Kind::check_plain) {
    result = recorded_digest ? hash_file(dir_fd, name, progress) : identify_file(dir_fd, name);
    if (result.ok() && (recorded_digest ? work.recorded->is_plaintext(result.plain_sha256)
                                        : work.recorded->is_file(result.plain_handle.text(), result.size))) {
      entry.plain = true;
      entry.event.file = std::move(result);
      return;
    }
  }
  const bool hash_read = work.expected_sha256 != nullptr;
  const bool stage = work.kind != Work::Kind::verify && staging_.is_open();
  DecryptOptions options;
  options.staging = stage ? &staging_.dir() : nullptr;
  options.hash_read = hash_read;
  options.hash_plain = !staging_.persistent_handles() || recorded_digest;
  options.segments = segments;
  options.progress = progress;
  // A file an interrupted run recorded may hold its plaintext, of another size: its record checks it.
  if (work.kind != Work::Kind::check_plain) options.signed_entry = work.signed_entry;
  result = decrypt_file(dir_fd, name, options);
  if (stage && out_of_room(result)) {
    entry.no_room = true;
    options.staging = nullptr;
    result = decrypt_file(dir_fd, name, options);
  }
  entry.deferred = !stage || entry.no_room;
  if (result.ok() && hash_read && result.read_sha256 != digest_hex(*work.expected_sha256)) {
    if (!result.staged_name.empty()) staging_.dir().remove(result.staged_name);
    result = FileResult{};
    result.step = FileResult::Step::changed;
  }
  if (result.ok() && recorded_digest && !work.recorded->is_plaintext(result.plain_sha256)) {
    // Decrypts, but not to what the interrupted run recorded: neither its ciphertext nor its plaintext.
    if (!result.staged_name.empty()) staging_.dir().remove(result.staged_name);
    result = FileResult{};
    result.step = FileResult::Step::neither;
  }
  entry.event.file = std::move(result);
}

void DecryptQueue::submit(const Work& work, int dir_fd, const FileKey& key, const std::string& rel,
                          const std::string& path, const struct stat& st, bool through_link) {
  retire_done();
  auto entry = std::make_unique<Entry>();
  entry->job = true;
  entry->work = work;
  entry->key = key;
  entry->cipher_id = file_id_of(st);
  entry->by_name = st.st_nlink > 1 || through_link;
  entry->rel = rel;
  entry->event.path = path;
  entry->size = st.st_size;
  entry->share = work.signed_entry != nullptr ? work.signed_entry->size : st.st_size;
  entry->dir.reset(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  pending_.insert(key);
  entry->may_stage = work.kind != Work::Kind::verify;
  if (entry->may_stage) ++staging_jobs_;
  const bool large = st.st_size >= segmented_from;
  if (pool_ == nullptr || large) {
    // Here and now: without workers, or a large file, which takes all of them in segments.
    finish();
    Entry& here = push(std::move(entry));
    run(here, pool_);
    here.dir.reset();
    here.done = true;
    retire_done();
    return;
  }
  while (entries_.size() >= max_pending_) {
    wait_for_head();
    retire_done();
  }
  Entry* job = &push(std::move(entry));
  pool_->submit([this, job] {
    run(*job, nullptr);
    job->dir.reset();
    // Notified under the lock: the queue may be gone as soon as the walk sees the last job done.
    const std::lock_guard<std::mutex> hold(lock_);
    job->done = true;
    done_.notify_all();
  });
}

void DecryptQueue::finish() {
  retire_done();
  while (!entries_.empty()) {
    wait_for_head();
    retire_done();
  }
}
