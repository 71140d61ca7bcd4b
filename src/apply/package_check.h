// SPDX-License-Identifier: MIT
#pragma once

// The check of an opened package before anything is decrypted: its patch tree opened, and its manifest
// (sign/package_manifest.h) held against the files.
//
// With public keys built in (PATCH_VERIFY_KEY), a package must be signed (sign/package_manifest.h): the
// manifest, its metadata and the signature must be there and the signature must verify with one of the
// keys. Without keys, a signed package is checked all the same except for its signature, a manifest
// without a signature is left alone (it is not this installer's), and a package without one is
// installed as before. Where a manifest is checked: patch_data is a directory (not a link) holding only
// directories and regular files, each one the metadata lists with its mode (and, for a file, its size)
// and nothing else, and the SHA-256 of each file's ciphertext the one listed, read no further than its
// signed size. The decryption then hashes what it decrypts, in the same read, and does not put in place
// a file whose hash differs (decrypt/file_decrypt.h). Any package that says which key it was made for
// (its metadata, signed or not) must say this build's key; with --min-version, its version must be at
// least that one.

#include <string>

#include "apply/outcome_word.h"
#include "apply/package.h"
#include "common/system_fault.h"
#include "decrypt/staging.h"
#include "decrypt/tree_event.h"
#include "fs/patch_tree.h"
#include "fs/unique_fd.h"
#include "progress/journal.h"
#include "sign/metadata.h"
#include "sign/package_manifest.h"
#include "sign/path_table.h"

class WorkerPool;

enum class ManifestVerdict {
  none,      // no manifest and none required: the package is installed as before
  verified,  // every file is what the manifest says
  refused,   // anything else: nothing may be decrypted or run
};

struct CheckOptions {
  std::string min_version;  // --min-version: a package of a lower version is refused
};

struct CheckedPackage {
  ManifestVerdict verdict = ManifestVerdict::none;
  std::string refusal;     // refused: why, naming the file where there is one
  std::string refused_path;  // refused: the path that failed, "" for the package as a whole (its key,
                             // its version)
  OutcomeWord refused_for = OutcomeWord::manifest;  // refused: key, version, signature, manifest,
                                                    // metadata, earlier_format or too_large
  std::string wrong_key;   // refused: the key id the package was made for, when it is not this build's
  bool foreign_manifest = false;  // a manifest without manifest.sig on a build without keys: left alone
  PathTable signed_files;  // verified: every directory and file below patch_data with its signed mode, a
                           // file with its size and the SHA-256 of its ciphertext
  PatchTree tree_state = PatchTree::unreachable;
  UniqueFd tree;          // the patch tree, when opened
  bool is_signed = false; // verified: with a signature that verified
  std::string version;    // the version the package says it is, "" when it says none
  long long files = 0;    // its regular files (found by their own names), for the totals
  long long bytes = 0;    // and their bytes
  SystemFault fault;      // a fault of the system stopped the check: nothing is refused or decrypted,
                          // and the package is to be kept for the same command
};

// Checks the opened package, whose signed files `manifest` are as read_package_manifest read them
// (sign/package_manifest.h; read first, so that what the journal holds need not sit beside the
// manifest's text). The large files (from segmented_from bytes on) are decrypted into
// `staging` (when it is open) while they are hashed, as the file system has room for them, using
// `pool`'s workers when there is one; any other file is only hashed here, and a file whose decryption
// failed here is decrypted (and fails) again in its turn. Nothing is staged for a refused package. With
// the journal of an interrupted run (`progress`), a file it lists may hold the plaintext it journalled
// instead of the listed ciphertext, where the journal binds that plaintext to the listed ciphertext's
// digest. A fault of the system (common/system_fault.h) met while the tree is listed
// or examined stops the check with `fault` set: nothing is refused or staged. crypto_init() must have
// run. Prints nothing.
//
// `report`, when there is one, is told the totals (TreeReport::totals) before any byte is hashed or
// decrypted: for a signed package from its metadata, once its signature verified (two passes: the check
// hashes each file, the decryption decrypts it), and for any other from the listing pass that counts
// its files (one pass; 0 files when there is no tree to walk). A package refused before that (its
// manifest, signature, key or version) tells none. Then how far the hashing and the staging are
// (progress, work_done, from the workers too).
CheckedPackage check_package(const Package& pkg, PackageManifest manifest, const JournalState* progress,
                             Staging* staging, WorkerPool* pool, const CheckOptions& options,
                             TreeReport* report = nullptr);
