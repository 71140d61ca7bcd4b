#pragma once

// The one reader of a package's manifest and signature, for the installer and for the packer's
// --verify: the same verdicts; each tool words them.
//
// "<pkg>/manifest" (sign/manifest.h) lists every regular file below patch_data with the SHA-256 of its
// ciphertext; "<pkg>/manifest.sig" is the Ed25519 signature of the whole manifest, 64 raw bytes, as
// `openssl pkeyutl -sign -rawin` makes it. With a key, the signature is verified before anything of the
// manifest is believed.

#include <string>

#include "sign/manifest.h"
#include "sign/public_key.h"

struct PackageManifest {
  enum class State {
    absent,                // no manifest, and none required (no key)
    read,                  // `hashes` holds it: verified with the key where there is one
    missing,               // no manifest, and the key requires one
    unreadable,            // the manifest cannot be read (err)
    signature_missing,     // with a key: no manifest.sig
    signature_unreadable,  // with a key: manifest.sig cannot be read (err)
    signature_bad,         // with a key: the signature does not verify the manifest
    malformed,             // not a manifest of this format (error: "line 3: ...")
  };
  State state = State::absent;
  int err = 0;
  std::string error;
  bool parsed = false;    // the manifest was read and is of this format, whatever became of its signature
  ManifestHashes hashes;  // when parsed: believe it only in state `read`
};

// Reads the manifest of the package directory open at `package_fd`; with `key`, the signature too. A
// problem with the signature comes before one with the manifest's content.
PackageManifest read_package_manifest(int package_fd, const PublicKey* key);
