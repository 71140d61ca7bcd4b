// SPDX-License-Identifier: MIT
#include "progress/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "common/messages.h"
#include "common/whole_number.h"
#include "crypto/digest_text.h"
#include "fs/full_io.h"
#include "fs/temp_file.h"

namespace {

// Keeps the journal of one install, an append-only text from which an install that was cut off is
// taken up again, and the marker that ties a package directory to its journal. Each line carries a
// check made from its own body, so the reader can tell a last line cut short from damage further
// up. JournalReader feeds checked lines to apply_line(), which builds a JournalState;
// decide_resume() weighs that state against the marker; open_existing() then cuts the file to the
// length the reader found whole before more is appended. The static *_line() functions write what
// apply_line() reads, so both must change together.
constexpr char format_line[] = "patch_apply-journal 5";
// The formats before moves of several names, before moves and before handles: their lines are all of
// this format's too.
constexpr const char* earlier_format_lines[] = {"patch_apply-journal 4", "patch_apply-journal 3",
                                                "patch_apply-journal 2"};
constexpr char marker_format[] = "patch_apply-package ";
constexpr size_t journal_size_limit = 256 * 1024 * 1024;
// Hex digits of the SHA-256 kept in front of each line, 32 bits' worth.
constexpr size_t check_length = 8;
constexpr size_t nonce_length = 32;

std::string check_of(const std::string& body) { return sha256_hex(body.data(), body.size()).substr(0, check_length); }

// A line is 8 check digits, a space, the body and a newline. The body must hold no newline itself,
// which is why paths are escaped before they come here.
std::string line(const std::string& body) { return check_of(body) + " " + body + "\n"; }

// Lower case only: digits written in upper case are refused.
bool is_hex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A file handle as fs/file_handle.h writes it: hex digits, a dot, an even number of hex digits.
bool is_handle(const std::string& text) {
  const size_t dot = text.find('.');
  // One to eight digits must stand before the dot: "1.ab" passes, ".ab" and "123456789.ab" do not.
  if (dot == 0 || dot == std::string::npos || dot > 8) return false;
  const std::string bytes = text.substr(dot + 1);
  if (bytes.empty() || bytes.size() % 2 != 0) return false;
  return is_hex(text.substr(0, dot), dot) && is_hex(bytes, bytes.size());
}

// A ciphertext digest as written: 64 hex digits, or "-" for none.
bool read_cipher_digest(const std::string& word, std::string& digest) {
  if (word == "-") {
    digest.clear();
    return true;
  }
  digest = word;
  return is_hex(word, 64);
}

// The counterpart of read_cipher_digest(): an empty digest is written as "-", so the line keeps
// its number of words.
std::string cipher_word(const std::string& digest) { return digest.empty() ? "-" : digest; }

// A device or inode number: any 64-bit value, in decimal.
bool read_unsigned(const std::string& word, unsigned long long& value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger number of 20 digits
  // gets past this line and is caught by the errno strtoull() sets.
  if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull() sets errno only on failure, so an older value must be cleared first.
  errno = 0;
  char* end = nullptr;
  value = strtoull(word.c_str(), &end, 10);
  return errno == 0 && end == word.c_str() + word.size();
}

// A plaintext recorded for `rel`, and for `names`, the other names of its file: it ends any decryption
// of `rel` where it is that came before.
void record_plain(JournalState& state, const std::string& rel, const RecordedPlain& plain, bool keep,
                  const std::vector<std::string>& names) {
  // This happens even when the plaintexts are not kept: the file is finished either way, and a
  // leftover in-place state would have it taken up again.
  if (state.in_place && state.in_place->rel == rel) state.in_place.reset();
  if (!keep) return;
  state.plaintexts.add(rel, plain);
  for (const std::string& name : names) {
    state.plaintexts.add(name, plain);
    // Each name of the file, the first included, leads to the first. A file recorded without other
    // names gets no entry, so first_name_of() returns null for it.
    state.name_groups[name] = rel;
  }
  if (!names.empty()) state.name_groups[rel] = rel;
}

// Takes one line into `state`; the plaintexts only with `keep_plaintexts`. `names`: the name lines read
// since the last line of another kind, which the plain, staged or move line that follows them takes.
bool apply_line(std::string body, JournalState& state, bool keep_plaintexts, std::vector<std::string>& names) {
  const std::string kind = next_word(body);
  if (kind == "name") {
    std::string rel;
    if (state.nonce.empty() || !unescape_sha256sum_path(body, rel) || rel.empty()) return false;
    names.push_back(std::move(rel));
    return true;
  }
  // Emptied by each line of another kind, also one that has no use for names, so that names never
  // reach a later line they do not belong to.
  std::vector<std::string> other_names = std::exchange(names, {});
  if (kind == "package") {
    if (!state.nonce.empty()) return false;  // one package per journal
    state.nonce = next_word(body);
    // The tests run from left to right and each takes its word off `body`, so their order is the
    // order of the words. The path comes last, may hold spaces and must be absolute.
    return is_hex(state.nonce, nonce_length) && read_unsigned(next_word(body), state.dev) &&
           read_unsigned(next_word(body), state.ino) && unescape_sha256sum_path(body, state.path) &&
           !state.path.empty() && state.path[0] == '/';
  }
  if (state.nonce.empty()) return false;  // the package line comes first
  if (kind == "plain") {
    RecordedPlain plain;
    plain.plain_sha256 = next_word(body);
    std::string rel;
    if (!is_hex(plain.plain_sha256, 64) || !read_cipher_digest(next_word(body), plain.cipher_sha256) ||
        !unescape_sha256sum_path(body, rel) || rel.empty()) {
      return false;
    }
    record_plain(state, rel, plain, keep_plaintexts, other_names);
    return true;
  }
  if (kind == "staged") {
    RecordedPlain plain;
    // A staged plaintext is known by its file handle and size instead of a digest; plain_sha256
    // stays empty.
    plain.handle = next_word(body);
    std::string rel;
    if (!is_handle(plain.handle) || !parse_whole_number(next_word(body), plain.size) ||
        !read_cipher_digest(next_word(body), plain.cipher_sha256) || !unescape_sha256sum_path(body, rel) ||
        rel.empty()) {
      return false;
    }
    record_plain(state, rel, plain, keep_plaintexts, other_names);
    return true;
  }
  if (kind == "inplace") {
    InPlaceProgress progress;
    progress.plain_sha256 = next_word(body);
    if (!is_hex(progress.plain_sha256, 64) || !read_cipher_digest(next_word(body), progress.cipher_sha256) ||
        !parse_whole_number(next_word(body), progress.cipher_size) || !unescape_sha256sum_path(body, progress.rel) ||
        progress.rel.empty()) {
      return false;
    }
    // Replaces the whole progress, so nothing of an earlier file's chunks or moves carries over.
    state.in_place = progress;
    return true;
  }
  if (kind == "move") {
    InPlaceProgress progress;
    progress.move = true;
    progress.plain_sha256 = next_word(body);
    if (!is_hex(progress.plain_sha256, 64) || !read_cipher_digest(next_word(body), progress.cipher_sha256) ||
        !parse_whole_number(next_word(body), progress.cipher_size) || !is_handle(progress.new_handle = next_word(body)) ||
        !unescape_sha256sum_path(body, progress.rel) || progress.rel.empty()) {
      return false;
    }
    // The move is still under way, so its other names are kept with it and not yet put into
    // name_groups; in_place_for() finds the file by each of them.
    progress.other_names = std::move(other_names);
    state.in_place = progress;
    return true;
  }
  if (kind == "moved") {
    // Progress of a move counts only while a move is open; a chunk line below needs the opposite,
    // an in-place decryption that is not a move.
    if (!state.in_place || !state.in_place->move) return false;
    InPlaceProgress& progress = *state.in_place;
    // The length may not reach back past the file's start. With a cipher_size of 1000, offset 800
    // and length 300 are taken; offset 1200 is refused, and so is length 900 at offset 800.
    if (!parse_whole_number(next_word(body), progress.offset) || !parse_whole_number(next_word(body), progress.length) ||
        progress.offset > progress.cipher_size || progress.length > progress.offset) {
      return false;
    }
    progress.iv_hex = next_word(body);
    // 32 hex digits are 16 bytes, an AES block; nothing may follow them on the line.
    return is_hex(progress.iv_hex, 32) && body.empty();
  }
  if (kind == "chunk") {
    if (!state.in_place || state.in_place->move) return false;
    InPlaceProgress& progress = *state.in_place;
    if (!parse_whole_number(next_word(body), progress.chunk) || !parse_whole_number(next_word(body), progress.offset) ||
        !parse_whole_number(next_word(body), progress.length)) {
      return false;
    }
    progress.iv_hex = next_word(body);
    progress.chunk_sha256 = next_word(body);
    return is_hex(progress.iv_hex, 32) && is_hex(progress.chunk_sha256, 64) && body.empty();
  }
  if (kind == "version") {
    const std::string word = next_word(body);
    // A version is one word. An empty one must be written as "-", so a line without any word is
    // refused.
    if (word.empty() || !body.empty()) return false;
    state.version = word == "-" ? std::string() : word;
    return true;
  }
  if (kind == "entry") {
    const std::string what = next_word(body);
    if (what == "started" && body.empty()) {
      state.entry_started = true;
      return true;
    }
    long long status = 0;
    // The wait status of an ended process fits in 16 bits: an exit with code 3 is 768 on Linux.
    if (what == "done" && parse_whole_number(body, status) && status <= 0xffff) {
      // An entry that is done has also started, so the state is consistent even without a line for
      // the start.
      state.entry_started = true;
      state.entry_done = true;
      state.entry_wait_status = static_cast<int>(status);
      return true;
    }
  }
  // Unknown kinds and entry lines of another form end here, and the journal as a whole is refused.
  return false;
}

// Takes the code by value, so a caller can save errno, clean up and still report the first failure
// in its return statement.
bool fail(int* err, int code) {
  *err = code;
  return false;
}

}  // namespace

