#include "decrypt/decrypt_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "decrypt/segmented_decrypt.h"
#include "decrypt/worker_pool.h"

DecryptQueue::DecryptQueue(TreeReport& report, DecryptTally& tally, WorkerPool* pool)
    : report_(report),
      tally_(tally),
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
  if (entries_.empty()) {
    account(event, false, FileId{});
    return;
  }
  auto entry = std::make_unique<Entry>();
  entry->event = std::move(event);
  entry->done = true;
  push(std::move(entry));
}

void DecryptQueue::account(const TreeEvent& event, bool job, const FileId& cipher_id) {
  if (job) {
    if (event.file.ok()) {
      tally_.decrypted.insert(event.file.plaintext_id);
    } else {
      tally_.failed.insert(cipher_id);
    }
  } else if (event.failed()) {
    ++tally_.other_failures;
  }
  report_.event(event);
}

void DecryptQueue::retire(Entry& entry) {
  if (entry.job) {
    pending_ids_.erase(pending_ids_.find(entry.cipher_id));
    pending_names_.erase(pending_names_.find({entry.dir_id, entry.name}));
  }
  account(entry.event, entry.job, entry.cipher_id);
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

DecryptQueue::Seen DecryptQueue::seen(const FileId& dir_id, const std::string& name, const FileId& file_id) {
  retire_done();
  if (tally_.decrypted.count(file_id) != 0 || tally_.failed.count(file_id) != 0) return Seen::done;
  if (pending_ids_.count(file_id) == 0 && pending_names_.count({dir_id, name}) == 0) return Seen::no;
  // Handed out and not done yet: wait until it is accounted for, then let the caller look again.
  while (pending_ids_.count(file_id) != 0 || pending_names_.count({dir_id, name}) != 0) {
    wait_for_head();
    retire_done();
  }
  return Seen::look_again;
}

void DecryptQueue::decrypt(int dir_fd, const std::string& name, const std::string& path, const struct stat& st,
                           const FileId& dir_id, const std::string* expected_sha256, bool now) {
  retire_done();
  const bool large = st.st_size >= segmented_from;
  if (pool_ == nullptr || large || now) {
    // Here and now: without workers, or a large file, which takes all of them in segments.
    finish();
    TreeEvent event;
    event.path = path;
    event.file = decrypt_file_at(dir_fd, name, expected_sha256, pool_);
    account(event, true, file_id_of(st));
    return;
  }
  while (entries_.size() >= max_pending_) {
    wait_for_head();
    retire_done();
  }
  auto entry = std::make_unique<Entry>();
  entry->job = true;
  entry->event.path = path;
  entry->dir_id = dir_id;
  entry->name = name;
  entry->cipher_id = file_id_of(st);
  entry->dir.reset(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  entry->expected_sha256 = expected_sha256;
  pending_ids_.insert(entry->cipher_id);
  pending_names_.insert({dir_id, name});
  Entry* job = &push(std::move(entry));
  pool_->submit([this, job] {
    FileResult result;
    if (job->dir) {
      result = decrypt_file_at(job->dir.get(), job->name, job->expected_sha256);
    } else {
      result.step = FileResult::Step::open;
      result.err = EMFILE;
    }
    job->dir.reset();
    // Notified under the lock: the queue may be gone as soon as the walk sees the last job done.
    const std::lock_guard<std::mutex> hold(lock_);
    job->event.file = std::move(result);
    job->done = true;
    done_.notify_all();
  });
}

void DecryptQueue::commit_staged(StagedFile file, const std::string& path) {
  finish();
  TreeEvent event;
  event.path = path;
  event.file = commit_plaintext(file.temp, file.name, file.plaintext_id);
  account(event, true, file.cipher_id);
}

void DecryptQueue::finish() {
  retire_done();
  while (!entries_.empty()) {
    wait_for_head();
    retire_done();
  }
}
