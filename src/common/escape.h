// SPDX-License-Identifier: MIT
#pragma once

// Escaping of paths for the line formats the tools write, one function per format, so that a path with
// a newline in it is still one line.

#include <string>

// The status stream (--status-fd): a backslash is written "\\", a newline "\n", a carriage return
// "\r", a tab "\t", and a space and every other control character "\xHH" (a space "\x20"): a path is
// one word, and no byte of it can end a line or pass for another field, whatever the reader.
std::string escape_status_path(const std::string& path);

// sha256sum's text format: a path holding a backslash, a newline or a carriage return is written with
// those as "\\", "\n" and "\r", and its line starts with a backslash.
bool sha256sum_needs_escape(const std::string& path);
std::string escape_sha256sum_path(const std::string& path);
// The reverse of escape_sha256sum_path: false for a backslash followed by anything else, or at the end.
bool unescape_sha256sum_path(const std::string& text, std::string& path);