std::optional<PlainRecord> JournalState::plaintext_for(const std::string& rel,
                                                       const std::string* cipher_sha256) const {
  // A null digest is passed on as the empty string, the same form "-" is read into.
  return plaintexts.find(rel, cipher_sha256 != nullptr ? *cipher_sha256 : std::string());
}

const std::string* JournalState::first_name_of(const std::string& rel) const {
  const auto found = name_groups.find(rel);
  // The pointer goes into name_groups and is good only as long as that entry is.
  return found == name_groups.end() ? nullptr : &found->second;
}

bool JournalState::in_place_for(const std::string& rel, const std::string* cipher_sha256) const {
  // A null digest leaves the ciphertext unchecked; otherwise progress recorded for another
  // ciphertext is not used.
  if (!in_place || (cipher_sha256 != nullptr && in_place->cipher_sha256 != *cipher_sha256)) return false;
  return in_place->rel == rel ||
         std::find(in_place->other_names.begin(), in_place->other_names.end(), rel) != in_place->other_names.end();
}

// Depends on the path alone, so a later run for the same path finds the same journal; 32 hex
// digits keep the name short however long the path is.
std::string journal_name_for(const std::string& absolute_path) {
  return sha256_hex(absolute_path.data(), absolute_path.size()).substr(0, 32) + ".journal";
}

