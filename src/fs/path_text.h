#pragma once

// Path text helpers. Paths are for messages and for the caller's own arguments; nothing below a
// package or a source tree is reached through them.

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
