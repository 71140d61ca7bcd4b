// SPDX-License-Identifier: MIT
#pragma once

// What --version of a build with the source's own development key and IV says last.
constexpr char development_key_line[] =
    "development key: the source's own key and IV, known to anyone; for tests only, never for a device";
constexpr bool built_with_development_key = PATCH_DEVELOPMENT_KEY != 0;

// The key id of a build: the first 8 bytes of SHA-256 over the 32 key bytes followed by the 16 IV bytes,
// in lower-case hex. It names the key material without showing it, so that a device's installer and a
// build host's packer can be matched: `--version` of both prints it, and the Debian packages carry it.

#include <string>

// The key id of process_key_material (which must be loaded). "" when the digest cannot be computed.
std::string process_key_id();
