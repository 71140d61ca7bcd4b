// SPDX-License-Identifier: MIT
#include "sign/manifest.h"

#include <algorithm>

#include "common/escape.h"
#include "fs/path_text.h"

namespace {

// Turns a package's list of files and SHA-256 digests into text and back. format_manifest walks an
// ordered map and writes a line for each entry. parse_manifest cuts the text at newlines, decodes
// the digest, undoes the escapes and only then asks is_plain_relative about the path, so the check
// sees the name that goes into the table. Entries collect in a builder, and the finished table is
// handed over after the last line read.
bool is_plain_relative(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.back() == '/' || path.find("//") != std::string::npos) return false;
  for (const std::string& part : split_path(path)) {
    if (part == "." || part == "..") return false;
  }
  return path.find('\0') == std::string::npos;
}

}  // namespace

std::string format_manifest(const ManifestHashes& hashes) {
  std::string text;
  for (const auto& [path, hex] : hashes) {  // std::map keeps byte order
    if (sha256sum_needs_escape(path)) {
      text += "\\" + hex + "  " + escape_sha256sum_path(path) + "\n";
    } else {
      text += hex + "  " + path + "\n";
    }
  }
  return text;
}

bool parse_manifest(std::string_view text, PathTable& table, std::string* err) {
  table = PathTable();
  // A line holds 66 bytes besides its path and its newline.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // The 67 is 64 hex digits, two separators and the newline. The guard keeps the unsigned
  // subtraction from wrapping on short lines: for "\n" alone, 1 - 67 would become a huge size.
  PathTable::Builder listed(lines, text.size() > 67 * lines ? text.size() - 67 * lines : 0);
  size_t start = 0;
  int number = 0;
  std::string problem;
  std::string line;
  std::string path;
  while (start < text.size()) {
    ++number;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      problem = "no newline at its end";
      break;
    }
    line.assign(text.substr(start, end - start));
    start = end + 1;
    // The mark stands before the hash, so removing it puts the hash and the path at the same
    // offsets in both forms. Without the mark, a backslash in the path is taken literally.
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    Sha256Digest digest;
    // The length is tested first: 64 digits, two separators and at least one byte of path. That
    // keeps line[64] and line[65] in range and turns away an empty path.
    if (line.size() < 67 || !digest_of_hex(std::string_view(line).substr(0, 64), digest) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      problem = "not a line of sha256sum's output";
      break;
    }
    path.assign(line, 66);
    if (escaped && !unescape_sha256sum_path(line.substr(66), path)) {
      problem = "a bad escape in the path";
      break;
    }
    if (!is_plain_relative(path)) {
      problem = "not a path below patch_data";
      break;
    }
    listed.add(path).digest = digest;
  }
  // A path listed twice is named at its second line, unless a line before that is not read.
  size_t repeated = PathTable::npos;
  table = std::move(listed).build(&repeated);
  if (repeated != PathTable::npos) {
    *err = "line " + std::to_string(repeated + 1) + ": the path is listed twice";
    return false;
  }
  if (!problem.empty()) {
    table = PathTable();
    *err = "line " + std::to_string(number) + ": " + problem;
    return false;
  }
  return true;
}
