// SPDX-License-Identifier: MIT
#include "sign/metadata.h"

#include <cctype>
#include <cstdio>

#include "common/escape.h"
#include "common/whole_number.h"
#include "fs/path_text.h"

namespace {

constexpr char format_line[] = "patch_apply-metadata 2";

std::string octal_mode(unsigned mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

bool parse_mode(const std::string& text, unsigned& mode) {
  if (text.size() != 4) return false;
  mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return true;
}


bool plain_relative(const std::string& path) {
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

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The ordering of dpkg's verrevcmp: letters before non-letters, '~' before everything, the end before
// anything but '~'.
int order(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  if (c != '\0') return c + 256;
  return 0;
}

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
  return colon == std::string::npos ||
         (version.find_first_not_of("0123456789") == colon && colon + 1 < version.size() &&
          std::isdigit(static_cast<unsigned char>(version[colon + 1])));
}

namespace {

// The line that begins at `start`, without its newline; false when it has none. `start` moves past it.
bool take_line(const std::string& text, size_t& start, std::string& line) {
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
  if (line != format_line) {
    *err = line_number(1) + "not metadata of format " + std::to_string(metadata_format);
    return false;
  }
  int number = 1;
  bool have_key = false;
  for (;;) {
    size_t next = start;
    if (!take_line(text, next, line)) break;
    const std::string kind = next_word(line);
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

bool parse_metadata(const std::string& text, PackageMetadata& metadata, std::string* err) {
  size_t start = 0;
  int number = 0;
  if (!parse_metadata_header(text, metadata, &start, &number, err)) return false;
  while (start < text.size()) {
    const std::string where = line_number(++number);
    std::string line;
    if (!take_line(text, start, line)) {
      *err = where + "no newline at its end";
      return false;
    }
    const std::string kind = next_word(line);
    EntryMetadata entry;
    entry.is_dir = kind == "dir";
    if ((kind != "dir" && kind != "file") || !parse_mode(next_word(line), entry.mode) ||
        (!entry.is_dir && !parse_whole_number(next_word(line), entry.size))) {
      *err = where + "not a line of metadata";
      return false;
    }
    std::string path;
    if (!unescape_sha256sum_path(line, path) || !plain_relative(path) || (path == "." && !entry.is_dir)) {
      *err = where + "not a path below patch_data";
      return false;
    }
    if (!metadata.entries.emplace(path, entry).second) {
      *err = where + "the path is listed twice";
      return false;
    }
  }
  for (const auto& [path, entry] : metadata.entries) {
    if (path == ".") continue;
    const auto parent = metadata.entries.find(parent_dir(path));
    if (parent == metadata.entries.end() || !parent->second.is_dir) {
      *err = path + ": its directory is not listed";
      return false;
    }
  }
  return true;
}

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
