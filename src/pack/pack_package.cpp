// SPDX-License-Identifier: MIT
#include "pack/pack_package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "fs/small_file.h"
#include "pack/build_guard.h"
#include "pack/destination.h"
#include "pack/pack_tree.h"
#include "pack/source_check.h"
#include "crypto/digest_text.h"
#include "crypto/key_id.h"
#include "sign/manifest.h"
#include "sign/package_manifest.h"
#include "sign/metadata.h"
#include "sign/public_key.h"

namespace {

// A file of `size` bytes that the installer of `limits` would refuse: said, naming the limit.
bool over_limit(const std::string& package_path, const char* name, size_t size, size_t limit,
                const InstallerLimits& limits) {
  if (size <= limit) return false;
  fprintf(stderr, "patch_pack: %s/%s would be %zu bytes; patch_apply %s reads at most %zu (%zu MiB): pack fewer "
          "files into each package, or raise --oldest-installer\n",
          package_path.c_str(), name, size, limits.since, limit, limit >> 20);
  return true;
}

// Whether the metadata (where the installer reads it whole) and, for a signed package, the manifest of
// `size` bytes each are what the installer of `limits` reads.
bool within(const std::string& package_path, size_t metadata_size, size_t manifest_size, bool is_signed,
            const InstallerLimits& limits) {
  if ((is_signed || limits.reads_unsigned_metadata_whole) &&
      over_limit(package_path, "metadata", metadata_size, limits.metadata_bytes, limits)) {
    return false;
  }
  return !is_signed || !over_limit(package_path, "manifest", manifest_size, limits.manifest_bytes, limits);
}

// Whether the metadata and manifest of the checked `tree` will be within `limits`. Their sizes depend on
// the paths and the ciphertexts' sizes (a plaintext rounded up to the next whole block: PKCS#7 pads 1 to
// 16 bytes), not on the modes or digests, which have fixed widths.
bool within_limits(const SourceTree& tree, const std::string& package_path, const std::string& version,
                   bool is_signed, const InstallerLimits& limits) {
  PackageMetadata planned;
  planned.key_id = process_key_id();
  planned.version = version;
  ManifestHashes listed;
  const std::string digest(64, '0');
  for (const SourceEntry& entry : tree.entries) {
    if (S_ISDIR(entry.mode)) {
      planned.entries[entry.rel.empty() ? "." : entry.rel] = EntryMetadata{true, 0, 0};
    } else if (S_ISREG(entry.mode)) {
      planned.entries[entry.rel] = EntryMetadata{false, 0, (entry.size / 16 + 1) * 16};
      if (is_signed) listed["patch_data/" + entry.rel] = digest;
    }
  }
  if (is_signed) listed["metadata"] = digest;
  return within(package_path, format_metadata(planned).size(), is_signed ? format_manifest(listed).size() : 0,
                is_signed, limits);
}

int cannot_write(const std::string& package_path, const char* name, int err) {
  fprintf(stderr, "patch_pack: %s/%s: cannot write %s\n", package_path.c_str(), name, errno_text(err).c_str());
  return -1;
}

// Writes the metadata beside patch_data (every package says which key it is for); for a signed package,
// the manifest over the metadata and every file, and its signature. Neither is written when one is over
// `limits` (a source that grew after it was checked).
int write_package_files(int package_fd, const std::string& package_path, const PackageMetadata& metadata,
                        const ManifestHashes& hashes, EVP_PKEY* key, const InstallerLimits& limits) {
  const std::string metadata_text = format_metadata(metadata);
  std::string manifest;
  if (key != nullptr) {
    ManifestHashes listed;
    listed["metadata"] = sha256_hex(metadata_text.data(), metadata_text.size());
    for (const auto& [rel, hash] : hashes) listed["patch_data/" + rel] = hash;
    manifest = format_manifest(listed);
  }
  if (!within(package_path, metadata_text.size(), manifest.size(), key != nullptr, limits)) return -1;
  int err = 0;
  if (!write_new_file(package_fd, "metadata", metadata_text, 0644, &err)) return cannot_write(package_path, "metadata", err);
  if (key == nullptr) return 0;
  std::string signature;
  std::string error;
  if (!sign_message(key, manifest, signature, &error)) {
    fprintf(stderr, "patch_pack: %s/manifest: %s\n", package_path.c_str(), error.c_str());
    return -1;
  }
  for (const auto& [name, content] : {std::pair<const char*, const std::string&>{"manifest", manifest},
                                      std::pair<const char*, const std::string&>{"manifest.sig", signature}}) {
    if (!write_new_file(package_fd, name, content, 0644, &err)) return cannot_write(package_path, name, err);
  }
  return 0;
}

}  // namespace

int pack_package(const std::string& source, const std::string& package, bool force, const std::string& sign_key,
                 const std::string& version, const std::string& oldest_installer) {
  const InstallerLimits& limits = limits_of_installer(oldest_installer);
  UniquePkey key;
  if (!sign_key.empty()) {
    std::string error;
    if (!load_signing_key(sign_key.c_str(), key, &error)) {
      fprintf(stderr, "patch_pack: signing key: %s\n", error.c_str());
      return -1;
    }
  }
  SourceTree tree;
  if (check_source_tree(source, tree, /*allow_links=*/!key) != 0) return -1;
  if (!within_limits(tree, package, version, key != nullptr, limits)) return -1;
  Destination dest;
  if (check_destination(package, tree.root_fd.get(), tree.root, force, dest) != 0) return -1;

  // From here on a signal cannot leave the temporary directory behind.
  BuildGuard guard;
  start_build_guard(guard);
  TempPackage temp;
  int result = create_temp_package(dest, temp);
  if (result == 0) {
    result = run_guarded_child(guard, [&] {
      ManifestHashes hashes;
      PackageMetadata metadata;
      metadata.key_id = process_key_id();
      metadata.version = version;
      if (write_package_tree(tree, temp.dir.get(), temp.path + "/patch_data", key ? &hashes : nullptr, metadata) != 0) {
        return -1;
      }
      return write_package_files(temp.dir.get(), temp.path, metadata, hashes, key.get(), limits);
    });
    if (result == 0 && !stop_signal_arrived(guard)) {
      result = place_package(temp, dest);  // removes the temporary directory itself on failure
    } else {
      discard_temp_package(temp, dest);
      result = -1;
    }
  }
  end_build_guard(guard);
  return result;
}
