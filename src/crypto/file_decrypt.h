#pragma once

// Turns one encrypted file of a package into its plaintext, in place and atomically.
//
// Format: the whole file is the AES-256-CBC ciphertext (PKCS#7 padding, no header) of the whole
// plaintext under the run's key and IV (process_key_material, set before the first call).
// crypto_init() must have run.

#include <sys/types.h>

#include <compare>

#include "crypto/crypto_setup.h"

// A file's identity on this system.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// Decrypts the file at `path` (a symbolic link is resolved: the link stays, its target is replaced).
// The plaintext is streamed into a new file created beside the target, which takes over the target's
// permission bits (set-ID and sticky included) and, where the process may, its owner and group, and is
// then renamed over it. Returns 0 and, when `plaintext_id` is given, the identity of the file now
// holding the plaintext. Returns -1 after printing the reason ("Unable to stat file: %s\n",
// "Open file fail %s (%d:%s)\n", "Skipping %s: not a regular file\n", "fread fail (%d:%s)\n",
// "fwrite fail (%d:%s)\n", "rename fail %s (%d:%s)\n" or "Insufficient memory" on standard output; the
// crypto library's errors on standard error); the file is then byte for byte as it was and no
// temporary file is left.
int decrypt_file_in_place(const char* path, FileId* plaintext_id = nullptr);
