// SPDX-License-Identifier: MIT
#pragma once

// The key id of a build: the first 8 bytes of SHA-256 over the 32 key bytes followed by the 16 IV bytes,
// in lower-case hex. It names the key material without showing it, so that a device's installer and a
// build host's packer can be matched: `--version` of both prints it, and the Debian packages carry it.

#include <string>

// The key id of process_key_material (which must be loaded). "" when the digest cannot be computed.
std::string process_key_id();
