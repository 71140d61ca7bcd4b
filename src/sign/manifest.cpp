// SPDX-License-Identifier: MIT
#include "sign/manifest.h"

#include "common/escape.h"
#include "fs/path_text.h"

namespace {

bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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

bool parse_manifest(const std::string& text, ManifestHashes& hashes, std::string* err) {
  hashes.clear();
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    ++number;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      *err = "line " + std::to_string(number) + ": no newline at its end";
      return false;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "line " + std::to_string(number) + ": ";
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    if (line.size() < 67 || !is_hex_digest(line.substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      *err = where + "not a line of sha256sum's output";
      return false;
    }
    std::string path = line.substr(66);
    if (escaped && !unescape_sha256sum_path(line.substr(66), path)) {
      *err = where + "a bad escape in the path";
      return false;
    }
    if (!is_plain_relative(path)) {
      *err = where + "not a path below patch_data";
      return false;
    }
    if (!hashes.emplace(path, lower(line.substr(0, 64))).second) {
      *err = where + "the path is listed twice";
      return false;
    }
  }
  return true;
}
