// SPDX-License-Identifier: MIT
#pragma once

// The one reader of a package's signed files, for the installer and for the packer's --verify: the same
// verdicts; each tool words them.
//
// A signed package holds, beside patch_data:
//   metadata      the key id, the version, and the mode and size of every directory and file
//                 (sign/metadata.h)
//   manifest      sha256sum's output run in the package directory over `metadata` and every regular
//                 file below patch_data (sign/manifest.h)
//   manifest.sig  the Ed25519 signature of the whole manifest, 64 raw bytes, as
//                 `openssl pkeyutl -sign -rawin` makes it
// so that by hand `openssl pkeyutl -verify -rawin` checks the signature and `sha256sum -c manifest`
// (in the package directory) everything it covers. With keys, the signature is verified before anything
// of the manifest is believed. Only manifest.sig marks a package as signed: a build without keys leaves
// a manifest without one alone (it may be someone else's), and checks one with one all the same, but
// for its signature.

#include <string>
#include <vector>

#include "sign/manifest.h"
#include "sign/metadata.h"
#include "sign/path_table.h"
#include "sign/public_key.h"

// What an installer reads whole of a package, by the version that began to: a package whose manifest
// or metadata is larger than its installer's limit is refused there (exit 4) and removed. Installers of
// the first row also read an unsigned package's metadata whole (later ones read its header only:
// read_unsigned_metadata). patch_pack makes no package that the oldest installer it is told to serve
// would refuse (pack/pack_package.h). A manifest line takes 68 bytes and the path below the package;
// with a root file system's paths (60 bytes on average) 10 MiB hold about 75,000 files, 64 MiB about
// 480,000.
struct InstallerLimits {
  const char* since;                     // the first installer version with these limits
  size_t manifest_bytes;
  size_t metadata_bytes;
  bool reads_unsigned_metadata_whole;    // an unsigned package's metadata is held to metadata_bytes too
};
inline constexpr InstallerLimits installer_limits[] = {
    {"1.0.0", 10 * 1024 * 1024, 16 * 1024 * 1024, true},
    {"1.1.0", 64 * 1024 * 1024, 64 * 1024 * 1024, false},
};
// This installer's own: the newest row.
inline constexpr const InstallerLimits& own_installer_limits =
    installer_limits[sizeof installer_limits / sizeof installer_limits[0] - 1];
constexpr size_t manifest_size_limit = own_installer_limits.manifest_bytes;
constexpr size_t metadata_size_limit = own_installer_limits.metadata_bytes;

// The limits of installer `version` (a package version, sign/metadata.h): the newest row not after it,
// the first for a version older than every row.
const InstallerLimits& limits_of_installer(const std::string& version);

struct PackageManifest {
  enum class State {
    absent,                // no signed files, and none required (no keys)
    foreign,               // a manifest without manifest.sig on a build without keys: not ours, left alone
    read,                  // `entries` and `metadata` hold it: verified with a key where there are any
    missing,               // no manifest, and the keys require one
    unreadable,            // the manifest or the metadata cannot be read (err, error: which)
    signature_missing,     // with keys: no manifest.sig
    signature_unreadable,  // with keys: manifest.sig cannot be read (err)
    signature_bad,         // with keys: the signature verifies with none of them
    earlier_format,        // a signed package of the format before metadata: to be packed again
    malformed,             // not a manifest or metadata of this format, or the two disagree (error)
  };
  State state = State::absent;
  int err = 0;
  std::string error;
  bool parsed = false;      // the manifest could be read, whatever became of its signature
  bool metadata_malformed = false;  // malformed: it is the metadata that does not hold (error)
  PathTable entries;        // read: every directory and file below patch_data ("." for patch_data) as the
                            // metadata lists it, each file with the SHA-256 the manifest lists for its
                            // ciphertext
  PackageMetadata metadata; // read: its key id and version (its `entries` empty)
  std::string key_id;       // read with keys: the id of the public key whose signature verified
};

// Reads the signed files of the package directory open at `package_fd`; with `keys`, a signature by
// any one of them must verify.
PackageManifest read_package_manifest(int package_fd, const std::vector<PublicKey>& keys);

// The metadata of a package that is not signed, as patch_pack writes it into every package: for the
// key it was made for and its version, nothing more (nobody vouches for it): only its header is read
// (sign/metadata.h parse_metadata_header), so `metadata.entries` stays empty. Returns false when there
// is none of ours (none, not a regular file, or not beginning as ours does: another tool's) with `err`
// "", or when its header cannot be read or parsed, with `err` saying why.
bool read_unsigned_metadata(int package_fd, PackageMetadata& metadata, std::string* err);