std::string chunk_name_for(const std::string& journal_name, long long chunk) {
  // Two names take turns: chunk 4 goes to ".chunk0" and chunk 5 to ".chunk1", so writing one chunk
  // leaves the file of the chunk before it alone.
  return journal_name + ".chunk" + std::to_string(chunk % 2);
}

namespace {

// Reads a journal's lines as its bytes come, into a state.
class JournalReader {
 public:
  // Clears the caller's state at once and fills it in place, so the state must outlive the reader.
  // `present` is set here, before a line is read; finish() takes it back when no package line was
  // found.
  JournalReader(JournalState& state, bool keep_plaintexts) : state_(state), keep_plaintexts_(keep_plaintexts) {
    state_ = JournalState{};
    state_.present = true;
  }

  // The next bytes of the journal. False with the reason in `err` when a line refuses the journal.
  bool feed(const char* data, size_t length, std::string* err) {
    while (length > 0) {
      // Blocks end anywhere, so a line may come in pieces; partial_ holds its beginning until the
      // newline arrives.
      const char* end = static_cast<const char*>(memchr(data, '\n', length));
      if (end == nullptr) {
        partial_.append(data, length);
        return true;
      }
      partial_.append(data, static_cast<size_t>(end - data));
      // Counts the newline too: the format line has 21 characters, with the check and a space 30,
      // so the next line starts at 31.
      const unsigned long long line_end = line_start_ + partial_.size() + 1;
      if (!take_line(line_end, err)) return false;
      line_start_ = line_end;
      partial_.clear();
      length -= static_cast<size_t>(end - data) + 1;
      data = end + 1;
    }
    return true;
  }

