// SPDX-License-Identifier: MIT
#include "common/escape.h"

// Rewrites paths byte by byte into text that stays on one line, under separate rules for two
// formats. The sha256sum form can be reversed: its decoder accepts exactly the three pairs its
// encoder emits, so both change together.
std::string escape_status_path(const std::string& path) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Compared unsigned, since a signed char from 0x80 up would be negative and count as a
        // control character. UTF-8 bytes thus pass unchanged, while 0x1b becomes "\x1b".
        if (byte <= 0x20 || byte == 0x7f) {
          out += "\\x";
          out += digits[byte >> 4];
          out += digits[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool sha256sum_needs_escape(const std::string& path) { return path.find_first_of("\\\n\r") != std::string::npos; }

std::string escape_sha256sum_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

bool unescape_sha256sum_path(const std::string& text, std::string& path) {
  path.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      path += text[i];
      continue;
    }
    // Steps onto the escaped character. On failure here or below, path keeps what was decoded so
    // far.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        path += '\\';
        break;
      case 'n':
        path += '\n';
        break;
      case 'r':
        path += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}
