// SPDX-License-Identifier: MIT
#include "progress/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/escape.h"
#include "common/messages.h"
#include "common/whole_number.h"
#include "fs/full_io.h"
#include "fs/small_file.h"
#include "fs/temp_file.h"

namespace {

// Keeps the outcomes of ended installs in one small text file and replaces that file whole on each
// change. record_outcome reads it through load_history and parse_history, drops the path's older
// outcome, appends the new one, trims the list and writes what history_text gives. parse_history
// takes the words of a line in the order history_text puts them, so the two must change together.
// Age is carried by the position in the vector alone: trimming and last_at both rely on new
// outcomes going to the end.
constexpr char format_word[] = "patch_apply-history";
constexpr size_t history_size_limit = 16 * 1024 * 1024;

// An empty field would leave no word between its spaces and shift the fields after it, so "-"
// holds its place.
std::string or_dash(const std::string& word) { return word.empty() ? "-" : word; }
std::string from_dash(const std::string& word) { return word == "-" ? std::string() : word; }

bool parse_int(const std::string& word, int& value) {
  long long number = 0;
  if (!parse_whole_number(word, number) || number > 255) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

// Searches from the newest end, so the later line wins should a file hold two for one path. The
// pointer goes into outcomes and is good only until that vector changes.
const Outcome* History::last_at(const std::string& path) const {
  for (auto one = outcomes.rbegin(); one != outcomes.rend(); ++one) {
    if (one->path == path) return &*one;
  }
  return nullptr;
}

const Outcome* History::with_nonce(const std::string& nonce) const {
  // Outcomes without a marker are kept with an empty nonce, so a search for "" would match the
  // first of them.
  if (nonce.empty()) return nullptr;
  for (const Outcome& one : outcomes) {
    if (one.nonce == nonce) return &one;
  }
  return nullptr;
}

// On failure history may hold the lines read before the bad one, so a caller that goes on has to
// reset it.
bool parse_history(const std::string& text, History& history, std::string* err) {
  history = History{};
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // The last line ends with a newline too, so a missing one shows a cut even where the words
    // left would still parse.
    if (end == std::string::npos) {
      *err = "is cut short";
      return false;
    }
    std::string body = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      // Each next_word takes a word off the front of body, so these calls must stay in field
      // order; only the number is left for the last.
      if (next_word(body) != format_word || next_word(body) != "1" || !parse_whole_number(body, history.next_seq)) {
        *err = "is not a history of this installer";
        return false;
      }
      continue;
    }
    Outcome outcome;
    if (!parse_whole_number(next_word(body), outcome.seq) || !parse_int(next_word(body), outcome.exit_status)) {
      *err = "holds a line it cannot read";
      return false;
    }
    outcome.entry = next_word(body);
    outcome.version = from_dash(next_word(body));
    outcome.key_id = from_dash(next_word(body));
    if (outcome.entry.empty() || !parse_whole_number(next_word(body), outcome.time)) {
      *err = "holds a line it cannot read";
      return false;
    }
    outcome.nonce = from_dash(next_word(body));
    // What is left after the nonce is the whole path, spaces included, which is why it stands last
    // in a line.
    if (!unescape_sha256sum_path(body, outcome.path) || outcome.path.empty()) {
      *err = "holds a line it cannot read";
      return false;
    }
    history.outcomes.push_back(std::move(outcome));
  }
  if (first) {
    *err = "is empty";
    return false;
  }
  return true;
}

bool load_history(int state_fd, History& history, std::string* err) {
  history = History{};
  std::string text;
  int code = 0;
  if (!read_small_file(state_fd, history_name, history_size_limit, text, &code)) {
    // No file is the state before the first install: a success, with numbering from 1.
    if (code == ENOENT) return true;
    *err = "cannot be read " + errno_text(code);
    return false;
  }
  return parse_history(text, history, err);
}

std::string history_text(const History& history) {
  std::string text = std::string(format_word) + " 1 " + std::to_string(history.next_seq) + "\n";
  for (const Outcome& one : history.outcomes) {
    text += std::to_string(one.seq) + " " + std::to_string(one.exit_status) + " " + one.entry + " " +
            or_dash(one.version) + " " + or_dash(one.key_id) + " " + std::to_string(one.time) + " " +
            or_dash(one.nonce) + " " + escape_sha256sum_path(one.path) + "\n";
  }
  return text;
}

bool record_outcome(int state_fd, Outcome& outcome, int* err) {
  History history;
  std::string reason;
  // A history that cannot be read is started again: it only informs, and must not stop an install.
  if (!load_history(state_fd, history, &reason)) history = History{};
  // An install is recorded once: a run cut after its outcome was kept, before its journal went, ends it
  // again, and must not count it twice.
  if (const Outcome* kept = outcome.nonce.empty() ? nullptr : history.with_nonce(outcome.nonce);
      kept != nullptr && kept->path == outcome.path) {
    outcome = *kept;
    return true;
  }
  outcome.seq = history.next_seq++;
  // erase returns the element after the erased one, so the step forward is taken only when nothing
  // was erased.
  for (auto one = history.outcomes.begin(); one != history.outcomes.end();) {
    one = one->path == outcome.path ? history.outcomes.erase(one) : one + 1;
  }
  history.outcomes.push_back(outcome);
  // With 1001 outcomes, 1001 - 1000 = 1 goes from the front; next_seq is not touched.
  if (history.outcomes.size() > history_bound) {
    history.outcomes.erase(history.outcomes.begin(),
                           history.outcomes.begin() + static_cast<long>(history.outcomes.size() - history_bound));
  }
  const std::string text = history_text(history);
  TempFile temp;
  if (!temp.create(state_fd, err)) return false;
  // The content is flushed before commit gives it the name, so a power cut cannot leave the name
  // on a half-written file.
  if (write_all(temp.fd(), text.data(), text.size()) != 0 || fdatasync(temp.fd()) != 0) {
    *err = errno;
    return false;
  }
  if (!temp.close(err) || !temp.commit(history_name, err)) return false;
  // The new name lasts through a power cut only once the directory is flushed. On failure here the
  // new file already has the name.
  if (fsync(state_fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}
