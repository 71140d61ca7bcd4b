// SPDX-License-Identifier: MIT
#include "sign/package_manifest.h"

#include <cerrno>
#include <string_view>

#include "common/messages.h"
#include "crypto/digest_text.h"
#include "fs/small_file.h"

namespace {

constexpr char metadata_name[] = "metadata";
constexpr char metadata_mark[] = "patch_apply-metadata ";  // how the metadata of every format begins
// What is read of an unsigned package's metadata: its format line, key id and version take 120 bytes.
constexpr size_t unsigned_header_limit = 4096;

PackageManifest with_state(PackageManifest::State state, int err = 0, std::string error = "") {
  PackageManifest manifest;
  manifest.state = state;
  manifest.err = err;
  manifest.error = std::move(error);
  return manifest;
}

bool exists(int package_fd, const char* name, int* err) {
  std::string ignored;
  if (read_small_file(package_fd, name, 0, ignored, err)) return true;
  return *err == EFBIG;  // there, and larger than nothing
}

// What the manifest lists besides the metadata and the files below patch_data: the first such path,
// "" for none.
std::string_view neither(const PathTable& listed) {
  constexpr size_t prefix = sizeof manifest_tree_prefix - 1;
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string_view path = listed.path(i);
    if (path == metadata_name || (path.substr(0, prefix) == manifest_tree_prefix && path.size() > prefix)) continue;
    return path;
  }
  return {};
}

// Whether the manifest and the metadata list the same files; says the first difference.
bool same_files(PackageManifest& manifest, const PathTable& listed) {
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    if (manifest.entries[i].meta.is_dir) continue;
    const std::string path = manifest_tree_prefix + std::string(manifest.entries.path(i));
    if (listed.find(path) == PathTable::npos) {
      manifest.error = "metadata lists " + path + ", the manifest does not";
      return false;
    }
  }
  manifest.metadata_malformed = false;
  constexpr size_t prefix = sizeof manifest_tree_prefix - 1;
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string_view path = listed.path(i);
    if (path == metadata_name) continue;
    const PathEntry* entry = manifest.entries.lookup(path.substr(prefix));
    if (entry == nullptr || entry->meta.is_dir) {
      manifest.error = "the manifest lists " + std::string(path) + ", the metadata does not";
      return false;
    }
  }
  return true;
}

}  // namespace

const InstallerLimits& limits_of_installer(const std::string& version) {
  const InstallerLimits* found = &installer_limits[0];
  for (const InstallerLimits& limits : installer_limits) {
    if (compare_versions(limits.since, version) <= 0) found = &limits;
  }
  return *found;
}

PackageManifest read_package_manifest(int package_fd, const std::vector<PublicKey>& keys) {
  using State = PackageManifest::State;
  std::string text;
  int err = 0;
  const bool signature_there = exists(package_fd, "manifest.sig", &err);
  const int signature_err = err;
  if (!read_small_file(package_fd, "manifest", manifest_size_limit, text, &err)) {
    if (err == ENOENT) return with_state(keys.empty() ? State::absent : State::missing);
    // Whatever a `manifest` without manifest.sig is (a file, a directory), a build without keys leaves
    // it alone.
    if (keys.empty() && !signature_there) return with_state(State::foreign);
    return with_state(State::unreadable, err, "manifest");
  }
  if (keys.empty() && !signature_there) return with_state(State::foreign);

  PackageManifest manifest;
  PathTable listed;
  manifest.parsed = parse_manifest(text, listed, &manifest.error);
  // A manifest that does not list the metadata is of the format before it (its paths below patch_data).
  const PathEntry* metadata_listed = manifest.parsed ? listed.lookup(metadata_name) : nullptr;
  const bool earlier = manifest.parsed && metadata_listed == nullptr;
  if (manifest.parsed && !earlier) {
    const std::string_view stray = neither(listed);
    if (!stray.empty()) {
      manifest.error = std::string(stray) + " is neither the metadata nor below patch_data";
      manifest.parsed = false;
    }
  }
  if (!keys.empty()) {
    std::string signature;
    if (!read_small_file(package_fd, "manifest.sig", signature_length + 1, signature, &err)) {
      manifest.state = err == ENOENT ? State::signature_missing : State::signature_unreadable;
      manifest.err = err;
      return manifest;
    }
    for (const PublicKey& key : keys) {
      if (signature_verifies(key, text, signature)) manifest.key_id = public_key_id(key);
    }
    if (manifest.key_id.empty()) {
      manifest.state = State::signature_bad;
      return manifest;
    }
  } else if (signature_err != 0 && signature_err != EFBIG && signature_err != ENOENT) {
    return with_state(State::unreadable, signature_err, "manifest.sig");
  }
  // Its bytes were needed whole for the signature only: `listed` holds what it says.
  std::string().swap(text);
  if (!manifest.parsed) {
    manifest.state = State::malformed;
    return manifest;
  }
  if (earlier) {
    manifest.state = State::earlier_format;
    manifest.parsed = false;
    return manifest;
  }
  std::string metadata;
  if (!read_small_file(package_fd, metadata_name, metadata_size_limit, metadata, &err)) {
    manifest.state = State::unreadable;
    manifest.err = err;
    manifest.error = metadata_name;
    return manifest;
  }
  manifest.state = State::malformed;
  manifest.metadata_malformed = true;
  if (sha256_hex(metadata.data(), metadata.size()) != digest_hex(metadata_listed->digest)) {
    manifest.error = "metadata does not match its hash in the manifest";
    return manifest;
  }
  std::string error;
  if (!parse_metadata(metadata, &listed, manifest.metadata, manifest.entries, &error)) {
    manifest.error = "metadata " + error;
    return manifest;
  }
  std::string().swap(metadata);
  // The two list the same files.
  if (!same_files(manifest, listed)) {
    manifest.entries = PathTable();
    return manifest;
  }
  manifest.state = State::read;
  return manifest;
}

bool read_unsigned_metadata(int package_fd, PackageMetadata& metadata, std::string* err) {
  std::string text;
  int code = 0;
  err->clear();
  // Its header alone (the key id, the version): nothing else of it is believed, so neither its size nor
  // its entries keep a package from installing, and it is not held in memory.
  if (!read_small_file(package_fd, metadata_name, unsigned_header_limit, text, &code, Longer::cut)) {
    // Not there, or not a file: not ours.
    if (code != ENOENT && code != EINVAL) *err = "cannot be read " + errno_text(code);
    return false;
  }
  // Another tool's file of that name is not ours either; ours, unreadable, is an error.
  if (text.compare(0, sizeof metadata_mark - 1, metadata_mark) != 0) return false;
  size_t header_end = 0;
  int lines = 0;
  return parse_metadata_header(text, metadata, &header_end, &lines, err);
}
