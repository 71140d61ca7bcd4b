// SPDX-License-Identifier: MIT
#include "progress/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "crypto/digest_text.h"
#include "fs/unique_fd.h"
#include "test_util/scoped_temp_dir.h"

namespace {

// Tests the history on real files in a temporary state directory, opened here as the installer's
// functions take it, by descriptor. Most tests build outcomes with outcome_at, pass them through
// record_outcome and read the file back with load, then compare field by field with differences.
// The text format is also tested directly, by feeding history_text's output and damaged variants
// of it to parse_history.
UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A file that is not there reads as "", which lets the last test call this in cases that make no
// second file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Leaves seq at 0, since record_outcome gives the number. Version and nonce follow from the
// arguments, so outcomes of different installs differ in more than their path.
Outcome outcome_at(const std::string& path, int exit_status, const std::string& entry, long long time) {
  Outcome outcome;
  outcome.exit_status = exit_status;
  outcome.entry = entry;
  outcome.version = "1.2.3-" + std::to_string(time);
  outcome.key_id = "0123456789abcdef";
  outcome.time = time;
  const std::string seed = path + " " + std::to_string(time);
  // The nonce depends on path and time together: the same path at another time counts as another
  // install, while the same pair gives the same nonce and would be taken for an install ended
  // again.
  outcome.nonce = sha256_hex(seed.data(), seed.size()).substr(0, 32);
  outcome.path = path;
  return outcome;
}

// Every field where two outcomes differ, "" when they are the same.
std::string differences(const Outcome& got, const Outcome& want) {
  std::string out;
  // Names the fields that differ, so a failed comparison with "" tells which they are. A field
  // added to Outcome goes unchecked until it is listed below.
  auto field = [&](const char* name, const auto& a, const auto& b) {
    if (!(a == b)) out += std::string(name) + " differs; ";
  };
  field("seq", got.seq, want.seq);
  field("exit_status", got.exit_status, want.exit_status);
  field("entry", got.entry, want.entry);
  field("version", got.version, want.version);
  field("key_id", got.key_id, want.key_id);
  field("time", got.time, want.time);
  field("nonce", got.nonce, want.nonce);
  field("path", got.path, want.path);
  return out;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a function
// that returns one. After a failure the test goes on with whatever was read.
History load(int state_fd) {
  History history;
  std::string reason;
  EXPECT_TRUE(load_history(state_fd, history, &reason)) << reason;
  return history;
}

TEST(History, NoneYetIsEmpty) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const History history = load(state_fd.get());
  EXPECT_EQ(history.next_seq, 1);
  EXPECT_TRUE(history.outcomes.empty());
  EXPECT_EQ(history.last_at("/data/pkg"), nullptr);
}

// Each install takes the next number; a path keeps only its newest outcome, and moves to the end with it;
// the other paths keep theirs.
TEST(History, NumbersInstallsInTurnAndKeepsTheNewestOutcomePerPath) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  Outcome first = outcome_at("/data/a", 0, "exit:0", 1000);
  Outcome second = outcome_at("/data/b", 1, "not-run", 1001);
  Outcome third = outcome_at("/data/a", 2, "signal:9", 1002);
  Outcome fourth = outcome_at("/data/c", 0, "exit:0", 1003);
  long long seq = 0;
  // Goes through pointers so that the number record_outcome gives lands in the named outcomes,
  // which are compared in full further down.
  for (Outcome* outcome : {&first, &second, &third, &fourth}) {
    int err = 0;
    ASSERT_TRUE(record_outcome(state_fd.get(), *outcome, &err)) << err;
    EXPECT_EQ(outcome->seq, ++seq) << outcome->path;
  }

