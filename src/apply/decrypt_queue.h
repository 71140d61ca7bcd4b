#pragma once

// The walk's files decrypted on worker threads while the walk goes on, with every message, status line
// and outcome kept in the order the walk handed them out: a piece of work that finishes early waits,
// held, until all before it are out. The walk's own messages go through note() for the same reason.
// Only the thread that walks calls it.

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "apply/staged_file.h"
#include "apply/walk_state.h"
#include "common/messages.h"

class WorkerPool;

class DecryptQueue {
 public:
  // With a pool, files go to its workers (large ones in segments to all of them); without, each is
  // decrypted at once on this thread.
  DecryptQueue(WalkState& state, WorkerPool* pool);
  ~DecryptQueue();  // finish()
  DecryptQueue(const DecryptQueue&) = delete;
  DecryptQueue& operator=(const DecryptQueue&) = delete;

  // Where the walk's next message goes: out at once while nothing is pending, else held in its place.
  // Valid until the next call.
  Messages& note();

  // An outcome for the status line ("ok", "failed", "skipped", or null for none), in its place;
  // `failure` counts an entry below the root that could not be examined or opened.
  void outcome(const std::string& path, const char* status, bool failure);

  enum class Seen { no, done, look_again };
  // Whether the file `name` of the directory `dir_id`, which is `file_id`, was taken care of in this
  // run: decrypted (its plaintext), failed, or given to a worker. For a file given to a worker this
  // waits until it is done; the caller then looks at the entry again (a hard link still names the
  // ciphertext, a symbolic link now leads to the plaintext).
  Seen seen(const FileId& dir_id, const std::string& name, const FileId& file_id);

  // Decrypts the file `name` of `dir_fd` (st: as the walk saw it; shown as `shown`), against
  // `expected_sha256` when a manifest was checked. With `now`, here and now on this thread, after all
  // handed out before: for a file outside the directory being walked (a link's target), whose temporary
  // file would otherwise show in that directory's listing if the walk reached it meanwhile.
  void decrypt(int dir_fd, const std::string& name, const std::string& shown, const struct stat& st,
               const FileId& dir_id, const std::string* expected_sha256, bool now = false);

  // Puts a file the manifest check decrypted in place, in its turn (apply/staged_file.h).
  void commit_staged(StagedFile& file, const std::string& shown);

  // Everything handed out is done and accounted for.
  void finish();

 private:
  struct Entry {
    Messages messages{true};
    std::string status_path;
    const char* status = nullptr;
    bool other_failure = false;
    bool job = false;
    FileId dir_id;
    std::string name;
    FileId cipher_id;
    UniqueFd dir;
    std::string shown;
    const std::string* expected_sha256 = nullptr;
    bool done = false;  // under lock_
    bool ok = false;
    FileId plaintext_id;
  };

  Entry& push(std::unique_ptr<Entry> entry);
  void retire_done();
  void retire(Entry& entry);
  void account(const std::string& path, const char* status, bool other_failure, bool job, bool ok,
               const FileId& cipher_id, const FileId& plaintext_id);
  void wait_for_head();

  WalkState& state_;
  WorkerPool* pool_;
  size_t max_pending_;
  std::deque<std::unique_ptr<Entry>> entries_;
  std::multiset<FileId> pending_ids_;
  std::multiset<std::pair<FileId, std::string>> pending_names_;
  std::mutex lock_;
  std::condition_variable done_;
};