  // The journal's end: what was after its last newline was never flushed whole, so never acted on; nor
  // were name lines whose move line was cut.
  void finish() {
    state_.plaintexts.seal();
    // Names without their line are left out of the whole length. open_existing() then cuts them
    // off, or the next line appended would take them as its own.
    state_.whole_length = names_.empty() ? whole_ : before_names_;
    // Cut before its package line was whole: the install had not begun.
    if (state_.nonce.empty()) state_ = JournalState{};
  }

 private:
  bool take_line(unsigned long long line_end, std::string* err) {
    // Reached only when one more complete line follows a line that did not check. A bad last line
    // is tolerated, a bad line in the middle is not.
    if (cut_) {
      // A line after one that was cut short: the journal was damaged, not cut.
      *err = "is damaged";
      return false;
    }
    const std::string& whole = partial_;
    // A line too short for a check, a space and one character of body gets an empty body here and
    // fails the check below.
    std::string body = whole.size() > check_length + 1 ? whole.substr(check_length + 1) : std::string();
    const bool checks = whole.size() > check_length + 1 && whole[check_length] == ' ' &&
                        whole.compare(0, check_length, check_of(body)) == 0;
    if (!checks) {
      // Only the last line may be cut short (a write the power cut); it is left out.
      cut_ = true;
      return true;
    }
    if (first_) {
      // Journals of the earlier formats are read on by the same rules, so an install begun under
      // one of them can still be taken up.
      if (body != format_line && std::find(std::begin(earlier_format_lines), std::end(earlier_format_lines), body) ==
                                     std::end(earlier_format_lines)) {
        *err = "is not a journal of this installer";
        return false;
      }
      first_ = false;
      whole_ = line_end;
      return true;
    }
    // While no names are waiting, the end of the last whole line is where a name line would start.
    // Once one is waiting, the position must stay at the first of them.
    if (names_.empty()) before_names_ = whole_;
    if (!apply_line(std::move(body), state_, keep_plaintexts_, names_)) {
      *err = "holds a line it cannot read";
      return false;
    }
    // Moves on only after the line was taken, so it never covers a line that was refused.
    whole_ = line_end;
    return true;
  }

  JournalState& state_;
  bool keep_plaintexts_;
  std::vector<std::string> names_;  // name lines not yet taken by a move line
  unsigned long long line_start_ = 0;  // where the line being read starts
  unsigned long long whole_ = 0;       // where the last whole line ends
  unsigned long long before_names_ = 0;  // where the name lines in names_ start
  std::string partial_;  // the line being read
  bool first_ = true;
  bool cut_ = false;  // a line that does not check was read: it must be the last
};

// The fewest bytes a line recording a plaintext takes: a journal of `bytes` holds at most this many.
constexpr size_t shortest_plain_line = 27;

}  // namespace

// Feeds the whole text at once, always with the plaintexts. Text after the last newline is dropped
// without an error, as finish() tells.
bool parse_journal(const std::string& text, JournalState& state, std::string* err) {
  JournalReader reader(state, true);
  if (!reader.feed(text.data(), text.size(), err)) return false;
  reader.finish();
  return true;
}

bool load_journal(int state_fd, const std::string& name, JournalState& state, std::string* err,
                  bool with_plaintexts) {
  state = JournalState{};
  // O_NOFOLLOW refuses a link at the name; O_NONBLOCK keeps a FIFO there from blocking the open
  // before fstat() can tell that it is no regular file.
  UniqueFd fd(openat(state_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    // Having no journal is a valid answer: true is returned and `present` stays false.
    if (errno == ENOENT) return true;
    *err = "cannot be read " + errno_text(errno);
    return false;
  }
  if (fstat(fd.get(), &st) != 0) {
    *err = "cannot be read " + errno_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = "cannot be read " + errno_text(EINVAL);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > journal_size_limit) {
    *err = "cannot be read " + errno_text(EFBIG);
    return false;
  }
  JournalReader reader(state, with_plaintexts);
  // 27 bytes are 8 of check, a space, "staged 1.ab 0 - a" with its 17, and the newline. A journal
  // of 2700 bytes thus reserves room for 100.
  if (with_plaintexts) state.plaintexts.reserve(static_cast<size_t>(st.st_size) / shortest_plain_line);
  std::vector<char> block(64 * 1024);
  for (;;) {
    const ssize_t got = read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = "cannot be read " + errno_text(errno);
      return false;
    }
    if (got == 0) break;
    if (!reader.feed(block.data(), static_cast<size_t>(got), err)) return false;
  }
  reader.finish();
  return true;
}

