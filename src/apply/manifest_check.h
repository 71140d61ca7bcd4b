#pragma once

// The check of a package's manifest, before anything is decrypted (sign/manifest.h for the format).
//
// With a public key built in (PATCH_VERIFY_KEY), a package must be signed: "<pkg>/manifest" and
// "<pkg>/manifest.sig" (the Ed25519 signature of the whole manifest, 64 raw bytes, as `openssl pkeyutl
// -sign -rawin` makes it) must both be there and the signature must verify. Without one, a manifest
// that is there is checked all the same except for its signature, and a package without one is
// installed as before. Where a manifest is checked: patch_data is a directory holding only directories
// and regular files, every regular file is listed, every listed file is there, and the SHA-256 of each
// file's ciphertext is the one listed. The decryption then hashes what it decrypts, in the same read,
// and does not put in place a file whose hash differs (apply/file_decrypt.h).

#include <string>

#include "apply/package.h"
#include "apply/staged_file.h"
#include "sign/manifest.h"

class WorkerPool;

enum class ManifestVerdict {
  none,      // no manifest and none required: the package is installed as before
  verified,  // every file is what the manifest says
  refused,   // anything else: nothing may be decrypted or run
};

// Checks the opened package. For `verified`, fills `hashes` (relative path below patch_data -> hex) for
// the decryption, and `staged` with the large files (from segmented_from bytes on) it decrypted while
// hashing them, as many as max_staged_files and as the file system has room for (twice the file, and
// 64 MiB to spare), using `pool`'s workers when there is one; any other file is only hashed here, and
// a file whose decryption failed here is decrypted (and fails) again in its turn, with its messages.
// For `refused`, prints one line on standard error, "Refusing package %s: %s\n", with the package path
// and the reason (naming the file where there is one), and `staged` is empty. crypto_init() must have
// run.
ManifestVerdict check_manifest(const Package& pkg, ManifestHashes& hashes, StagedFiles& staged,
                               WorkerPool* pool = nullptr);
