// SPDX-License-Identifier: MIT
#include "decrypt/decrypt_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "progress/journal.h"
#include "test_util/scoped_temp_dir.h"
#include "test_util/test_cipher.h"

namespace {

struct Recorded {
  TreeEvent::Kind kind;
  std::string path;
  bool failed;
};

class Recorder : public TreeReport {
 public:
  void event(const TreeEvent& event) override { events.push_back({event.kind, event.path, event.failed()}); }
  std::vector<Recorded> events;
};

class DecryptQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_up_test_crypto(); }
  DecryptQueueTest() : dir_fd_(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    struct stat st {};
    fstat(dir_fd_.get(), &st);
    dir_id_ = file_id_of(st);
    int err = 0;
    const char* what = nullptr;
    EXPECT_TRUE(staging_.open(dir_fd_.get(), &err, &what)) << err;
  }

  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
  }
  struct stat stat_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    return st;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void decrypt(DecryptQueue& queue, const std::string& name) {
    queue.submit(DecryptQueue::Work{}, dir_fd_.get(), {dir_id_, name}, name, "t/" + name, stat_of(name));
  }
  // The staged plaintext of `name`.
  std::string staged(const std::string& name) {
    const StagedFile* found = staging_.staged_for({dir_id_, name});
    if (found == nullptr) return "(not staged)";
    return read(std::string(staging_dir_name) + "/" + found->staged_name);
  }
  static TreeEvent walk_event(TreeEvent::Kind kind, const std::string& path) {
    TreeEvent event;
    event.kind = kind;
    event.path = path;
    return event;
  }

  ScopedTempDir dir_;
  UniqueFd dir_fd_;
  FileId dir_id_;
  Staging staging_;
};

// A large file handed out first takes longer than the small ones after it: its event still comes
// first, and the walk's own events keep their places between the files.
TEST_F(DecryptQueueTest, ReportsInTheWalksOrderWhateverFinishesFirst) {
  const std::string big(1900 * 1024, 'b');
  put("big", encrypt_for_test(big));
  std::vector<std::string> names = {"big"};
  for (char c = 'a'; c <= 'p'; ++c) {
    put(std::string(1, c), encrypt_for_test(std::string(100, c)));
    names.push_back(std::string(1, c));
  }
  put("bad", encrypt_for_test(std::string(31, 'x') + '\x00', false));  // padding byte 0: never valid

  WorkerPool pool(4);
  Recorder recorder;
  DecryptTally tally;
  std::vector<std::string> expected;
  {
    DecryptQueue queue(recorder, tally, staging_, &pool);
    for (size_t i = 0; i < names.size(); ++i) {
      decrypt(queue, names[i]);
      expected.push_back("t/" + names[i]);
      if (i == 0 || i == 8) {
        queue.note(walk_event(TreeEvent::Kind::not_regular, "t/pipe" + std::to_string(i)));
        expected.push_back("t/pipe" + std::to_string(i));
      }
    }
    decrypt(queue, "bad");
    expected.push_back("t/bad");
    queue.note(walk_event(TreeEvent::Kind::unopenable, "t/locked"));
    expected.push_back("t/locked");
    queue.finish();
  }

  std::vector<std::string> reported;
  for (const Recorded& r : recorder.events) reported.push_back(r.path);
  EXPECT_EQ(reported, expected);
  for (const Recorded& r : recorder.events) {
    EXPECT_EQ(r.failed, r.path == "t/bad" || r.path == "t/locked") << r.path;
  }
  EXPECT_EQ(staging_.staged_count(), names.size());
  EXPECT_EQ(tally.failed.size(), 1u);
  EXPECT_EQ(tally.failed_dirs, 1);  // the directory; a skipped entry is no failure
  EXPECT_EQ(tally.other_failures, 0);
  EXPECT_EQ(staged("big"), big);
  EXPECT_EQ(staged("p"), std::string(100, 'p'));
  // Nothing is in place yet: the files still hold their ciphertexts.
  EXPECT_EQ(read("p"), encrypt_for_test(std::string(100, 'p')));
}

// A file a worker is on is waited for, and then done: no file is decrypted twice in a run.
TEST_F(DecryptQueueTest, AFileSeenAgainIsWaitedForAndThenDone) {
  put("file", encrypt_for_test(std::string(1000, 'f')));
  WorkerPool pool(2);
  Recorder recorder;
  DecryptTally tally;
  DecryptQueue queue(recorder, tally, staging_, &pool);
  const FileId id = file_id_of(stat_of("file"));
  EXPECT_EQ(queue.seen({dir_id_, "file"}, id, true), DecryptQueue::Seen::no);
  decrypt(queue, "file");
  // Met again through a link: a file of one name is remembered by its identity.
  EXPECT_EQ(queue.seen({dir_id_, "file"}, id, true), DecryptQueue::Seen::done);
  EXPECT_EQ(recorder.events.size(), 1u);
  queue.finish();
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_FALSE(recorder.events[0].failed);
  EXPECT_EQ(staged("file"), std::string(1000, 'f'));
}

}  // namespace
