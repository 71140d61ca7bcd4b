// SPDX-License-Identifier: MIT
#include "sign/metadata.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/escape.h"
#include "common/whole_number.h"
#include "fs/path_text.h"
#include "sign/manifest.h"
#include "sign/path_table.h"

namespace {

// Writes and reads the text that describes a package's directories and files, and orders package
// versions. parse_metadata first runs parse_metadata_header, which stops at the first line that is
// not a header line and hands back the offset and line count from which the entries go on. Each
// entry is then parsed, given its digest from the manifest if there is one, and collected in a
// builder; the check that parents are listed waits until the table is complete. compare_versions
// stands apart: it splits both versions and compares them part by part.
constexpr char format_line[] = "patch_apply-metadata 2";

std::string octal_mode(unsigned mode) {
  // The mask limits the value to four octal digits, which fit the buffer with their terminator and
  // are the exact width parse_mode demands.
  char text[8];
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

bool parse_mode(const std::string& text, unsigned& mode) {
  // A fixed width of four also bounds the result at 07777, so the sum cannot overflow. "0755" goes
  // 0, 7, 61, 493. After a failure `mode` may hold a partial value.
  if (text.size() != 4) return false;
  mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return true;
}


bool plain_relative(const std::string& path) {
  // "." is let through only as the whole path, where it names the top directory; as a component of
  // a longer path it is refused below.
  if (path == ".") return true;
  if (path.empty() || path[0] == '/' || path.back() == '/' || path.find("//") != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  for (const std::string& part : split_path(path)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// The ordering of dpkg's verrevcmp: letters before non-letters, '~' before everything, the end before
// anything but '~'.
int order(char c) {
  // A digit ranks 0, the same as the end of the string, so a run of other characters that stops at
  // a number compares like one that stops at the end. Adding 256 puts '+' at 299, after 'z' at
  // 122.
  if (std::isdigit(static_cast<unsigned char>(c))) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  if (c != '\0') return c + 256;
  return 0;
}

// Alternates between a run of non-digits and a run of digits until both strings are used up. For
// "1.0~rc1" against "1.0" everything is equal up to '~', which ranks -1 against 0 for the end, so
// the first sorts lower.
int compare_part(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
           (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
      const int ac = order(i < a.size() ? a[i] : '\0');
      const int bc = order(j < b.size() ? b[j] : '\0');
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // With leading zeros gone, the longer run is the larger number, and the first differing digit
    // counts only between runs of equal length. For "10" against "9" first_diff is -8, but the
    // digit left over in "10" returns 1.
    while (i < a.size() && j < b.size() && std::isdigit(static_cast<unsigned char>(a[i])) &&
           std::isdigit(static_cast<unsigned char>(b[j]))) {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
    if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

// Cuts at the first ':' and the last '-': "2:1.0-rc-3" gives "2", "1.0-rc" and "3". A missing
// epoch becomes "0", so "1.0" equals "0:1.0". A missing revision is empty, which compare_part
// finds equal to "0".
void split_version(const std::string& version, std::string& epoch, std::string& upstream, std::string& revision) {
  std::string rest = version;
  const size_t colon = rest.find(':');
  epoch = colon == std::string::npos ? "0" : rest.substr(0, colon);  // digits only (valid_package_version)
  if (colon != std::string::npos) rest = rest.substr(colon + 1);
  const size_t dash = rest.find_last_of('-');
  upstream = dash == std::string::npos ? rest : rest.substr(0, dash);
  revision = dash == std::string::npos ? std::string() : rest.substr(dash + 1);
}

}  // namespace

std::string format_metadata(const PackageMetadata& metadata) {
  std::string text = std::string(format_line) + "\n";
  text += "key " + metadata.key_id + "\n";
  if (!metadata.version.empty()) text += "version " + metadata.version + "\n";
  for (const auto& [path, entry] : metadata.entries) {  // std::map keeps byte order
    if (entry.is_dir) {
      // Paths here are escaped without a leading mark on the line, so the reader has to unescape
      // every path, not just some.
      text += "dir " + octal_mode(entry.mode) + " " + escape_sha256sum_path(path) + "\n";
    } else {
      text += "file " + octal_mode(entry.mode) + " " + std::to_string(entry.size) + " " +
              escape_sha256sum_path(path) + "\n";
    }
  }
  return text;
}

bool valid_package_version(const std::string& version) {
  if (version.empty() || version.size() > 64 || !std::isdigit(static_cast<unsigned char>(version[0]))) return false;
  for (char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string(".+~:-").find(c) == std::string::npos) {
      return false;
    }
  }
  // An epoch, where there is one, is a number, and the version after it starts with a digit too.
  const size_t colon = version.find(':');
  // The first non-digit must be the first colon itself: in "1a:2" it is the 'a', so the version is
  // refused. A later colon is allowed, and "1:2:3" has the epoch "1" and the upstream version
  // "2:3".
  return colon == std::string::npos ||
         (version.find_first_not_of("0123456789") == colon && colon + 1 < version.size() &&
          std::isdigit(static_cast<unsigned char>(version[colon + 1])));
}

namespace {

// The line that begins at `start`, without its newline; false when it has none. `start` moves past it.
bool take_line(const std::string& text, size_t& start, std::string& line) {
  // On failure `start` and `line` keep their values, so a caller can still tell where the
  // unfinished line begins.
  const size_t end = text.find('\n', start);
  if (end == std::string::npos) return false;
  line = text.substr(start, end - start);
  start = end + 1;
  return true;
}

std::string line_number(int number) { return "line " + std::to_string(number) + ": "; }

}  // namespace

bool parse_metadata_header(const std::string& text, PackageMetadata& metadata, size_t* header_end,
                           int* lines, std::string* err) {
  metadata = PackageMetadata{};
  size_t start = 0;
  std::string line;
  if (!take_line(text, start, line)) {
    *err = line_number(1) + (text.empty() ? "not metadata of format " + std::to_string(metadata_format)
                                          : std::string("no newline at its end"));
    return false;
  }
  // The comparison uses format_line while the message uses metadata_format, so a change of format
  // has to touch both.
  if (line != format_line) {
    *err = line_number(1) + "not metadata of format " + std::to_string(metadata_format);
    return false;
  }
  int number = 1;
  bool have_key = false;
  for (;;) {
    // Reads ahead with a copy of the offset. `start` moves only once the line is accepted, so the
    // line that ends the header is left for parse_metadata to read as an entry.
    size_t next = start;
    if (!take_line(text, next, line)) break;
    const std::string kind = next_word(line);
    // A second key or a malformed version is no error here; it just ends the header.
    // parse_metadata then refuses that line as not being metadata.
    if (kind == "key" && !have_key && line.size() == 16 &&
        line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      metadata.key_id = line;
      have_key = true;
    } else if (kind == "version" && metadata.version.empty() && valid_package_version(line)) {
      metadata.version = line;
    } else {
      break;
    }
    start = next;
    ++number;
  }
  if (!have_key) {
    *err = "no key id";
    return false;
  }
  *header_end = start;
  *lines = number;
  return true;
}

bool parse_metadata(const std::string& text, const PathTable* manifest, PackageMetadata& metadata,
                    PathTable& entries, std::string* err) {
  entries = PathTable();
  size_t start = 0;
  int number = 0;
  if (!parse_metadata_header(text, metadata, &start, &number, err)) return false;
  const int header_lines = number;
  // An entry's line holds at least 10 bytes besides its path ("dir 0755 ", the newline).
  const size_t lines = static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\n'));
  const size_t rest = text.size() - start;
  PathTable::Builder listed(lines, rest > 10 * lines ? rest - 10 * lines : 0);
  std::string problem;
  std::string line;
  std::string path;
  std::string listed_as = manifest_tree_prefix;
  while (start < text.size()) {
    ++number;
    if (!take_line(text, start, line)) {
      problem = "no newline at its end";
      break;
    }
    const std::string kind = next_word(line);
    EntryMetadata entry;
    entry.is_dir = kind == "dir";
    // The order matters, as each next_word call takes a word off the line. A directory has no
    // size, so the short circuit must skip that call or it would take the path.
    if ((kind != "dir" && kind != "file") || !parse_mode(next_word(line), entry.mode) ||
        (!entry.is_dir && !parse_whole_number(next_word(line), entry.size))) {
      problem = "not a line of metadata";
      break;
    }
    if (!unescape_sha256sum_path(line, path) || !plain_relative(path) || (path == "." && !entry.is_dir)) {
      problem = "not a path below patch_data";
      break;
    }
    PathEntry& added = listed.add(path);
    added.meta = entry;
    if (manifest != nullptr && !entry.is_dir) {
      // Cuts the string back to the prefix so that one buffer serves every file; the -1 leaves out
      // the terminator that sizeof counts.
      listed_as.resize(sizeof manifest_tree_prefix - 1);
      listed_as += path;
      // A file the manifest does not list is no error here: its digest is left as the builder made
      // it.
      if (const PathEntry* hashed = manifest->lookup(listed_as)) added.digest = hashed->digest;
    }
  }
  // A path listed twice is named at its second line, unless a line before that is not read.
  size_t repeated = PathTable::npos;
  // Built before `problem` is looked at, so that a repeat on an earlier line is the one reported.
  entries = std::move(listed).build(&repeated);
  if (repeated != PathTable::npos) {
    *err = line_number(header_lines + static_cast<int>(repeated) + 1) + "the path is listed twice";
    return false;
  }
  if (!problem.empty()) {
    entries = PathTable();
    *err = line_number(number) + problem;
    return false;
  }
  // Done after all lines are read, so a directory may be listed after what it holds. Looking one
  // level up is enough: "a/b/c" needs "a/b", that needs "a", and "a" needs ".". So any entry at
  // all requires ".", while a list with no entries passes.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path_read = entries.path(i);
    if (path_read == ".") continue;
    const size_t slash = path_read.find_last_of('/');
    const PathEntry* parent = entries.lookup(slash == std::string_view::npos ? "." : path_read.substr(0, slash));
    if (parent == nullptr || !parent->meta.is_dir) {
      *err = std::string(path_read) + ": its directory is not listed";
      // Emptied only after the message is made, since path_read is a view taken from this table.
      entries = PathTable();
      return false;
    }
  }
  return true;
}

// The first part that differs decides: "1:1.0" is greater than "2.0", because epoch 1 beats the
// implied 0 before the upstream versions are compared.
int compare_versions(const std::string& a, const std::string& b) {
  std::string epoch_a, epoch_b, upstream_a, upstream_b, revision_a, revision_b;
  split_version(a, epoch_a, upstream_a, revision_a);
  split_version(b, epoch_b, upstream_b, revision_b);
  // Runs of digits compare by value whatever their length: an epoch of any size cannot overflow.
  if (const int epoch = compare_part(epoch_a, epoch_b); epoch != 0) return epoch;
  const int upstream = compare_part(upstream_a, upstream_b);
  if (upstream != 0) return upstream;
  return compare_part(revision_a, revision_b);
}
