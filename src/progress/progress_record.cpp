// SPDX-License-Identifier: MIT
#include "progress/progress_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/escape.h"
#include "common/messages.h"
#include "common/whole_number.h"
#include "crypto/digest_text.h"
#include "fs/full_io.h"
#include "fs/small_file.h"

namespace {

constexpr char format_line[] = "patch_apply-progress 1";
constexpr size_t record_size_limit = 64 * 1024 * 1024;
constexpr size_t check_length = 8;

std::string check_of(const std::string& body) { return sha256_hex(body.data(), body.size()).substr(0, check_length); }

// Body "entry started" (13 characters) becomes 23 bytes: 8 check digits, a space, the body and the
// newline. The check covers the body alone.
std::string line(const std::string& body) { return check_of(body) + " " + body + "\n"; }

// Upper-case digits are refused, so a digest has one spelling and can be compared as text.
bool is_hex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}


// Takes its own copy of the body because the words are consumed from it one by one; the path comes
// last in a line, so it is whatever remains. A false return makes read_progress() reject the whole
// record, so a state changed halfway is not acted on.
bool apply_line(std::string body, ProgressState& state) {
  const std::string kind = next_word(body);
  if (kind == "plain") {
    const std::string sha = next_word(body);
    std::string rel;
    if (!is_hex(sha, 64) || !unescape_sha256sum_path(body, rel) || rel.empty()) return false;
    state.plaintexts[rel] = sha;
    // A plain line for the file being decrypted in place ends that work; left set, it would tell a
    // re-run that the file is still half decrypted.
    if (state.in_place && state.in_place->rel == rel) state.in_place.reset();
    return true;
  }
  if (kind == "inplace") {
    // Starts from a fresh value, so chunk is -1 again and nothing of an earlier file's last chunk
    // carries over.
    InPlaceProgress progress;
    progress.plain_sha256 = next_word(body);
    if (!is_hex(progress.plain_sha256, 64) || !parse_whole_number(next_word(body), progress.cipher_size) ||
        !unescape_sha256sum_path(body, progress.rel) || progress.rel.empty()) {
      return false;
    }
    state.in_place = progress;
    return true;
  }
  if (kind == "chunk") {
    if (!state.in_place) return false;
    // Each chunk line overwrites the one before it, so after the whole record is read only the
    // last chunk saved is known.
    InPlaceProgress& progress = *state.in_place;
    if (!parse_whole_number(next_word(body), progress.chunk) || !parse_whole_number(next_word(body), progress.offset) ||
        !parse_whole_number(next_word(body), progress.length)) {
      return false;
    }
    progress.iv_hex = next_word(body);
    progress.chunk_sha256 = next_word(body);
    // 32 hex digits are a 16-byte block and 64 a SHA-256; anything left in the body means the line
    // has too many words.
    return is_hex(progress.iv_hex, 32) && is_hex(progress.chunk_sha256, 64) && body.empty();
  }
  if (kind == "entry") {
    const std::string what = next_word(body);
    if (what == "started" && body.empty()) {
      state.entry_started = true;
      return true;
    }
    long long status = 0;
    // The bound keeps the cast to int exact. The number is the raw wait status, not the exit code:
    // on Linux an entry that exits with 1 is recorded as 256.
    if (what == "done" && parse_whole_number(body, status) && status <= 0xffff) {
      state.entry_started = true;
      state.entry_done = true;
      state.entry_wait_status = static_cast<int>(status);
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_progress(int package_fd, ProgressState& state, std::string* err) {
  state = ProgressState{};
  std::string text;
  int code = 0;
  if (!read_small_file(package_fd, progress_record_name, record_size_limit, text, &code)) {
    // No record is a success with present still false; any other read error fails, so an
    // unreadable record is not mistaken for a fresh package.
    if (code == ENOENT) return true;
    *err = "cannot be read " + errno_text(code);
    return false;
  }
  state.present = true;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // cut short: never flushed whole, so never acted on
    const std::string whole = text.substr(start, end - start);
    // True when no complete line follows, even if a cut-off tail does: in "A\nB\nC" line B is the
    // last. A failed check ends the reading quietly there, but is an error on any earlier line.
    const bool last = end + 1 == text.size() || text.find('\n', end + 1) == std::string::npos;
    start = end + 1;
    const std::string body = whole.size() > check_length + 1 ? whole.substr(check_length + 1) : std::string();
    const bool checks = whole.size() > check_length + 1 && whole[check_length] == ' ' &&
                        whole.compare(0, check_length, check_of(body)) == 0;
    if (!checks) {
      if (last) break;
      *err = "is damaged";
      return false;
    }
    // The format must match before any line is applied, so state holds nothing taken from a record
    // of another format.
    if (first) {
      if (body != format_line) {
        *err = "is not a record of this installer";
        return false;
      }
      first = false;
      continue;
    }
    if (!apply_line(body, state)) {
      *err = "holds a line it cannot read";
      return false;
    }
  }
  return true;
}

bool ProgressRecord::open(int package_fd, int* err) {
  fd_.reset(openat(package_fd, progress_record_name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  // The errno is copied out before the descriptor is closed, as closing may change it. Each
  // failure in this method leaves the descriptor closed, so is_open() is false.
  if (!fd_ || fstat(fd_.get(), &st) != 0) {
    *err = errno;
    fd_.reset();
    return false;
  }
  // O_NOFOLLOW turns away only a symbolic link; a device or a pipe of this name is turned away
  // here.
  if (!S_ISREG(st.st_mode)) {
    *err = EINVAL;
    fd_.reset();
    return false;
  }
  // Size 0 covers a file just made and one whose maker stopped before writing the format line;
  // both get that line and count as created, so the first flush covers the directory entry too.
  if (st.st_size == 0) {
    const std::string first = line(format_line);
    if (write_all(fd_.get(), first.data(), first.size()) != 0) {
      *err = errno;
      fd_.reset();
      return false;
    }
    created_ = true;
  }
  return true;
}

bool ProgressRecord::append(const std::vector<std::string>& lines, int* err, bool flush) {
  std::string text;
  for (const std::string& one : lines) text += one;
  if (write_all(fd_.get(), text.data(), text.size()) != 0) {
    *err = errno;
    return false;
  }
  if (!flush) return true;
  // fdatasync() does not promise that a new file's directory entry lasts, hence syncfs() for a
  // record just created.
  if ((created_ ? syncfs(fd_.get()) : fdatasync(fd_.get())) != 0) {
    *err = errno;
    return false;
  }
  // Cleared only once the flush succeeded: after a failed one, or an append without flush, the
  // next flush is again of the whole file system.
  created_ = false;
  return true;
}

std::string ProgressRecord::plain_line(const std::string& rel, const std::string& plain_sha256) {
  // The path is escaped because a raw newline in it would end the line early and fail its check on
  // reading.
  return line("plain " + plain_sha256 + " " + escape_sha256sum_path(rel));
}

std::string ProgressRecord::in_place_line(const std::string& rel, const std::string& plain_sha256,
                                          long long cipher_size) {
  return line("inplace " + plain_sha256 + " " + std::to_string(cipher_size) + " " + escape_sha256sum_path(rel));
}

std::string ProgressRecord::chunk_line(long long chunk, long long offset, long long length, const std::string& iv_hex,
                                       const std::string& chunk_sha256) {
  // The order of the words is the order in which apply_line() takes them; change both together.
  return line("chunk " + std::to_string(chunk) + " " + std::to_string(offset) + " " + std::to_string(length) + " " +
              iv_hex + " " + chunk_sha256);
}

std::string ProgressRecord::entry_started_line() { return line("entry started"); }

std::string ProgressRecord::entry_done_line(int wait_status) {
  return line("entry done " + std::to_string(wait_status));
}
