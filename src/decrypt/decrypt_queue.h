// SPDX-License-Identifier: MIT
#pragma once

// The walk's files decrypted on worker threads while the walk goes on, with every event kept in the
// order the walk handed them out: a piece of work that finishes early waits, held, until all before it
// have been reported. The walk's own events go through note() for the same reason. Only the thread
// that walks calls it. Each file's outcome is counted in the tally and, for a plaintext that waits to
// be put in place, kept in the staging (decrypt/staging.h).

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/system_fault.h"
#include "decrypt/file_id_set.h"
#include "decrypt/staging.h"
#include "decrypt/tree_event.h"
#include "sign/metadata.h"
#include "sign/path_table.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"

class WorkerPool;

// What a decryption run has done so far, as reported.
struct DecryptTally {
  FileIdSet decrypted;         // the files holding a plaintext this run wrote or found written
  std::set<FileId> failed;     // the files that could not be decrypted, as they were found (each once,
                               // whichever names reach it)
  int failed_dirs = 0;         // directories below the root that could not be opened or listed
  int other_failures = 0;      // entries below the root that could not be examined or checked
  int failures() const { return static_cast<int>(failed.size()) + failed_dirs + other_failures; }
  SystemFault fault;           // the first fault of the system met
};

// Whether a failure comes from the system rather than from the package.
bool is_system_fault(const FileResult& result);

class DecryptQueue {
 public:
  // With a pool, files go to its workers (large ones in segments to all of them); without, each is
  // decrypted at once on this thread. Every event goes to `report`, in order.
  DecryptQueue(TreeReport& report, DecryptTally& tally, Staging& staging, WorkerPool* pool);
  ~DecryptQueue();  // finish()
  DecryptQueue(const DecryptQueue&) = delete;
  DecryptQueue& operator=(const DecryptQueue&) = delete;

  // An event of the walk itself (any kind but `file`), in its place.
  void note(TreeEvent event);

  // A fault of the system the walk itself met at `path` (errno `err`: a directory that could not be
  // opened or listed, an entry that could not be examined): in its place, it stops the run as a file's
  // fault does. Not reported as an event: the run's end names it, with the package kept.
  void note_fault(const std::string& path, int err);

  // The file `key` failed before anything of it was read (`st`: as the walk found it, `through_link`:
  // reached through a link): in its place, and handed out like any other, so that no other name of it is
  // tried again.
  void note_failed_file(TreeEvent event, const FileKey& key, const struct stat& st, bool through_link);

  // In a check, a file an interrupted run began decrypting where it is (`cipher_id`: as the walk found
  // it): in its place, counted as one that would be put in place, without being read.
  void note_in_place_check(TreeEvent event, const FileId& cipher_id);

  enum class Seen { no, done };
  // Whether the file `key` (`id`: as the walk found it now) was handed out in this run already (waiting
  // until it is done when a worker is on it): no file is decrypted twice in a run. A file of one name is
  // met twice only when a link leads to it: reached by its name, it is remembered by its identity alone,
  // which only a link's visit (`through_link`) asks about.
  Seen seen(const FileKey& key, const FileId& id, bool through_link);
  // Waits until the file `key` is done, when a worker is on it.
  void wait_until_done(const FileKey& key);

  // What to do with a file.
  struct Work {
    enum class Kind {
      stage,        // decrypt it into the staging directory (into nowhere, and defer it, when that
                    // runs out of room)
      verify,       // decrypt it into nowhere and defer it (`why`)
      check_plain,  // an interrupted run recorded its plaintext (`recorded`): done when it holds it,
                    // staged when it is still the ciphertext of it, a failure otherwise
    };
    Kind kind = Kind::stage;
    DeferredFile::Why why = DeferredFile::Why::no_room;
    const Sha256Digest* expected_sha256 = nullptr;  // a checked manifest's hash of the ciphertext
    const EntryMetadata* signed_entry = nullptr;   // and the signed size and mode
    std::optional<PlainRecord> recorded;
    // With `recorded`: the first name of the file the interrupted run recorded this name as one of
    // (progress/journal.h), null for a file of one name.
    const std::string* first_name = nullptr;
  };

  // Hands out the file `key.second` of `dir_fd` (st: as the walk saw it; `rel` below the root, reported
  // as `path`; `through_link`: reached through a link).
  void submit(const Work& work, int dir_fd, const FileKey& key, const std::string& rel, const std::string& path,
              const struct stat& st, bool through_link = false);

  // Everything handed out is done and reported.
  void finish();
  // Handed out and not yet reported: files that may end staged.
  size_t staging_jobs() const { return staging_jobs_; }

  // `bytes` of the package's work are done without any work here (another name of a file handled
  // already): the report hears it.
  void work_done(long long bytes) { report_.work_done(bytes); }

 private:
  struct Entry {
    TreeEvent event;
    bool job = false;
    Work work;
    FileKey key;
    FileId cipher_id;  // the file as the walk found it
    bool by_name = false;  // remembered by its key: a file of more names, or reached through a link
    std::string rel;
    off_t size = 0;        // as the walk found it
    long long share = 0;   // its share of the package's work (its signed size, or its size)
    UniqueFd dir;
    bool may_stage = false;  // submitted to be staged, or to be checked and staged (staging_jobs_)
    bool deferred = false;  // decrypted into nowhere: waits for room or to be decrypted in place
    bool no_room = false;   // the staging ran out of room
    bool plain = false;     // held its plaintext already
    bool in_place_check = false;  // note_in_place_check
    bool fault = false;     // note_fault: the walk's own fault of the system (event.path, event.err)
    bool done = false;      // under lock_
  };

  Entry& push(std::unique_ptr<Entry> entry);
  // An entry that is done already: retired at once when nothing is ahead of it, queued otherwise.
  void add_done(std::unique_ptr<Entry> entry);
  void retire_done();
  void retire(Entry& entry);
  void wait_for_head();
  void run(Entry& entry, WorkerPool* segments);
  void run_step(Entry& entry, WorkerPool* segments, const ReadProgress* progress);

  TreeReport& report_;
  DecryptTally& tally_;
  Staging& staging_;
  WorkerPool* pool_;
  size_t max_pending_;
  std::deque<std::unique_ptr<Entry>> entries_;
  std::multiset<FileKey> pending_;
  // What was handed out: by key, the files that can be met again by the same key or another (more than
  // one name, or reached through a link); by identity alone, every other.
  std::set<FileKey> handled_names_;
  FileIdSet handled_files_;
  size_t staging_jobs_ = 0;  // submitted with a kind other than verify, not yet retired
  std::mutex lock_;
  std::condition_variable done_;
};
