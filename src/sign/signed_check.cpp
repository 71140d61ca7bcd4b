// SPDX-License-Identifier: MIT
#include "sign/signed_check.h"

#include <cstdio>

#include "common/messages.h"

namespace {

// Turns the manifest's read state, the result of opening patch_data and each thing a walk meets
// there into a sentence naming the problem, with an empty string for none. The two free functions
// judge what comes before the walk, and SignedCheck judges the walk itself. It refers to the
// manifest's table rather than copying it, and found_ runs parallel to that table by index. A
// caller marks paths with found() during the walk and asks missing() afterwards, since a path not
// yet marked counts as missing. The entry, hash and size checks mark nothing.
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string manifest_problem(const PackageManifest& manifest, const std::string& package_path,
                             const std::vector<PublicKey>& keys) {
  const std::string manifest_path = package_path + "/manifest";
  const std::string signature_path = package_path + "/manifest.sig";
  using State = PackageManifest::State;
  switch (manifest.state) {
    case State::absent:
    case State::foreign:
    case State::read:
      break;
    case State::missing:
      return manifest_path + " is missing; only signed packages are accepted";
    case State::unreadable:
      // Here manifest.error is a name inside the package, so it follows the slash; in the
      // malformed case it is wording that follows the manifest's path.
      return "cannot read " + package_path + "/" + manifest.error + " " + errno_text(manifest.err);
    case State::signature_missing:
      return signature_path + " is missing; only signed packages are accepted";
    case State::signature_unreadable:
      return "cannot read " + signature_path + " " + errno_text(manifest.err);
    case State::signature_bad:
      return "the signature " + signature_path + " does not verify " + manifest_path + " with key id" +
             (keys.size() == 1 ? " " : "s ") + public_key_ids(keys, ", ");
    case State::earlier_format:
      return signature_path + " signs a manifest of an earlier format, without metadata; pack the package "
             "again with this patch_pack";
    case State::malformed:
      return manifest_path + " " + manifest.error;
  }
  // Reached for absent, foreign and read. The switch has no default, so a new state without its
  // own case would also end here and pass as no problem.
  return "";
}

std::string signed_tree_problem(const std::string& root_path, PatchTree state, int err) {
  switch (state) {
    case PatchTree::opened:
      return "";
    case PatchTree::outside:
    case PatchTree::not_directory:
      return root_path + " is not a directory";
    case PatchTree::unreachable:
      break;
  }
  // Only this outcome uses err; the cases above ignore it.
  return root_path + " cannot be opened " + errno_text(err);
}

SignedCheck::SignedCheck(const PackageManifest& manifest, const std::string& package_path)
    : entries_(manifest.entries),
      found_(manifest.entries.size(), false),
      root_path_(package_path + "/patch_data"),
      manifest_path_(package_path + "/manifest") {}

std::string SignedCheck::entry_problem(const std::string& path, const std::string& rel, const struct stat& st,
                                       bool size_may_differ) const {
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) {
    return path + " is " + kind_of(st.st_mode) + "; a package with a manifest holds only directories and regular files";
  }
  // The manifest lists exactly the files the metadata lists (read_package_manifest).
  const PathEntry* entry = entries_.lookup(rel.empty() ? "." : rel);
  // A file found where a directory is listed counts as unlisted. The next test then catches a
  // directory that has no entry, or one found where a file is listed.
  if (!is_dir && (entry == nullptr || entry->meta.is_dir)) return path + " is not listed in " + manifest_path_;
  if (entry == nullptr || entry->meta.is_dir != is_dir) {
    return path + " is not a " + (is_dir ? "directory" : "file") + " of the package's metadata";
  }
  // The set-ID bits of a file are the one difference allowed: changing a file's owner (as root does when
  // it takes a package over) clears them, and the file is installed with its signed mode.
  const unsigned mode = st.st_mode & 07777;
  const unsigned signed_mode = entry->meta.mode;
  const unsigned set_id = is_dir ? 0 : signed_mode & (S_ISUID | S_ISGID);
  // Signed 04755 and found 0755: set_id is 04000, the two combine to 04755 and the file passes.
  // Signed 0755 and found 04755: set_id is 0, so the extra bit is a problem. A directory must
  // match in all twelve bits.
  if ((mode | set_id) != signed_mode) {
    char text[64];
    snprintf(text, sizeof text, " has mode %04o, signed %04o", mode, signed_mode);
    return path + text;
  }
  if (!is_dir && !size_may_differ && st.st_size != entry->meta.size) {
    return path + " has " + std::to_string(st.st_size) + " bytes, signed " + std::to_string(entry->meta.size);
  }
  return "";
}

// The hashes are compared as text, so hex must be spelt just as digest_hex spells it. A path
// listed as a directory is reported as not listed.
std::string SignedCheck::hash_problem(const std::string& path, const std::string& rel, const std::string& hex) const {
  const PathEntry* listed = listed_file(rel);
  if (listed == nullptr) return path + " is not listed in " + manifest_path_;
  if (hex != digest_hex(listed->digest)) return path + " does not match its hash in " + manifest_path_;
  return "";
}

void SignedCheck::found(const std::string& rel) {
  const size_t index = entries_.find(rel.empty() ? "." : rel);
  if (index != PathTable::npos) found_[index] = true;
}

std::vector<std::string> SignedCheck::missing(std::vector<std::string>* paths) const {
  std::vector<std::string> problems;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view rel = entries_.path(i);
    // The root is passed over even when unmarked, as signed_tree_problem covers it. With ".", "a"
    // and "b" listed and only "a" marked, the result is one problem, for "b".
    if (rel == "." || found_[i]) continue;
    problems.push_back(missing_problem(rel));
    if (paths != nullptr) paths->push_back(root_path_ + "/" + std::string(rel));
  }
  return problems;
}

const PathEntry* SignedCheck::listed_file(const std::string& rel) const {
  const PathEntry* entry = entries_.lookup(rel);
  return entry == nullptr || entry->meta.is_dir ? nullptr : entry;
}

const EntryMetadata* SignedCheck::signed_entry(const std::string& rel) const {
  const PathEntry* entry = listed_file(rel);
  return entry == nullptr ? nullptr : &entry->meta;
}

long long SignedCheck::signed_size(const std::string& rel) const {
  const EntryMetadata* entry = signed_entry(rel);
  // An empty file has signed size 0, so -1 keeps an unlisted path apart from it.
  return entry == nullptr ? -1 : entry->size;
}

std::string SignedCheck::missing_problem(std::string_view rel) const {
  return root_path_ + "/" + std::string(rel) + " is listed in " + manifest_path_ + " but missing";
}