  const History history = load(state_fd.get());
  EXPECT_EQ(history.next_seq, 5);
  // Four installs at three paths: the third drops the first's line and goes to the end, which
  // leaves b (2), a (3) and c (4).
  ASSERT_EQ(history.outcomes.size(), 3u);
  EXPECT_EQ(history.outcomes[0].path, "/data/b");
  EXPECT_EQ(history.outcomes[1].path, "/data/a");
  EXPECT_EQ(history.outcomes[2].path, "/data/c");
  ASSERT_NE(history.last_at("/data/a"), nullptr);
  EXPECT_EQ(differences(*history.last_at("/data/a"), third), "");
  ASSERT_NE(history.last_at("/data/b"), nullptr);
  EXPECT_EQ(differences(*history.last_at("/data/b"), second), "");
  ASSERT_NE(history.last_at("/data/c"), nullptr);
  EXPECT_EQ(differences(*history.last_at("/data/c"), fourth), "");
  // A path has to match whole; a parent directory of recorded paths is not found.
  EXPECT_EQ(history.last_at("/data"), nullptr);

  // Known by its marker too, wherever it was: the outcome replaced is not.
  ASSERT_NE(history.with_nonce(third.nonce), nullptr);
  EXPECT_EQ(differences(*history.with_nonce(third.nonce), third), "");
  ASSERT_NE(history.with_nonce(second.nonce), nullptr);
  EXPECT_EQ(history.with_nonce(second.nonce)->path, "/data/b");
  // The first outcome's nonce went with its line when the third replaced it.
  EXPECT_EQ(history.with_nonce(first.nonce), nullptr);
}

// The same install ended again (cut after its outcome was kept, before its journal went) keeps its
// outcome and its number; another install at the path, or the same marker at another path, is new.
TEST(History, AnInstallEndedAgainIsRecordedOnce) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  Outcome first = outcome_at("/data/a", 0, "exit:0", 1000);
  int err = 0;
  ASSERT_TRUE(record_outcome(state_fd.get(), first, &err)) << err;
  // Keeps the nonce and path of the first but changes seq and time, so the checks below show that
  // both are overwritten from the kept outcome.
  Outcome again = first;
  again.seq = 0;
  again.time = 1005;
  ASSERT_TRUE(record_outcome(state_fd.get(), again, &err)) << err;
  EXPECT_EQ(again.seq, 1);
  EXPECT_EQ(again.time, 1000);
  // Still 2: the repeated call used up no number.
  EXPECT_EQ(load(state_fd.get()).next_seq, 2);

  Outcome moved = first;
  // The nonce is found, but under /data/a, so the comparison of paths fails and the outcome is
  // recorded as new with number 2.
  moved.path = "/data/b";
  ASSERT_TRUE(record_outcome(state_fd.get(), moved, &err)) << err;
  EXPECT_EQ(moved.seq, 2);
  // Time 1010 in place of 1000 gives another nonce, so this is a new install at /data/a and
  // replaces the first one there.
  Outcome next = outcome_at("/data/a", 0, "exit:0", 1010);
  ASSERT_TRUE(record_outcome(state_fd.get(), next, &err)) << err;
  EXPECT_EQ(next.seq, 3);
  const History history = load(state_fd.get());
  EXPECT_EQ(history.next_seq, 4);
  // Numbers 1 to 3 were given, but only /data/b (2) and /data/a (3) have a line left.
  EXPECT_EQ(history.outcomes.size(), 2u);
}

