#pragma once

// Path text helpers shared by the installer and the packer.

#include <string>

// Where `path` finally leads (every link resolved), or "" when that cannot be resolved.
std::string resolved_path(const std::string& path);

// Whether `path` is `root` or lies below it; both absolute, without "." or ".." components.
bool path_is_within(const std::string& path, const std::string& root);

// `path` without trailing slashes; "/" (or "//...") stays "/".
std::string without_trailing_slashes(std::string path);

// The directory part of `path` (without trailing slashes): "." for a bare name, "/" at the root.
std::string parent_of(const std::string& path);
