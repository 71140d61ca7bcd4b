// SPDX-License-Identifier: MIT
// Fuzzes the manifest reader with arbitrary text. What it refuses it must say why; what it accepts must
// come back the same through the writer: format(parse(x)) parses to the same entries, and writing those
// again gives the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sign/manifest.h"

namespace {

ManifestHashes listed(const PathTable& table) {
  ManifestHashes hashes;
  for (size_t i = 0; i < table.size(); ++i) hashes[std::string(table.path(i))] = digest_hex(table[i].digest);
  return hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PathTable table;
  std::string error;
  if (!parse_manifest(text, table, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  const ManifestHashes hashes = listed(table);
  const std::string formatted = format_manifest(hashes);
  PathTable again;
  if (!parse_manifest(formatted, again, &error) || listed(again) != hashes) abort();
  if (format_manifest(listed(again)) != formatted) abort();
  return 0;
}
