// SPDX-License-Identifier: MIT
// Fuzzes the manifest reader with arbitrary text. What it refuses it must say why; what it accepts must
// come back the same through the writer: format(parse(x)) parses to the same entries, and writing those
// again gives the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sign/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ManifestHashes hashes;
  std::string error;
  if (!parse_manifest(text, hashes, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  const std::string formatted = format_manifest(hashes);
  ManifestHashes again;
  if (!parse_manifest(formatted, again, &error) || again != hashes) abort();
  if (format_manifest(again) != formatted) abort();
  return 0;
}
