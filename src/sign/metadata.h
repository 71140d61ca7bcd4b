// SPDX-License-Identifier: MIT
#pragma once

// A package's metadata, "<pkg>/metadata", beside patch_data: what a signature covers besides the
// files' contents, and the key a package was made for. Text, one item a line:
//   patch_apply-metadata 2          the format (the manifest of format 1 had no metadata)
//   key <key id>                    the key id the files were encrypted for (16 hex digits)
//   version <version>               the package's version, when it has one
//   dir <mode> <path>               each directory below patch_data ("." is patch_data itself)
//   file <mode> <size> <path>       each regular file: its mode and its ciphertext's size
// Modes are four octal digits (permission, set-ID and sticky bits); paths are relative to patch_data
// and written as in the manifest (a backslash, a newline and a carriage return escaped), last on the
// line. patch_pack writes it into every package; in a signed one the manifest lists its SHA-256, so
// that the signature covers it (sign/manifest.h).

#include <sys/types.h>

#include <map>
#include <string>

class PathTable;

constexpr int metadata_format = 2;

struct EntryMetadata {
  bool is_dir = false;
  unsigned mode = 0;    // & 07777
  long long size = 0;   // files: the ciphertext's size
};

struct PackageMetadata {
  std::string key_id;
  std::string version;                          // "" when the package has none
  std::map<std::string, EntryMetadata> entries;  // path below patch_data ("." for patch_data) -> what it is
                                                 // (what the packer writes; a reader fills a PathTable)
};

// The metadata text, entries sorted by path bytes.
std::string format_metadata(const PackageMetadata& metadata);

// Reads metadata of this format, and nothing else: its header (parse_metadata_header) into `metadata`
// (its `entries` left empty), then entries only, each path relative and plain, once, into `entries`
// (sign/path_table.h); every entry's directory listed as a directory. A file's digest is the one
// `manifest` lists for it (as "patch_data/<path>"), where there is a manifest and it lists the file.
// Returns false with `err` ("line 3: ...").
bool parse_metadata(const std::string& text, const PathTable* manifest, PackageMetadata& metadata,
                    PathTable& entries, std::string* err);

// Reads the lines that open metadata of this format: the format line, then the key id and the version
// (each once, in either order), which format_metadata writes before any entry. Stops at the first
// other line, or where `text` ends (it may be the beginning of a file only). Returns false with `err`
// when the format line is not this format's or no key id follows it; otherwise `metadata` holds the key
// id and the version, and `header_end` and `lines` say where the entries begin (an offset, and the
// number of lines read).
bool parse_metadata_header(const std::string& text, PackageMetadata& metadata, size_t* header_end, int* lines,
                           std::string* err);

// Whether `version` may be a package version: 1 to 64 of letters, digits and ".+~:-", starting with a
// digit; before a ':' (an epoch) digits only, and a digit after it.
bool valid_package_version(const std::string& version);

// Compares two package versions the way `dpkg --compare-versions` does (an epoch before ':', the
// upstream version, a revision after the last '-'; '~' sorts before anything, even the end): < 0, 0
// or > 0.
int compare_versions(const std::string& a, const std::string& b);
