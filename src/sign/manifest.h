// SPDX-License-Identifier: MIT
#pragma once

// The manifest of a package: "<pkg>/manifest", one line per regular file below patch_data, in the exact
// output format of `sha256sum` run in patch_data over the ciphertext files (text mode: the hash in
// lower-case hex, two spaces, the relative path), sorted by the bytes of the paths. A path holding a
// backslash, a newline or a carriage return is written in sha256sum's escaped form: the line begins
// with "\" and those characters are written "\\", "\n" and "\r". So
//   cd pkg/patch_data && sha256sum -c ../manifest
// checks a package by hand.

#include <map>
#include <string>
#include <string_view>

#include "sign/path_table.h"

// How the manifest of a signed package names the files below patch_data (sign/package_manifest.h).
constexpr char manifest_tree_prefix[] = "patch_data/";

// Relative path below patch_data -> SHA-256 of the file's ciphertext, lower-case hex: what the packer
// writes.
using ManifestHashes = std::map<std::string, std::string>;

// The manifest text for these files, sorted by path bytes.
std::string format_manifest(const ManifestHashes& hashes);

// Reads a manifest. Accepts what sha256sum writes (also " *" before a path, and upper-case hex) and
// nothing else: every path relative, without "." or ".." components or empty ones, each once. Returns
// true and fills `table` (each path with its digest; nothing else of an entry is set), or false with
// `err` ("line 3: ...").
bool parse_manifest(std::string_view text, PathTable& table, std::string* err);

