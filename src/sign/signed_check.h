// SPDX-License-Identifier: MIT
#pragma once

// What may be wrong with a package's signed files (sign/package_manifest.h), judged and worded once for
// the installer and the packer's --verify: the same verdicts, the same words. Paths are as the tools
// show them ("<package>/patch_data/<rel>"); each text names the path first where there is one.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "fs/patch_tree.h"
#include "sign/package_manifest.h"
#include "sign/public_key.h"

// Why the signed files read as `manifest` cannot be believed, "" when they can (or there are none).
// `keys` as given to read_package_manifest.
std::string manifest_problem(const PackageManifest& manifest, const std::string& package_path,
                             const std::vector<PublicKey>& keys);

// Why patch_data of a package with signed files cannot be checked (opened with open_patch_tree without
// links), "" when it was opened.
std::string signed_tree_problem(const std::string& root_path, PatchTree state, int err);

// Holds what a walk of patch_data finds against the signed files, and which of them it found.
class SignedCheck {
 public:
  // `manifest` must stay as it is while this lives.
  SignedCheck(const PackageManifest& manifest, const std::string& package_path);

  // The problem with what the walk found at `rel` ("" for patch_data itself; `path` for the words): not
  // a directory or regular file, not listed, or not of the signed kind, mode or size (a file may lack
  // the set-ID bits of its signed mode, which a change of owner clears: it is installed with its
  // signed mode). With
  // `size_may_differ` the size is not held to (a file an interrupted install left decrypted). ""
  // when it is as signed.
  std::string entry_problem(const std::string& path, const std::string& rel, const struct stat& st,
                            bool size_may_differ = false) const;

  // A regular file's ciphertext hash `hex` against the listed one.
  std::string hash_problem(const std::string& path, const std::string& rel, const std::string& hex) const;

  // The walk found `rel` (what the signed files do not list counts for nothing here).
  void found(const std::string& rel);
  // What the signed files list that the walk did not find, in order; with `paths`, the path of each
  // as well.
  std::vector<std::string> missing(std::vector<std::string>* paths = nullptr) const;

  // The file listed at `rel` (its digest, signed size and mode), or null when no file is listed there.
  const PathEntry* listed_file(const std::string& rel) const;
  // What the metadata says of the file `rel` (its signed size and mode), null when it lists no such file.
  const EntryMetadata* signed_entry(const std::string& rel) const;
  // Its signed size (no reading past it), -1 when it is not listed.
  long long signed_size(const std::string& rel) const;

  const std::string& manifest_path() const { return manifest_path_; }

 private:
  std::string missing_problem(std::string_view rel) const;

  const PathTable& entries_;
  std::vector<bool> found_;  // by the index of each entry
  std::string root_path_;
  std::string manifest_path_;
};
