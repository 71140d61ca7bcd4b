#pragma once

// The walk's files decrypted on worker threads while the walk goes on, with every event kept in the
// order the walk handed them out: a piece of work that finishes early waits, held, until all before it
// have been reported. The walk's own events go through note() for the same reason. Only the thread
// that walks calls it.

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "decrypt/staging.h"
#include "decrypt/tree_event.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"

class WorkerPool;

// What a decryption run has done so far, as reported.
struct DecryptTally {
  std::set<FileId> decrypted;  // the files now holding the plaintext this run wrote
  std::set<FileId> failed;     // the files that could not be decrypted, as they were read
  int other_failures = 0;      // entries below the root that could not be examined, opened or checked
  int failures() const { return static_cast<int>(failed.size()) + other_failures; }
};

class DecryptQueue {
 public:
  // With a pool, files go to its workers (large ones in segments to all of them); without, each is
  // decrypted at once on this thread. Every event goes to `report`, in order, and is counted in `tally`.
  DecryptQueue(TreeReport& report, DecryptTally& tally, WorkerPool* pool);
  ~DecryptQueue();  // finish()
  DecryptQueue(const DecryptQueue&) = delete;
  DecryptQueue& operator=(const DecryptQueue&) = delete;

  // An event of the walk itself (any kind but `file`), in its place.
  void note(TreeEvent event);

  enum class Seen { no, done, look_again };
  // Whether the file `name` of the directory `dir_id`, which is `file_id`, was taken care of in this
  // run: decrypted (its plaintext), failed, or given to a worker. For a file given to a worker this
  // waits until it is done; the caller then looks at the entry again (a hard link still names the
  // ciphertext, a symbolic link now leads to the plaintext).
  Seen seen(const FileId& dir_id, const std::string& name, const FileId& file_id);

  // Decrypts the file `name` of `dir_fd` (st: as the walk saw it; reported as `path`), against
  // `expected_sha256` when a manifest was checked. With `now`, here and now on this thread, after all
  // handed out before: for a file outside the directory being walked (a link's target), whose temporary
  // file would otherwise show in that directory's listing if the walk reached it meanwhile.
  void decrypt(int dir_fd, const std::string& name, const std::string& path, const struct stat& st,
               const FileId& dir_id, const std::string* expected_sha256, bool now = false);

  // Puts a file decrypted ahead of the walk (decrypt/staging.h) in place, in its turn.
  void commit_staged(StagedFile file, const std::string& path);

  // Everything handed out is done and reported.
  void finish();

 private:
  struct Entry {
    TreeEvent event;
    bool job = false;
    FileId dir_id;
    std::string name;
    FileId cipher_id;
    UniqueFd dir;
    const std::string* expected_sha256 = nullptr;
    bool done = false;  // under lock_
  };

  Entry& push(std::unique_ptr<Entry> entry);
  void retire_done();
  void retire(Entry& entry);
  void account(const TreeEvent& event, bool job, const FileId& cipher_id);
  void wait_for_head();

  TreeReport& report_;
  DecryptTally& tally_;
  WorkerPool* pool_;
  size_t max_pending_;
  std::deque<std::unique_ptr<Entry>> entries_;
  std::multiset<FileId> pending_ids_;
  std::multiset<std::pair<FileId, std::string>> pending_names_;
  std::mutex lock_;
  std::condition_variable done_;
};
