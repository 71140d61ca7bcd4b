// SPDX-License-Identifier: MIT
#include "progress/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/digest_text.h"
#include "test_util/scoped_temp_dir.h"

namespace {

std::string digest_of(const std::string& text) { return sha256_hex(text.data(), text.size()); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

UniqueFd open_dir(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// What a journal should say: its state, and the plaintexts it records by path (the last of each).
struct Expected {
  JournalState state;
  std::map<std::string, RecordedPlain> plaintexts;
};

// Where a plaintext recorded as `want` and the record found differ, "" when they do not.
std::string record_differences(const std::optional<PlainRecord>& got, const RecordedPlain& want) {
  if (!got) return "missing";
  if (got->by_digest() != want.handle.empty()) return "known another way";
  if (got->by_digest()) {
    if (!got->is_plaintext(want.plain_sha256)) return "another digest";
    if (got->is_plaintext(digest_of(want.plain_sha256))) return "any digest";
    if (got->is_file("1.00", 0)) return "a file";
    return "";
  }
  if (!got->is_file(want.handle, want.size)) return "another file";
  if (got->is_file(want.handle, want.size + 1) || got->is_file(want.handle + "00", want.size)) return "any file";
  if (got->is_plaintext(digest_of(""))) return "a digest";
  return "";
}

// Every field where two states differ, "" when they are the same.
std::string differences(const JournalState& got, const Expected& expected) {
  const JournalState& want = expected.state;
  std::ostringstream out;
  auto field = [&](const char* name, const auto& a, const auto& b) {
    if (!(a == b)) out << name << ": got " << a << ", want " << b << "; ";
  };
  field("present", got.present, want.present);
  field("nonce", got.nonce, want.nonce);
  field("path", got.path, want.path);
  field("dev", got.dev, want.dev);
  field("ino", got.ino, want.ino);
  field("plaintexts", got.plaintexts.size(), expected.plaintexts.size());
  for (const auto& [rel, plain] : expected.plaintexts) {
    const std::string* cipher = plain.cipher_sha256.empty() ? nullptr : &plain.cipher_sha256;
    const std::string problem = record_differences(got.plaintext_for(rel, cipher), plain);
    if (!problem.empty()) out << "plaintext " << rel << ": " << problem << "; ";
    // Bound to its ciphertext: for another, or for none where it has one, it counts for nothing.
    const std::string other = digest_of(rel);
    if (got.plaintext_for(rel, &other) || (cipher != nullptr && got.plaintext_for(rel, nullptr))) {
      out << "plaintext " << rel << " found for another ciphertext; ";
    }
  }
  field("in_place", got.in_place.has_value(), want.in_place.has_value());
  if (got.in_place && want.in_place) {
    const InPlaceProgress& a = *got.in_place;
    const InPlaceProgress& b = *want.in_place;
    field("in_place.rel", a.rel, b.rel);
    field("in_place.plain_sha256", a.plain_sha256, b.plain_sha256);
    field("in_place.cipher_sha256", a.cipher_sha256, b.cipher_sha256);
    field("in_place.cipher_size", a.cipher_size, b.cipher_size);
    field("in_place.chunk", a.chunk, b.chunk);
    field("in_place.offset", a.offset, b.offset);
    field("in_place.length", a.length, b.length);
    field("in_place.iv_hex", a.iv_hex, b.iv_hex);
    field("in_place.chunk_sha256", a.chunk_sha256, b.chunk_sha256);
    field("in_place.move", a.move, b.move);
    field("in_place.new_handle", a.new_handle, b.new_handle);
    field("in_place.other_names", ::testing::PrintToString(a.other_names), ::testing::PrintToString(b.other_names));
  }
  field("name_groups", ::testing::PrintToString(got.name_groups), ::testing::PrintToString(want.name_groups));
  field("version", got.version, want.version);
  field("entry_started", got.entry_started, want.entry_started);
  field("entry_done", got.entry_done, want.entry_done);
  field("entry_wait_status", got.entry_wait_status, want.entry_wait_status);
  return out.str();
}

// A line as the journal writes one: the first 8 hex digits of the SHA-256 of its body, a space, the body.
std::string checked(const std::string& body) { return digest_of(body).substr(0, 8) + " " + body + "\n"; }

// A journal of every kind of line, written by the writer, and the state after each of its lines.
struct WrittenJournal {
  std::string text;
  std::vector<Expected> after;  // after[k]: the state of its first k lines
};

const std::string package_path = "/data/patches/pkg one";
const std::string odd_rel = "etc/new\nline\\back slash";
const std::string big_rel = "data/big.img";
const std::string moving_rel = "data/moving.bin";
const std::vector<std::string> moving_names = {"data/moving.link", odd_rel + ".link"};

WrittenJournal write_every_kind(const ScopedTempDir& dir, int state_fd, const std::string& name) {
  WrittenJournal written;
  const std::string nonce = new_nonce();
  const RecordedPlain tool{digest_of("tool plain"), digest_of("tool cipher")};
  const RecordedPlain odd{digest_of("odd plain"), ""};
  const RecordedPlain big{digest_of("big plain"), digest_of("big cipher")};
  // Known by the file that holds it: an ext4 handle, and one of tmpfs (a longer one) without a manifest.
  const RecordedPlain lib{"", digest_of("lib cipher"), "1.0c000000a13d4e5f", 8192};
  const RecordedPlain share{"", "", "97.1d0300000000000041bd8c02", 0};
  const std::string iv0 = digest_of("iv0").substr(0, 32);
  const std::string iv1 = digest_of("iv1").substr(0, 32);
  const RecordedPlain moving{digest_of("moving plain"), digest_of("moving cipher")};
  const std::string new_handle = "1.0c000000b27f0011";
  const RecordedPlain moved{"", moving.cipher_sha256, new_handle, 4000};

  Expected expected;
  JournalState& state = expected.state;
  std::map<std::string, RecordedPlain>& plaintexts = expected.plaintexts;
  written.after.push_back(expected);  // nothing
  written.after.push_back(expected);  // the format line alone: the install had not begun
  state.present = true;
  state.nonce = nonce;
  state.path = package_path;
  state.dev = 2049;
  state.ino = 131075;

  Journal journal;
  int err = 0;
  EXPECT_TRUE(journal.create(state_fd, name, Journal::package_line(nonce, 2049, 131075, package_path), &err)) << err;
  written.after.push_back(expected);

  std::vector<std::pair<std::string, std::function<void()>>> lines = {
      {Journal::plain_line("bin/tool", tool), [&] { plaintexts["bin/tool"] = tool; }},
      {Journal::plain_line(odd_rel, odd), [&] { plaintexts[odd_rel] = odd; }},
      {Journal::plain_line("lib/libx.so", lib), [&] { plaintexts["lib/libx.so"] = lib; }},
      {Journal::plain_line(odd_rel + " 2", share), [&] { plaintexts[odd_rel + " 2"] = share; }},
      {Journal::in_place_line(big_rel, big, 1 << 20),
       [&] {
         state.in_place = InPlaceProgress{big_rel, big.plain_sha256, big.cipher_sha256, 1 << 20, -1, 0, 0, "", ""};
       }},
      {Journal::chunk_line(0, 0, 65536, iv0, digest_of("chunk0")),
       [&] {
         state.in_place->chunk = 0;
         state.in_place->length = 65536;
         state.in_place->iv_hex = iv0;
         state.in_place->chunk_sha256 = digest_of("chunk0");
       }},
      {Journal::chunk_line(1, 65536, 65536, iv1, digest_of("chunk1")),
       [&] {
         state.in_place->chunk = 1;
         state.in_place->offset = 65536;
         state.in_place->iv_hex = iv1;
         state.in_place->chunk_sha256 = digest_of("chunk1");
       }},
      // The in-place file whole: its plain line ends the decryption in place.
      {Journal::plain_line(big_rel, big),
       [&] {
         plaintexts[big_rel] = big;
         state.in_place.reset();
       }},
      // A file of three names moved into a new file: its other names first (nothing until the move line
      // takes them), then how far it is, then a staged line for each name, its own path's last.
      {Journal::name_line(moving_names[0]), [] {}},
      {Journal::name_line(moving_names[1]), [] {}},
      {Journal::move_line(moving_rel, moving, 8192, new_handle),
       [&] {
         state.in_place = InPlaceProgress{moving_rel, moving.plain_sha256, moving.cipher_sha256, 8192, -1, 0, 0, "", ""};
         state.in_place->move = true;
         state.in_place->new_handle = new_handle;
         state.in_place->other_names = moving_names;
       }},
      {Journal::moved_line(4096, 4096, iv0),
       [&] {
         state.in_place->offset = 4096;
         state.in_place->length = 4096;
         state.in_place->iv_hex = iv0;
       }},
      {Journal::name_line(moving_names[0]), [] {}},
      {Journal::name_line(moving_names[1]), [] {}},
      {Journal::plain_line(moving_rel, moved),
       [&] {
         plaintexts[moving_rel] = moved;
         state.in_place.reset();
         for (const std::string& name : moving_names) {
           plaintexts[name] = moved;
           state.name_groups[name] = moving_rel;
         }
         state.name_groups[moving_rel] = moving_rel;
       }},
      {Journal::version_line("2:1.0~rc1"), [&] { state.version = "2:1.0~rc1"; }},
      {Journal::entry_started_line(), [&] { state.entry_started = true; }},
      {Journal::entry_done_line(256),
       [&] {
         state.entry_done = true;
         state.entry_wait_status = 256;
       }},
  };
  for (auto& [line, apply] : lines) {
    EXPECT_TRUE(journal.append({line}, &err)) << err;
    apply();
    written.after.push_back(expected);
  }
  written.text = read_file(dir.file(name));
  return written;
}

// What the writer wrote is what the reader reads, field by field, also part-way through (the in-place
// file's chunk, before its plain line ends it) and across a second writer that goes on with the journal.
TEST(Journal, ReadsBackEveryKindOfLineAsWritten) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const std::string name = journal_name_for(package_path);
  const WrittenJournal written = write_every_kind(dir, state_fd.get(), name);
  ASSERT_EQ(written.after.size(), 21u);

  JournalState state;
  std::string reason;
  ASSERT_TRUE(load_journal(state_fd.get(), name, state, &reason)) << reason;
  EXPECT_EQ(differences(state, written.after.back()), "");
  EXPECT_TRUE(state.plaintext_for(odd_rel, nullptr));  // written "-"
  const std::string lib_cipher = digest_of("lib cipher");
  EXPECT_TRUE(state.plaintext_for("lib/libx.so", &lib_cipher)->is_file("1.0c000000a13d4e5f", 8192));
  EXPECT_FALSE(state.plaintext_for("lib/libx.so", &lib_cipher)->is_file("1.0c000000a13d4e5f", 8191));
  EXPECT_FALSE(state.plaintext_for(odd_rel, nullptr)->is_file("", 0));  // known by its digest
  EXPECT_FALSE(state.in_place);
  // The moved file's three names, one file.
  for (const std::string& rel : {moving_rel, moving_names[0], moving_names[1]}) {
    ASSERT_NE(state.first_name_of(rel), nullptr) << rel;
    EXPECT_EQ(*state.first_name_of(rel), moving_rel);
  }
  EXPECT_EQ(state.first_name_of("bin/tool"), nullptr);

  // Read without the plaintexts, then with them: the names of one file come with the plaintexts.
  ASSERT_TRUE(load_journal(state_fd.get(), name, state, &reason, false)) << reason;
  EXPECT_EQ(state.plaintexts.size(), 0u);
  EXPECT_EQ(state.first_name_of(moving_rel), nullptr);
  ASSERT_TRUE(load_journal_plaintexts(state_fd.get(), name, state, &reason)) << reason;
  EXPECT_EQ(differences(state, written.after.back()), "");

  // The journal cut right after the second chunk line: the in-place file as its lines left it.
  size_t end = 0;
  for (int line = 0; line < 9; ++line) end = written.text.find('\n', end) + 1;
  ASSERT_TRUE(parse_journal(written.text.substr(0, end), state, &reason)) << reason;
  EXPECT_EQ(differences(state, written.after[9]), "");
  ASSERT_TRUE(state.in_place);
  EXPECT_EQ(state.in_place->rel, big_rel);
  EXPECT_EQ(state.in_place->chunk, 1);
  EXPECT_EQ(state.in_place->offset, 65536);

  // Cut right after the move line: its name lines are the moved file's other names, bound to its
  // ciphertext like its own path.
  end = 0;
  for (int line = 0; line < 13; ++line) end = written.text.find('\n', end) + 1;
  ASSERT_TRUE(parse_journal(written.text.substr(0, end), state, &reason)) << reason;
  EXPECT_EQ(differences(state, written.after[13]), "");
  const std::string moving_cipher = digest_of("moving cipher");
  for (const std::string& rel : {moving_rel, moving_names[0], moving_names[1]}) {
    EXPECT_TRUE(state.in_place_for(rel, &moving_cipher)) << rel;
    EXPECT_TRUE(state.in_place_for(rel, nullptr)) << rel;
    EXPECT_FALSE(state.in_place_for(rel, &lib_cipher)) << rel;
  }
  EXPECT_FALSE(state.in_place_for("data/moving", &moving_cipher));

  // A second writer goes on with the journal; the room reserved does not show as lines.
  ScopedTempDir other;
  const UniqueFd other_fd = open_dir(other.path());
  {
    Journal first;
    int err = 0;
    ASSERT_TRUE(first.create(other_fd.get(), name, Journal::package_line(state.nonce, 1, 2, package_path), &err));
    ASSERT_TRUE(first.reserve(1 << 16, &err)) << err;
  }
  Journal next;
  int err = 0;
  ASSERT_TRUE(next.open_existing(other_fd.get(), name, ULLONG_MAX, &err)) << err;
  ASSERT_TRUE(
      next.append({Journal::version_line(""), Journal::entry_started_line(), Journal::entry_done_line(9)}, &err))
      << err;
  ASSERT_TRUE(load_journal(other_fd.get(), name, state, &reason)) << reason;
  EXPECT_EQ(state.path, package_path);
  EXPECT_EQ(state.version, "");  // none: written "-"
  EXPECT_TRUE(state.entry_done);
  EXPECT_EQ(state.entry_wait_status, 9);
  EXPECT_EQ(state.plaintexts.size(), 0u);

  // The install over: the journal goes.
  ASSERT_TRUE(next.remove(&err)) << err;
  EXPECT_FALSE(exists(other.file(name)));
  ASSERT_TRUE(load_journal(other_fd.get(), name, state, &reason)) << reason;
  EXPECT_FALSE(state.present);
}

// A journal of a root file system's worth of files is read a block at a time: lines across the blocks'
// edges read as any other, and a last line cut short is left out there too.
TEST(Journal, ReadsAJournalOfManyBlocks) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const std::string name = journal_name_for(package_path);
  Journal journal;
  int err = 0;
  ASSERT_TRUE(journal.create(state_fd.get(), name, Journal::package_line(new_nonce(), 1, 2, package_path), &err));
  constexpr int count = 20000;
  auto rel_of = [](int i) { return "usr/share/" + std::string(static_cast<size_t>(i % 97), 'd') + "/" + std::to_string(i); };
  auto plain_of = [&](int i) {
    return i % 3 == 0 ? RecordedPlain{digest_of(rel_of(i)), digest_of("c" + std::to_string(i))}
                      : RecordedPlain{"", "", "1." + std::to_string(100000 + i), i};
  };
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(Journal::plain_line(rel_of(i), plain_of(i)));
  ASSERT_TRUE(journal.append(lines, &err)) << err;
  const std::string cut = Journal::entry_started_line();
  ASSERT_TRUE(journal.append({cut.substr(0, cut.size() - 3)}, &err)) << err;
  ASSERT_GT(read_file(dir.file(name)).size(), 4u * 64 * 1024);

  JournalState state;
  std::string reason;
  ASSERT_TRUE(load_journal(state_fd.get(), name, state, &reason)) << reason;
  EXPECT_EQ(state.path, package_path);
  EXPECT_FALSE(state.entry_started);
  ASSERT_EQ(state.plaintexts.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const RecordedPlain plain = plain_of(i);
    const std::string* cipher = plain.cipher_sha256.empty() ? nullptr : &plain.cipher_sha256;
    ASSERT_EQ(record_differences(state.plaintext_for(rel_of(i), cipher), plain), "") << i;
  }
}

// The device and inode are written as the whole unsigned numbers they are: an inode with its high bits
// set (overlayfs's xino, 64-bit NFS file ids) must not make the journal unreadable.
// BUG (reported): journal.cpp read_unsigned reads at most 18 digits, so a package line written with a
// device or inode of 10^18 or more is refused ("holds a line it cannot read").
TEST(Journal, DeviceAndInodeReadBackOverTheirWholeRange) {
  const std::string nonce = new_nonce();
  for (unsigned long long number :
       {0ull, 999999999999999999ull, 1000000000000000000ull, (1ull << 63) | 12ull, ULLONG_MAX}) {
    const std::string text = checked("patch_apply-journal 2") + Journal::package_line(nonce, number, number, "/p");
    JournalState state;
    std::string reason;
    EXPECT_TRUE(parse_journal(text, state, &reason)) << number << ": " << reason;
    EXPECT_EQ(state.dev, number);
    EXPECT_EQ(state.ino, number);
  }
}

// A power cut can leave any prefix of the journal: whatever the byte it stops at, the journal reads,
// and says what its whole lines say (the line cut short left out; cut before the package line was
// whole, that the install had not begun).
TEST(Journal, EveryPrefixReadsAsItsWholeLines) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const WrittenJournal written = write_every_kind(dir, state_fd.get(), journal_name_for(package_path));
  ASSERT_FALSE(written.text.empty());
  ASSERT_EQ(static_cast<size_t>(std::count(written.text.begin(), written.text.end(), '\n')) + 1, written.after.size());

