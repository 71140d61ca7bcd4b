/*
 * Work is kept as a queue of entries in walk order, and entries leave only from the front, once
 * done. Retiring one flushes its messages and then records its outcome in the walk state. A worker
 * writes to its own entry alone and marks it done under lock_; the queue itself, the pending sets
 * and the walk state belong to the walking thread. When nothing is queued, messages and outcomes
 * skip the queue and go straight out.
 */
#include "apply/decrypt_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apply/file_decrypt.h"
#include "apply/segmented_decrypt.h"
#include "apply/worker_pool.h"

// Four entries per worker, at most 32: 2 workers allow 8, and 8 or more allow 32.
DecryptQueue::DecryptQueue(WalkState& state, WorkerPool* pool)
    : state_(state),
      pool_(pool),
      // Each pending file holds a descriptor of its directory: a bounded number, whatever the tree.
      max_pending_(pool != nullptr ? std::min<size_t>(32, 4 * static_cast<size_t>(pool->size())) : 0) {}

// Jobs hold plain pointers to this queue and its entries, so none may still be running when the
// members go.
DecryptQueue::~DecryptQueue() { finish(); }

// The entry lives on the heap, so its address holds while the deque grows and shrinks; jobs and
// note() rely on that.
DecryptQueue::Entry& DecryptQueue::push(std::unique_ptr<Entry> entry) {
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

Messages& DecryptQueue::note() {
  retire_done();
  if (entries_.empty()) return direct_messages();
  auto entry = std::make_unique<Entry>();
  entry->done = true;
  return push(std::move(entry)).messages;
}

void DecryptQueue::outcome(const std::string& path, const char* status, bool failure) {
  retire_done();
  if (entries_.empty()) {
    account(path, status, failure, false, false, FileId{}, FileId{});
    return;
  }
  auto entry = std::make_unique<Entry>();
  entry->status_path = path;
  // Only the pointer is kept, so the text must last until the entry is retired, as a literal does.
  entry->status = status;
  entry->other_failure = failure;
  entry->done = true;
  push(std::move(entry));
}

void DecryptQueue::account(const std::string& path, const char* status, bool other_failure, bool job, bool ok,
                           const FileId& cipher_id, const FileId& plaintext_id) {
  // A success is remembered by the plaintext's id, which a later look at the name finds; a failure
  // by the ciphertext's.
  if (job) {
    if (ok) {
      state_.decrypted_files.insert(plaintext_id);
    } else {
      state_.failed_files.insert(cipher_id);
    }
  }
  if (other_failure) ++state_.other_failures;
  if (status != nullptr && state_.status != nullptr) state_.status->file(path, status);
}

void DecryptQueue::retire(Entry& entry) {
  entry.messages.flush();
  if (entry.job) {
    // Erasing through find() removes one occurrence; erasing by value would also drop an equal id
    // that is still pending.
    pending_ids_.erase(pending_ids_.find(entry.cipher_id));
    pending_names_.erase(pending_names_.find({entry.dir_id, entry.name}));
  }
  account(entry.job ? entry.shown : entry.status_path, entry.job ? (entry.ok ? "ok" : "failed") : entry.status,
          entry.other_failure, entry.job, entry.ok, entry.cipher_id, entry.plaintext_id);
}

// Stops at the first unfinished entry: with A running and B done, nothing leaves; once A is done,
// both do. Output happens outside the lock, so it holds up no worker.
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

DecryptQueue::Seen DecryptQueue::seen(const FileId& dir_id, const std::string& name, const FileId& file_id) {
  retire_done();
  if (state_.decrypted_files.count(file_id) != 0 || state_.failed_files.count(file_id) != 0) return Seen::done;
  // The name is needed besides the id: a worker may already have put the plaintext in place, under
  // an id not yet recorded, and the file would be decrypted twice.
  if (pending_ids_.count(file_id) == 0 && pending_names_.count({dir_id, name}) == 0) return Seen::no;
  // Handed out and not done yet: wait until it is accounted for, then let the caller look again.
  while (pending_ids_.count(file_id) != 0 || pending_names_.count({dir_id, name}) != 0) {
    wait_for_head();
    retire_done();
  }
  return Seen::look_again;
}

void DecryptQueue::decrypt(int dir_fd, const std::string& name, const std::string& shown, const struct stat& st,
                           const FileId& dir_id, const std::string* expected_sha256, bool now) {
  retire_done();
  const bool large = st.st_size >= segmented_from;
  if (pool_ == nullptr || large || now) {
    // Here and now: without workers, or a large file, which takes all of them in segments.
    finish();
    FileId plaintext_id;
    const bool ok =
        decrypt_file_at(dir_fd, name, shown.c_str(), direct_messages(), &plaintext_id, expected_sha256, pool_) == 0;
    account(shown, ok ? "ok" : "failed", false, true, ok, file_id_of(st), plaintext_id);
    return;
  }
  // Notes and outcomes waiting in the queue count towards the limit too, not just jobs.
  while (entries_.size() >= max_pending_) {
    wait_for_head();
    retire_done();
  }
  auto entry = std::make_unique<Entry>();
  entry->job = true;
  entry->dir_id = dir_id;
  entry->name = name;
  entry->cipher_id = file_id_of(st);
  // A duplicate, because the job may run after the walk has closed its own descriptor.
  entry->dir.reset(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  entry->shown = shown;
  entry->expected_sha256 = expected_sha256;
  pending_ids_.insert(entry->cipher_id);
  pending_names_.insert({dir_id, name});
  Entry* job = &push(std::move(entry));
  pool_->submit([this, job] {
    FileId plaintext_id;
    const bool ok = job->dir && decrypt_file_at(job->dir.get(), job->name, job->shown.c_str(), job->messages,
                                                &plaintext_id, job->expected_sha256) == 0;
    // The duplication failed earlier, on the walking thread; it is reported here so that the line
    // comes out in this file's turn.
    if (!job->dir) job->messages.out("Open file fail %s (%d:%s)\n", job->shown.c_str(), EMFILE, strerror(EMFILE));
    job->dir.reset();
    // Notified under the lock: the queue may be gone as soon as the walk sees the last job done.
    const std::lock_guard<std::mutex> hold(lock_);
    job->ok = ok;
    job->plaintext_id = plaintext_id;
    // Set under the lock with the results, so whoever sees it also sees `ok` and `plaintext_id`.
    job->done = true;
    done_.notify_all();
  });
}

void DecryptQueue::commit_staged(StagedFile& file, const std::string& shown) {
  finish();
  const bool ok = commit_temp(file.temp, file.name, shown.c_str(), direct_messages()) == 0;
  // Recorded like a finished job, so seen() recognises the file afterwards.
  account(shown, ok ? "ok" : "failed", false, true, ok, file.cipher_id, file.plaintext_id);
}

void DecryptQueue::finish() {
  retire_done();
  while (!entries_.empty()) {
    wait_for_head();
    retire_done();
  }
}
