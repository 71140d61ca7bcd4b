#include "pack/pack_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "fs/small_file.h"
#include "pack/build_guard.h"
#include "pack/destination.h"
#include "pack/pack_tree.h"
#include "pack/source_check.h"
#include "sign/manifest.h"
#include "sign/public_key.h"

namespace {

// Writes the manifest of the files just written, and its signature, beside patch_data.
int write_signed_manifest(int package_fd, const std::string& package_path, const ManifestHashes& hashes,
                          EVP_PKEY* key) {
  const std::string manifest = format_manifest(hashes);
  std::string signature;
  std::string error;
  if (!sign_message(key, manifest, signature, &error)) {
    fprintf(stderr, "patch_pack: %s/manifest: %s\n", package_path.c_str(), error.c_str());
    return -1;
  }
  for (const auto& [name, content] : {std::pair<const char*, const std::string&>{"manifest", manifest},
                                      std::pair<const char*, const std::string&>{"manifest.sig", signature}}) {
    int err = 0;
    if (!write_new_file(package_fd, name, content, 0644, &err)) {
      fprintf(stderr, "patch_pack: %s/%s: cannot write %s\n", package_path.c_str(), name, errno_text(err).c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace

int pack_package(const std::string& source, const std::string& package, bool force, const std::string& sign_key) {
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
      if (write_package_tree(tree, temp.dir.get(), temp.path + "/patch_data", key ? &hashes : nullptr) != 0) return -1;
      return key ? write_signed_manifest(temp.dir.get(), temp.path, hashes, key.get()) : 0;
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