// Past history_bound paths the oldest go first (oldest by their last outcome: a path installed again is
// new), and the numbers go on where they were.
TEST(History, KeepsTheNewestPathsWithinItsBoundAndNeverNumbersBack) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  auto path_of = [](size_t i) { return "/data/pkg" + std::to_string(i); };
  long long seq = 0;
  // The time grows with seq, so a path recorded twice gets a new nonce each time; with a fixed
  // time the second install would be taken for the first ended again. The counter is raised in the
  // check, so it stays in step with the history.
  auto record = [&](const std::string& path) {
    Outcome outcome = outcome_at(path, 0, "exit:0", 1700000000 + seq);
    int err = 0;
    ASSERT_TRUE(record_outcome(state_fd.get(), outcome, &err)) << err;
    ASSERT_EQ(outcome.seq, ++seq) << path;
  };
  // All but the last of the bound's outcomes written as the history text (recording each would write the
  // whole history a thousand times), the last recorded.
  History filled;
  // Runs for i from 0 to 998: 999 outcomes, numbered 1 to 999, one short of the bound.
  for (size_t i = 0; i + 1 < history_bound; ++i) {
    Outcome outcome = outcome_at(path_of(i), 0, "exit:0", 1700000000 + seq);
    outcome.seq = ++seq;
    filled.outcomes.push_back(outcome);
  }
  // The numbering goes on at 1000, as if those outcomes had been recorded one by one.
  filled.next_seq = seq + 1;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next line reads it.
  std::ofstream(dir.path() + "/" + history_name, std::ios::binary) << history_text(filled);
  record(path_of(history_bound - 1));
  record(path_of(0));  // installed again: now the newest
  // Paths 1000 to 1003 take numbers 1002 to 1005, and each pushes out one old path: 1, 2, 3 and 4.
  for (size_t i = history_bound; i < history_bound + 4; ++i) record(path_of(i));
  ASSERT_EQ(seq, static_cast<long long>(history_bound + 5));

  History history = load(state_fd.get());
  EXPECT_EQ(history.next_seq, seq + 1);
  ASSERT_EQ(history.outcomes.size(), history_bound);
  // Path 0 was written first but is not among those dropped, since its second install moved it to
  // the end as number 1001.
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(history.last_at(path_of(i)), nullptr) << path_of(i);
  ASSERT_NE(history.last_at(path_of(0)), nullptr);
  EXPECT_EQ(history.last_at(path_of(0))->seq, static_cast<long long>(history_bound + 1));
  ASSERT_NE(history.last_at(path_of(5)), nullptr);
  // Path 5 was the sixth written and is now the oldest one kept.
  EXPECT_EQ(history.last_at(path_of(5))->seq, 6);
  ASSERT_NE(history.last_at(path_of(history_bound + 3)), nullptr);
  // Numbers that rise strictly from line to line show that the order kept is that of the last
  // installs.
  for (size_t i = 1; i < history.outcomes.size(); ++i) {
    EXPECT_LT(history.outcomes[i - 1].seq, history.outcomes[i].seq) << i;
  }

  // A path dropped and installed again takes the next number, not its old one.
  record(path_of(1));
  history = load(state_fd.get());
  ASSERT_NE(history.last_at(path_of(1)), nullptr);
  // 1005 numbers were used before, so this one is 1006, where its first was 2.
  EXPECT_EQ(history.last_at(path_of(1))->seq, static_cast<long long>(history_bound + 6));
  // Path 1 coming back makes 1001 outcomes again, and path 5 at the front makes room for it.
  EXPECT_EQ(history.last_at(path_of(5)), nullptr);
  EXPECT_EQ(history.outcomes.size(), history_bound);
}