// The second step after load_journal() without plaintexts: reads the journal again and adds only
// what was left out then. The nonce must be the same both times, or the plaintexts would belong to
// another install than the rest of the state.
bool load_journal_plaintexts(int state_fd, const std::string& name, JournalState& state, std::string* err) {
  JournalState whole;
  if (!load_journal(state_fd, name, whole, err)) return false;
  if (whole.nonce != state.nonce) {
    *err = "changed while it was read";
    return false;
  }
  state.plaintexts = std::move(whole.plaintexts);
  state.name_groups = std::move(whole.name_groups);
  return true;
}

// `nonce` is filled only when the marker is found whole and stays empty otherwise. A marker that
// is there but does not pass is `unusable`, not `none`, so that decide_resume() does not take the
// package for a new one.
MarkerState read_marker(int package_fd, std::string& nonce, int* err) {
  nonce.clear();
  UniqueFd fd(openat(package_fd, marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    *err = errno;
    return errno == ENOENT ? MarkerState::none : MarkerState::unusable;
  }
  struct stat st {};
  char text[64];
  // The order protects the buffer: the size must be exactly 20 + 32 + 1 = 53 bytes before as many
  // are read into the 64 of `text`. Owner and link count are checked too: the marker must belong
  // to this user and have no second name.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      st.st_size != static_cast<off_t>(sizeof marker_format - 1 + nonce_length + 1) ||
      read_full(fd.get(), text, static_cast<size_t>(st.st_size)) != 0) {
    *err = EINVAL;
    return MarkerState::unusable;
  }
  const std::string content(text, static_cast<size_t>(st.st_size));
  const size_t prefix = sizeof marker_format - 1;
  if (content.compare(0, prefix, marker_format) != 0 || content.back() != '\n' ||
      !is_hex(content.substr(prefix, nonce_length), nonce_length)) {
    *err = EINVAL;
    return MarkerState::unusable;
  }
  nonce = content.substr(prefix, nonce_length);
  return MarkerState::found;
}

bool create_marker(int package_fd, const std::string& nonce, int* err) {
  // Written whole under a temporary name, then given its own name (link: never over one that is there),
  // so that the marker is there whole or not at all.
  const std::string content = marker_format + nonce + "\n";
  TempFile temp;
  if (!temp.create(package_fd, err)) return false;
  // Flushed before it gets its own name, so that the name never stands for contents a power cut
  // could lose.
  if (write_all(temp.fd(), content.data(), content.size()) != 0 || fsync(temp.fd()) != 0) return fail(err, errno);
  if (!temp.close(err)) return false;
  // Renamed, never over a name that is there; linked where the file system cannot refuse to replace.
  if (renameat2(package_fd, temp.name().c_str(), package_fd, marker_name, RENAME_NOREPLACE) != 0 &&
      ((errno != EINVAL && errno != ENOSYS) ||
       linkat(package_fd, temp.name().c_str(), package_fd, marker_name, 0) != 0)) {
    return fail(err, errno);
  }
  // After linkat() the file has two names, and read_marker() refuses a marker whose link count is
  // not 1; after the rename the temporary name is already gone.
  temp.discard();
  // When the directory cannot be flushed the marker is taken away again, as a failed call should
  // not leave one behind. errno is saved first, since unlinkat() may change it.
  if (fsync(package_fd) != 0) {
    const int code = errno;
    unlinkat(package_fd, marker_name, 0);
    return fail(err, code);
  }
  return true;
}

bool remove_marker(int package_fd, int* err) {
  // A marker already gone counts as removed, so the call can be repeated after a cut.
  if (unlinkat(package_fd, marker_name, 0) != 0 && errno != ENOENT) return fail(err, errno);
  return true;
}

