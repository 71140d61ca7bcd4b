// SPDX-License-Identifier: MIT
#pragma once

// The packer's sequence: check the source tree and the destination, build the package in a temporary
// directory beside the destination, move it into place.

#include <string>

#include "sign/package_manifest.h"

// Packs `source` into `package`/patch_data (see pack_tree.h), and writes `package`/metadata (the key id
// of this build, `version` when it is not empty, every directory's and file's mode and size:
// sign/metadata.h). With `sign_key` (the path of an Ed25519 private key in PEM form), also writes
// `package`/manifest over the metadata and every file, and `package`/manifest.sig, its signature
// (sign/package_manifest.h); a source with links is then refused. A package whose metadata or
// manifest would be larger than patch_apply `oldest_installer` reads (sign/package_manifest.h's
// installer_limits) is refused too, naming the limit. Nothing is created before every check has passed; on any failure, and on SIGINT, SIGTERM or SIGHUP, the temporary directory is removed
// (a signal then ends the process). Returns 0, or -1 after printing why on standard error.
int pack_package(const std::string& source, const std::string& package, bool force, const std::string& sign_key = "",
                 const std::string& version = "", const std::string& oldest_installer = installer_limits[0].since);
