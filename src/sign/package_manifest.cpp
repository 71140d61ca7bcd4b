#include "sign/package_manifest.h"

#include <cerrno>

#include "fs/small_file.h"

namespace {

PackageManifest with_state(PackageManifest::State state, int err) {
  PackageManifest manifest;
  manifest.state = state;
  manifest.err = err;
  return manifest;
}

}  // namespace

PackageManifest read_package_manifest(int package_fd, const PublicKey* key) {
  using State = PackageManifest::State;
  std::string text;
  int err = 0;
  if (!read_small_file(package_fd, "manifest", manifest_size_limit, text, &err)) {
    if (err != ENOENT) return with_state(State::unreadable, err);
    return with_state(key != nullptr ? State::missing : State::absent, 0);
  }
  PackageManifest manifest;
  manifest.parsed = parse_manifest(text, manifest.hashes, &manifest.error);
  if (!manifest.parsed) manifest.hashes.clear();
  manifest.state = manifest.parsed ? State::read : State::malformed;
  if (key != nullptr) {
    std::string signature;
    if (!read_small_file(package_fd, "manifest.sig", signature_length + 1, signature, &err)) {
      manifest.state = err == ENOENT ? State::signature_missing : State::signature_unreadable;
      manifest.err = err;
    } else if (!signature_verifies(*key, text, signature)) {
      manifest.state = State::signature_bad;
    }
  }
  return manifest;
}