  for (size_t length = 0; length <= written.text.size(); ++length) {
    const std::string prefix = written.text.substr(0, length);
    const auto whole_lines = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    JournalState state;
    std::string reason;
    ASSERT_TRUE(parse_journal(prefix, state, &reason)) << length << ": " << reason;
    ASSERT_EQ(differences(state, written.after[whole_lines]), "") << "cut after " << length << " bytes";
  }
}

// Where the lines that count end: a run that goes on with a journal cuts what follows them. Name lines
// whose move line was cut count for nothing either.
size_t expected_whole_length(const std::string& prefix) {
  size_t end = prefix.rfind('\n');
  if (end == std::string::npos) return 0;
  ++end;
  for (;;) {
    const size_t start = end >= 2 ? prefix.rfind('\n', end - 2) + 1 : 0;
    if (prefix.compare(start + 9, 5, "name ") != 0) return end;
    end = start;
  }
}

// Cut at any byte, then gone on with by the next run: the journal it leaves reads as the whole lines of
// the first run and the line the second appended, never as damaged.
TEST(Journal, ARunThatGoesOnWithAJournalCutAnywhereAppendsAfterItsWholeLines) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const std::string name = journal_name_for(package_path);
  const WrittenJournal written = write_every_kind(dir, state_fd.get(), name);
  // From the package line on: before it the next run starts afresh.
  const size_t package_line_end = written.text.find('\n', written.text.find('\n') + 1) + 1;
  for (size_t length = package_line_end; length <= written.text.size(); ++length) {
    const std::string prefix = written.text.substr(0, length);
    ASSERT_TRUE(unlinkat(state_fd.get(), name.c_str(), 0) == 0);
    {
      const UniqueFd out(openat(state_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_EQ(write(out.get(), prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
    }
    JournalState state;
    std::string reason;
    ASSERT_TRUE(load_journal(state_fd.get(), name, state, &reason)) << length << ": " << reason;
    ASSERT_EQ(state.whole_length, expected_whole_length(prefix)) << "cut after " << length << " bytes";
    Journal next;
    int err = 0;
    ASSERT_TRUE(next.open_existing(state_fd.get(), name, state.whole_length, &err)) << err;
    ASSERT_TRUE(next.append({Journal::version_line("next")}, &err)) << err;

    ASSERT_TRUE(load_journal(state_fd.get(), name, state, &reason)) << "cut after " << length << " bytes: " << reason;
    const auto whole_lines = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    Expected expected = written.after[whole_lines];
    expected.state.version = "next";
    ASSERT_EQ(differences(state, expected), "") << "cut after " << length << " bytes";
  }
}

// One byte flipped: before the last line the journal is refused, as the last line it is taken for a line
// cut short and left out, whether the byte is in the check or in the body.
TEST(Journal, ADamagedLineRefusesTheJournalUnlessItIsTheLast) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const WrittenJournal written = write_every_kind(dir, state_fd.get(), journal_name_for(package_path));
  std::vector<size_t> starts = {0};
  for (size_t at = written.text.find('\n'); at != std::string::npos; at = written.text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  const size_t lines = starts.size() - 1;
  for (size_t line = 0; line < lines; ++line) {
    for (size_t offset : {size_t{3}, size_t{12}}) {
      std::string text = written.text;
      text[starts[line] + offset] ^= 0x01;
      JournalState state;
      std::string reason;
      const bool last = line + 1 == lines;
      EXPECT_EQ(parse_journal(text, state, &reason), last) << "line " << line << ", byte " << offset;
      if (last) {
        EXPECT_EQ(differences(state, written.after[line]), "");
      } else {
        EXPECT_EQ(reason, "is damaged") << "line " << line << ", byte " << offset;
      }
    }
  }
}

// Lines that check but that the reader cannot take. Each is the last line: a line whose check holds is
// refused, never left out as one cut short.
TEST(Journal, RefusesWhatItCannotRead) {
  const std::string nonce = new_nonce();
  const std::string digest = digest_of("x");
  const std::string format = checked("patch_apply-journal 2");
  const std::string head = format + Journal::package_line(nonce, 1, 2, "/data/pkg");
  const std::string in_place = Journal::in_place_line("big", RecordedPlain{digest, digest}, 4096);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the earlier format", checked("patch_apply-progress 1") + Journal::package_line(nonce, 1, 2, "/data/pkg")},
      {"format 1", checked("patch_apply-journal 1") + Journal::package_line(nonce, 1, 2, "/data/pkg")},
      {"no format line", Journal::package_line(nonce, 1, 2, "/data/pkg")},
      {"an unknown kind", head + checked("rename " + digest + " a b")},
      {"plain before package", format + Journal::plain_line("a", RecordedPlain{digest, ""})},
      {"a second package", head + Journal::package_line(new_nonce(), 1, 2, "/data/other")},
      {"the same package again", head + Journal::package_line(nonce, 1, 2, "/data/pkg")},
      {"a nonce not hex", format + checked("package " + std::string(31, 'a') + "g 1 2 /data/pkg")},
      {"a short nonce", format + checked("package " + nonce.substr(1) + " 1 2 /data/pkg")},
      {"a device not a number", format + checked("package " + nonce + " x 2 /data/pkg")},
      {"a relative package path", format + checked("package " + nonce + " 1 2 data/pkg")},
      {"a plain digest not hex", head + checked("plain " + digest.substr(1) + "g - a")},
      {"a cipher digest not hex", head + checked("plain " + digest + " " + digest.substr(1) + "g a")},
      {"a short digest", head + checked("plain " + digest.substr(1) + " - a")},
      {"a plain without a path", head + checked("plain " + digest + " -")},
      {"a bad escape in a path", head + checked("plain " + digest + " - a\\q")},
      {"a handle without a type", head + checked("staged .0c000000 12 - a")},
      {"a handle without bytes", head + checked("staged 1. 12 - a")},
      {"a handle of half a byte", head + checked("staged 1.0c0 12 - a")},
      {"a handle not hex", head + checked("staged 1.0g 12 - a")},
      {"a staged size not a number", head + checked("staged 1.0c -1 - a")},
      {"a staged without a path", head + checked("staged 1.0c 12 -")},
      {"an inplace size not a number", head + checked("inplace " + digest + " - -1 big")},
      {"a chunk without inplace", head + Journal::chunk_line(0, 0, 16, digest.substr(0, 32), digest)},
      {"a chunk iv not hex", head + in_place + checked("chunk 0 0 16 " + digest.substr(0, 31) + "g " + digest)},
      {"a chunk with more", head + in_place + checked("chunk 0 0 16 " + digest.substr(0, 32) + " " + digest + " x")},
      {"a version without one", head + checked("version")},
      {"a version of two words", head + checked("version 1.0 beta")},
      {"entry done above 0xffff", head + checked("entry done 65536")},
      {"entry done without status", head + checked("entry done")},
      {"entry started with more", head + checked("entry started now")},
      {"entry of another kind", head + checked("entry failed 1")},
  };
  for (const auto& c : cases) {
    JournalState state;
    std::string reason;
    EXPECT_FALSE(parse_journal(c.text, state, &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
  // The most the reader takes; and a journal of the format before handles, whose lines all read.
  JournalState state;
  std::string reason;
  ASSERT_TRUE(parse_journal(checked("patch_apply-journal 2") + Journal::package_line(nonce, 1, 2, "/data/pkg") +
                                Journal::plain_line("a", RecordedPlain{digest, ""}),
                            state, &reason))
      << reason;
  EXPECT_TRUE(state.plaintext_for("a", nullptr)->is_plaintext(digest));
  ASSERT_TRUE(parse_journal(head + Journal::entry_done_line(0xffff), state, &reason)) << reason;
  EXPECT_EQ(state.entry_wait_status, 0xffff);
}

// One row for each row of the table in journal.h: what the journal says, whether a package is at the
// path, its marker, whether the marker's nonce is the journal's, and the marker of the last install there
// that ended (the history's).
TEST(Resume, DecidesAsTheTableSays) {
  const std::string nonce = new_nonce();
  const std::string other = new_nonce();
  const std::string ended = new_nonce();
  JournalState none;
  JournalState begun;
  begun.present = true;
  begun.nonce = nonce;
  begun.path = "/data/pkg";
  JournalState decrypting = begun;
  decrypting.plaintexts.add("a", RecordedPlain{digest_of("a"), ""});
  decrypting.in_place = InPlaceProgress{"b", digest_of("b"), "", 32, 0, 0, 16, std::string(32, '0'), digest_of("c")};
  JournalState started = decrypting;
  started.in_place.reset();
  started.version = "1.0";
  started.entry_started = true;
  JournalState done = started;
  done.entry_done = true;
  done.entry_wait_status = 256;

  using M = MarkerState;
  using A = ResumeAction;
  const struct {
    const char* row;
    const JournalState& journal;
    bool package_there;
    MarkerState marker;
    std::string marker_nonce;
    std::string ended_nonce;
    ResumeAction want;
  } rows[] = {
      {"nothing, no marker", none, true, M::none, "", "", A::fresh},
      {"nothing, no marker, an install ended there", none, true, M::none, "", ended, A::fresh},
      {"nothing, a marker", none, true, M::found, other, "", A::unknown_marker},
      {"nothing, a marker, another install ended there", none, true, M::found, other, ended, A::unknown_marker},
      {"nothing, a marker not ours", none, true, M::unusable, "", ended, A::unknown_marker},
      {"another nonce", begun, true, M::found, other, "", A::unknown_marker},
      {"another nonce, decrypting", decrypting, true, M::found, other, "", A::unknown_marker},
      {"a marker not ours", decrypting, true, M::unusable, "", "", A::unknown_marker},
      {"package line, its marker", begun, true, M::found, nonce, "", A::resume},
      {"plain, inplace, chunk, its marker", decrypting, true, M::found, nonce, ended, A::resume},
      {"entry started, its marker", started, true, M::found, nonce, "", A::resume},
      {"entry done, its marker", done, true, M::found, nonce, "", A::finish_removal},
      {"entry done, its marker, patch_data gone", done, false, M::found, nonce, "", A::finish_removal},
      {"entry done, an empty directory or nothing", done, false, M::none, "", "", A::finish_removal},
      {"package line, gone", begun, false, M::none, "", "", A::stale},
      {"decrypting, gone", decrypting, false, M::none, "", "", A::stale},
      {"decrypting, another package", decrypting, true, M::none, "", "", A::stale},
      {"entry started, gone", started, false, M::none, "", "", A::entry_in_flight},
      {"entry started, another package", started, true, M::none, "", "", A::entry_in_flight},
      {"entry done, another package", done, true, M::none, "", "", A::outcome_then_fresh},
      {"entry done, another package with its marker", done, true, M::found, other, "", A::outcome_then_fresh},
      {"entry done, another package with a marker not ours", done, true, M::unusable, "", "", A::outcome_then_fresh},
      // The journal dropped and the package gone: nothing to resume (the run names the last install there).
      {"journal dropped, gone", none, false, M::none, "", ended, A::fresh},
      {"journal dropped, the ended install's marker", none, true, M::found, ended, ended, A::removal_left},
      {"journal dropped, the ended install's marker, patch_data gone", none, false, M::found, ended, ended,
       A::removal_left},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(decide_resume(r.journal, r.package_there, r.marker, r.marker_nonce, r.ended_nonce)),
              static_cast<int>(r.want))
        << r.row;
  }
}

TEST(Marker, IsCreatedOnceReadBackAndRemoved) {
  ScopedTempDir dir;
  const UniqueFd package_fd = open_dir(dir.path());
  const std::string nonce = new_nonce();
  std::string read;
  int err = 0;
  EXPECT_EQ(read_marker(package_fd.get(), read, &err), MarkerState::none);

  ASSERT_TRUE(create_marker(package_fd.get(), nonce, &err)) << err;
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{marker_name});
  EXPECT_EQ(read_marker(package_fd.get(), read, &err), MarkerState::found);
  EXPECT_EQ(read, nonce);
  struct stat st {};
  ASSERT_EQ(lstat(dir.file(marker_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // Never two: a second one is refused and the first kept.
  EXPECT_FALSE(create_marker(package_fd.get(), new_nonce(), &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{marker_name});  // nothing of it left
  EXPECT_EQ(read_marker(package_fd.get(), read, &err), MarkerState::found);
  EXPECT_EQ(read, nonce);

  ASSERT_TRUE(remove_marker(package_fd.get(), &err)) << err;
  EXPECT_EQ(read_marker(package_fd.get(), read, &err), MarkerState::none);
  EXPECT_TRUE(remove_marker(package_fd.get(), &err)) << err;  // none there: nothing to do
}

// Whoever delivered the package could have put anything at the marker's name: only a file this user
// made, alone under its name, holding a marker is read as one.
TEST(Marker, WhatIsNotAMarkerOfThisUsersIsUnusable) {
  // A marker's bytes, as create_marker writes them.
  std::string good;
  const std::string nonce = new_nonce();
  {
    ScopedTempDir dir;
    const UniqueFd fd = open_dir(dir.path());
    int err = 0;
    ASSERT_TRUE(create_marker(fd.get(), nonce, &err)) << err;
    good = read_file(dir.file(marker_name));
  }
  const size_t at = good.find(nonce);
  ASSERT_NE(at, std::string::npos);
  auto with = [&](size_t index, char c) {
    std::string text = good;
    text[index] = c;
    return text;
  };
  auto file = [](std::string text) {
    return [text](const ScopedTempDir& dir) { std::ofstream(dir.file(marker_name), std::ios::binary) << text; };
  };

  const struct {
    const char* what;
    std::function<void(const ScopedTempDir&)> make;
  } cases[] = {
      {"a link to a marker",
       [&](const ScopedTempDir& dir) {
         std::ofstream(dir.file("real"), std::ios::binary) << good;
         ASSERT_EQ(symlink("real", dir.file(marker_name).c_str()), 0);
       }},
      {"a marker linked twice",
       [&](const ScopedTempDir& dir) {
         std::ofstream(dir.file(marker_name), std::ios::binary) << good;
         ASSERT_EQ(link(dir.file(marker_name).c_str(), dir.file("second").c_str()), 0);
       }},
      {"a byte more", file(good + "\n")},
      {"a byte less", file(good.substr(0, good.size() - 1))},
      {"empty", file("")},
      {"another first word", file(with(0, 'X'))},
      {"a nonce not hex", file(with(at + 5, 'g'))},
      {"no newline at its end", file(with(good.size() - 1, ' '))},
      {"a directory", [](const ScopedTempDir& dir) { ASSERT_EQ(mkdir(dir.file(marker_name).c_str(), 0700), 0); }},
      {"a fifo", [](const ScopedTempDir& dir) { ASSERT_EQ(mkfifo(dir.file(marker_name).c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    c.make(dir);
    const UniqueFd fd = open_dir(dir.path());
    std::string read = "left over";
    int err = 0;
    EXPECT_EQ(read_marker(fd.get(), read, &err), MarkerState::unusable) << c.what;
    EXPECT_EQ(read, "") << c.what;
  }

  // The same bytes as a file of its own read as the marker: the cases above differ from it in one thing.
  ScopedTempDir dir;
  file(good)(dir);
  const UniqueFd fd = open_dir(dir.path());
  std::string read;
  int err = 0;
  EXPECT_EQ(read_marker(fd.get(), read, &err), MarkerState::found);
  EXPECT_EQ(read, nonce);
}

TEST(Marker, AnotherUsersMarkerIsUnusable) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  ScopedTempDir dir;
  const UniqueFd fd = open_dir(dir.path());
  const std::string nonce = new_nonce();
  int err = 0;
  ASSERT_TRUE(create_marker(fd.get(), nonce, &err)) << err;
  ASSERT_EQ(chown(dir.file(marker_name).c_str(), 65534, 65534), 0);
  std::string read;
  EXPECT_EQ(read_marker(fd.get(), read, &err), MarkerState::unusable);
  EXPECT_EQ(read, "");
}

TEST(Marker, NewNoncesAre32HexDigitsAndDiffer) {
  const std::string first = new_nonce();
  const std::string second = new_nonce();
  for (const std::string& nonce : {first, second}) {
    EXPECT_EQ(nonce.size(), 32u) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  }
  EXPECT_NE(first, second);
}

TEST(Journal, CreateRefusesAJournalThatIsThere) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const std::string name = journal_name_for("/data/pkg");
  int err = 0;
  Journal first;
  ASSERT_TRUE(first.create(state_fd.get(), name, Journal::package_line(new_nonce(), 1, 2, "/data/pkg"), &err));
  const std::string before = read_file(dir.file(name));

  Journal second;
  EXPECT_FALSE(second.create(state_fd.get(), name, Journal::package_line(new_nonce(), 1, 2, "/data/pkg"), &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(read_file(dir.file(name)), before);  // kept as it was
}

// Dropping a journal takes its chunk files with it, leaves other journals' alone, and is done when there
// is nothing to drop.
TEST(Journal, DropRemovesTheJournalAndItsChunkFiles) {
  ScopedTempDir dir;
  const UniqueFd state_fd = open_dir(dir.path());
  const std::string name = journal_name_for("/data/pkg");
  const std::string other = journal_name_for("/data/other");
  int err = 0;
  for (const std::string& journal : {name, other}) {
    Journal writer;
    ASSERT_TRUE(writer.create(state_fd.get(), journal, Journal::package_line(new_nonce(), 1, 2, "/p"), &err));
    for (long long chunk : {0, 1}) std::ofstream(dir.file(chunk_name_for(journal, chunk))) << "saved";
  }
  ASSERT_TRUE(Journal::drop(state_fd.get(), name, &err)) << err;
  EXPECT_FALSE(exists(dir.file(name)));
  for (long long chunk : {0, 1}) {
    EXPECT_FALSE(exists(dir.file(chunk_name_for(name, chunk)))) << chunk;
    EXPECT_TRUE(exists(dir.file(chunk_name_for(other, chunk)))) << chunk;
  }
  EXPECT_TRUE(exists(dir.file(other)));
  EXPECT_TRUE(Journal::drop(state_fd.get(), name, &err)) << err;
}

TEST(Journal, NamesAreStablePerPathAndDifferBetweenPaths) {
  const std::vector<std::string> paths = {"/data/pkg", "/data/pkg2", "/data/Pkg", "/data/pkg\n", "/"};
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string name = journal_name_for(paths[i]);
    EXPECT_EQ(journal_name_for(paths[i]), name);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(journal_name_for(paths[j]), name) << paths[i] << " " << paths[j];
  }
  // Two chunk files, taken in turn.
  const std::string name = journal_name_for("/data/pkg");
  EXPECT_NE(chunk_name_for(name, 0), chunk_name_for(name, 1));
  EXPECT_NE(chunk_name_for(name, 0), name);
  EXPECT_EQ(chunk_name_for(name, 2), chunk_name_for(name, 0));
  EXPECT_EQ(chunk_name_for(name, 7), chunk_name_for(name, 1));
  EXPECT_NE(chunk_name_for(name, 0), chunk_name_for(journal_name_for("/data/other"), 0));
}

}  // namespace
