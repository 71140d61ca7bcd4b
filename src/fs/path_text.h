// SPDX-License-Identifier: MIT
#pragma once

// Path text helpers. Paths are for messages and for the caller's own arguments; nothing below a
// package or a source tree is reached through them.

#include <deque>
#include <string>
#include <vector>

// `path` without trailing slashes; "/" (or "//...") stays "/".
std::string without_trailing_slashes(std::string path);

// The directory part of `path` (trailing slashes ignored): "." for a bare name, "/" at the root.
std::string parent_of(const std::string& path);

// The last component of `path` (trailing slashes ignored): "/" for the root itself.
std::string last_component(const std::string& path);

// "<base>/<name>", or `name` alone when `base` is empty.
std::string join_path(const std::string& base, const std::string& name);

// The components of `path`, empty ones (from "//" or a leading "/") left out.
std::vector<std::string> split_path(const std::string& path);

// `path` made absolute (against `cwd` when it is relative) without asking the file system: "." and
// empty components left out, ".." kept as it is. The same package path however it was written.
std::string lexically_absolute(const std::string& path, const std::string& cwd);

// Puts the components of `path` in front of those still to be looked up, as a link's text is when a
// lookup follows it.
void prepend_components(const std::string& path, std::deque<std::string>& pending);

// Reads the text of the link `name` in the directory `dir_fd` (`name` "" with an O_PATH descriptor of
// the link itself), whatever its length. Returns false with the errno in `err`.
bool read_link_text(int dir_fd, const char* name, std::string& text, int* err);

// Where the kernel says the open file `fd` is (its /proc/self/fd link), as the kernel writes it: an
// absolute path, or another text for what has no path (" (deleted)" after one that was removed).
// Returns false with the errno in `err` (no /proc).
bool kernel_path_of(int fd, std::string& text, int* err);