TEST(History, TextReadsBackEveryField) {
  History history;
  history.next_seq = 4711;
  Outcome plain = outcome_at("/data/pkg", 0, "exit:0", 1700000000);
  plain.seq = 4700;
  // Holds each character the path escaping has to deal with, newline, backslash and carriage
  // return, and spaces, which split the other fields. 255 is the largest exit status parse_int
  // takes.
  Outcome odd = outcome_at("/data/new\nline\\back\rslash and space", 255, "signal:9", 0);
  odd.seq = 4705;
  // These three are written as "-" and must come back empty.
  odd.version = "";
  odd.key_id = "";
  odd.nonce = "";
  // The time is above 2147483647, so it would not survive a signed 32-bit field.
  Outcome unsigned_one = outcome_at("/x", 3, "not-run", 4102444800);
  unsigned_one.seq = 4710;
  unsigned_one.version = "2:1.0~rc1+b2";
  unsigned_one.key_id = "";
  history.outcomes = {plain, odd, unsigned_one};

  History back;
  std::string reason;
  ASSERT_TRUE(parse_history(history_text(history), back, &reason)) << reason;
  EXPECT_EQ(back.next_seq, history.next_seq);
  ASSERT_EQ(back.outcomes.size(), history.outcomes.size());
  for (size_t i = 0; i < history.outcomes.size(); ++i) {
    EXPECT_EQ(differences(back.outcomes[i], history.outcomes[i]), "") << i;
  }
  // An outcome without a marker is not found by the empty nonce.
  EXPECT_EQ(back.with_nonce(""), nullptr);
  // One line per outcome, whatever its path holds.
  const std::string text = history_text(history);
  // The first line and three outcomes make 4; an unescaped newline in the odd path would make it
  // 5.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(History, RefusesWhatIsNotAWholeHistory) {
  History one;
  Outcome outcome = outcome_at("/data/pkg", 0, "exit:0", 1700000000);
  outcome.seq = 1;
  one.next_seq = 2;
  one.outcomes = {outcome};
  const std::string good = history_text(one);
  // The first line alone, with nothing recorded, so the cases below can add one bad line to a
  // valid start.
  const std::string head = history_text(History{});
  // Taking 1 character off the end removes just the newline; taking 4 also shortens the path,
  // which would still read as a path, so the missing newline is what gives it away. The line cut
  // before its path has all its other fields and is refused for the empty path.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nothing", ""},
      {"another first line", "patch_apply-journal 2\n"},
      {"another format", "patch_apply-history 2 5\n"},
      {"no sequence number", "patch_apply-history 1\n"},
      {"a sequence number that is not one", "patch_apply-history 1 x\n"},
      {"the first line cut short", head.substr(0, head.size() - 1)},
      {"a line cut short", good.substr(0, good.size() - 1)},
      {"a line cut in its path", good.substr(0, good.size() - 4)},
      {"a line cut before its path", head + "1 0 exit:0 - - 1700000000 -\n"},
      {"a sequence number not a number", head + "x 0 exit:0 - - 1700000000 - /data/pkg\n"},
      {"an exit status above 255", head + "1 256 exit:0 - - 1700000000 - /data/pkg\n"},
      {"a time not a number", head + "1 0 exit:0 - - soon - /data/pkg\n"},
      {"a bad escape in the path", head + "1 0 exit:0 - - 1700000000 - /data/pk\\g\n"},
      {"an empty line", good + "\n"},
  };
  for (const auto& c : cases) {
    History history;
    std::string reason;
    EXPECT_FALSE(parse_history(c.text, history, &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
  // The unchanged text is accepted, so the refusals above come from what each case changed.
  History history;
  std::string reason;
  EXPECT_TRUE(parse_history(good, history, &reason)) << reason;
}

// What is at the history's name and cannot be read as one only informs: the next outcome starts a new
// history, and a link there is replaced, never written through.
TEST(History, AnUnreadableHistoryIsStartedAfresh) {
  // The makers capture nothing, so each lambda converts to the plain function pointer of the
  // struct.
  const struct {
    const char* what;
    void (*make)(const ScopedTempDir& dir);
  } cases[] = {
      {"garbage", [](const ScopedTempDir& dir) { std::ofstream(dir.file(history_name)) << "garbage\n"; }},
      {"cut short",
       [](const ScopedTempDir& dir) { std::ofstream(dir.file(history_name)) << "patch_apply-history 1 9\n1 0"; }},
      {"a link to a history",
       [](const ScopedTempDir& dir) {
         // A valid history with 9 as its next number: had the link been followed on reading, the
         // outcome would be numbered 9.
         std::ofstream(dir.file("elsewhere")) << "patch_apply-history 1 9\n";
         ASSERT_EQ(symlink("elsewhere", dir.file(history_name).c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    c.make(dir);
    // Read before the outcome is recorded, to compare afterwards; "" in the cases that do not make
    // this file.
    const std::string elsewhere = read_file(dir.file("elsewhere"));
    const UniqueFd state_fd = open_dir(dir.path());
    Outcome outcome = outcome_at("/data/pkg", 0, "exit:0", 1700000000);
    int err = 0;
    ASSERT_TRUE(record_outcome(state_fd.get(), outcome, &err)) << c.what << ": " << err;
    // In the case cut short the first line is whole and its 9 is read before the parse fails, so 1
    // also shows that nothing of a refused history is carried over.
    EXPECT_EQ(outcome.seq, 1) << c.what;
    const History history = load(state_fd.get());
    EXPECT_EQ(history.next_seq, 2) << c.what;
    ASSERT_EQ(history.outcomes.size(), 1u) << c.what;
    EXPECT_EQ(differences(history.outcomes[0], outcome), "") << c.what;
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left there and report the regular
    // file behind it.
    ASSERT_EQ(lstat(dir.file(history_name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(read_file(dir.file("elsewhere")), elsewhere) << c.what;
  }
}

}  // namespace