std::string new_nonce() {
  unsigned char bytes[nonce_length / 2];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No kernel source (a kernel before 3.17): the temporary files' letters, folded into bytes.
    char text[nonce_length];
    random_name_chars(text, sizeof text);
    for (size_t i = 0; i < sizeof bytes; ++i) {
      // Two letters make one byte: 'A' (0x41) and 'B' (0x42) give 0x410 ^ 0x42 = 0x452, of which
      // the cast keeps 0x52.
      bytes[i] = static_cast<unsigned char>((text[2 * i] << 4) ^ text[2 * i + 1]);
    }
  }
  return hex_of(bytes, sizeof bytes);
}

// Decides from what is on disk alone and changes nothing. The order of the tests is part of the
// rule: a finished entry comes first, then a package that is the journal's own, then an entry that
// started, and only then markers the journal does not explain.
ResumeAction decide_resume(const JournalState& journal, bool package_there, MarkerState marker,
                           const std::string& nonce, const std::string& ended_nonce) {
  const bool ours = journal.present && marker == MarkerState::found && nonce == journal.nonce;
  if (journal.present && journal.entry_done) {
    // The package counts as this journal's when its marker matches, and also when package and
    // marker are both gone, since then the removal was cut after the package went. Anything else
    // at the path is a different package: the old outcome is told, then it starts afresh.
    if (ours || (!package_there && marker == MarkerState::none)) return ResumeAction::finish_removal;
    return ResumeAction::outcome_then_fresh;
  }
  // Comes before the test for a started entry, so a package with the matching marker is resumed
  // even when its entry had begun.
  if (ours) return ResumeAction::resume;
  if (journal.present && journal.entry_started) return ResumeAction::entry_in_flight;
  // No journal, but the marker is that of an install already ended: only the package's removal is
  // left to do. An empty ended_nonce matches nothing.
  if (marker == MarkerState::found && !ended_nonce.empty() && nonce == ended_nonce && !journal.present) {
    return ResumeAction::removal_left;
  }
  if (marker != MarkerState::none) return ResumeAction::unknown_marker;
  // No marker at all: a journal that is still there belongs to a package no longer at this path,
  // otherwise nothing has begun.
  return journal.present ? ResumeAction::stale : ResumeAction::fresh;
}

bool Journal::create(int state_fd, const std::string& name, const std::string& package_line, int* err) {
  // The object keeps its own descriptor of the state directory, so remove() works whatever the
  // caller does with the one passed in.
  state_.reset(fcntl(state_fd, F_DUPFD_CLOEXEC, 0));
  if (!state_) return fail(err, errno);
  name_ = name;
  // O_EXCL makes this fail when a journal is already there, so an earlier install's record is
  // never overwritten; it must be dropped first.
  fd_.reset(openat(state_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) return fail(err, errno);
  const std::string text = line(format_line) + package_line;
  // Format and package line go out together and are flushed, then the directory, so the journal's
  // name survives a power cut too. On failure the file is removed again.
  if (write_all(fd_.get(), text.data(), text.size()) != 0 || fdatasync(fd_.get()) != 0 || fsync(state_fd) != 0) {
    const int code = errno;
    fd_.reset();
    unlinkat(state_fd, name.c_str(), 0);
    return fail(err, code);
  }
  return true;
}

// `whole_length` must come from reading this same journal, since everything after it is cut off.
bool Journal::open_existing(int state_fd, const std::string& name, unsigned long long whole_length, int* err) {
  state_.reset(fcntl(state_fd, F_DUPFD_CLOEXEC, 0));
  if (!state_) return fail(err, errno);
  name_ = name;
  fd_.reset(openat(state_fd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd_ || fstat(fd_.get(), &st) != 0) {
    const int code = errno;
    fd_.reset();
    return fail(err, code);
  }
  // A file with a second name is refused, since cutting and appending here would change it under
  // that name too.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    fd_.reset();
    return fail(err, EINVAL);
  }
  // What follows the whole lines (a line a power cut left short) goes before anything is appended: a
  // line after it would be taken for a damaged one.
  if (static_cast<unsigned long long>(st.st_size) > whole_length &&
      (ftruncate(fd_.get(), static_cast<off_t>(whole_length)) != 0 || fdatasync(fd_.get()) != 0)) {
    const int code = errno;
    fd_.reset();
    return fail(err, code);
  }
  return true;
}

// Joins the lines so that names and the line that takes them go out in one call. With `flush_now`
// false they may be lost in a power cut until flush() returns true; nothing that relies on them
// may be done before.
bool Journal::append(const std::vector<std::string>& lines, int* err, bool flush_now) {
  std::string text;
  for (const std::string& one : lines) text += one;
  if (write_all(fd_.get(), text.data(), text.size()) != 0) return fail(err, errno);
  return !flush_now || flush(err);
}

bool Journal::flush(int* err) {
  if (fdatasync(fd_.get()) != 0) return fail(err, errno);
  return true;
}

bool Journal::reserve(unsigned long long bytes, int* err) {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return fail(err, errno);
  // Keeps the file's size as it is: appended lines still follow the last one, and a reader meets
  // no zero bytes in the reserved space. A file system that cannot reserve is accepted, and later
  // writes may then still run out of space.
  if (fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return fail(err, errno);
  }
  return true;
}

bool Journal::remove(int* err) {
  fd_.reset();
  return drop(state_.get(), name_, err);
}

bool Journal::drop(int state_fd, const std::string& name, int* err) {
  // The chunk files go before the journal: if this is cut off, the journal is still there and the
  // next drop() can finish. Their errors are ignored, as an install need not have left any.
  for (long long chunk = 0; chunk < 2; ++chunk) unlinkat(state_fd, chunk_name_for(name, chunk).c_str(), 0);
  if (unlinkat(state_fd, name.c_str(), 0) != 0) return errno == ENOENT || fail(err, errno);
  // Gone for good: a journal that came back after a power cut would be acted on again.
  if (fsync(state_fd) != 0) return fail(err, errno);
  return true;
}

std::string Journal::package_line(const std::string& nonce, unsigned long long dev, unsigned long long ino,
                                  const std::string& absolute_path) {
  return line("package " + nonce + " " + std::to_string(dev) + " " + std::to_string(ino) + " " +
              escape_sha256sum_path(absolute_path));
}

// A non-empty handle chooses the "staged" form, with handle and size; otherwise the digest is
// written. Either way the line ends an in-place state of the same path when it is read back.
std::string Journal::plain_line(const std::string& rel, const RecordedPlain& plain) {
  if (!plain.handle.empty()) {
    return line("staged " + plain.handle + " " + std::to_string(plain.size) + " " + cipher_word(plain.cipher_sha256) +
                " " + escape_sha256sum_path(rel));
  }
  return line("plain " + plain.plain_sha256 + " " + cipher_word(plain.cipher_sha256) + " " +
              escape_sha256sum_path(rel));
}

std::string Journal::in_place_line(const std::string& rel, const RecordedPlain& plain, long long cipher_size) {
  return line("inplace " + plain.plain_sha256 + " " + cipher_word(plain.cipher_sha256) + " " +
              std::to_string(cipher_size) + " " + escape_sha256sum_path(rel));
}

// Must follow an "inplace" line: apply_line() refuses it while no such decryption is open.
std::string Journal::chunk_line(long long chunk, long long offset, long long length, const std::string& iv_hex,
                                const std::string& chunk_sha256) {
  return line("chunk " + std::to_string(chunk) + " " + std::to_string(offset) + " " + std::to_string(length) + " " +
              iv_hex + " " + chunk_sha256);
}

std::string Journal::move_line(const std::string& rel, const RecordedPlain& plain, long long cipher_size,
                               const std::string& new_handle) {
  return line("move " + plain.plain_sha256 + " " + cipher_word(plain.cipher_sha256) + " " + std::to_string(cipher_size) +
              " " + new_handle + " " + escape_sha256sum_path(rel));
}

// Must stand directly before the plain, staged or move line that takes it, with nothing but other
// name lines between them.
std::string Journal::name_line(const std::string& rel) { return line("name " + escape_sha256sum_path(rel)); }

// Valid only after a move line, with `offset` within the ciphertext and `length` no greater than
// `offset`, or the journal is refused when read.
std::string Journal::moved_line(long long offset, long long length, const std::string& iv_hex) {
  return line("moved " + std::to_string(offset) + " " + std::to_string(length) + " " + iv_hex);
}

std::string Journal::version_line(const std::string& version) {
  return line("version " + (version.empty() ? std::string("-") : version));
}

std::string Journal::entry_started_line() { return line("entry started"); }

// Writes the raw wait status, not the exit code: an exit with 3 becomes "entry done 768".
std::string Journal::entry_done_line(int wait_status) { return line("entry done " + std::to_string(wait_status)); }
