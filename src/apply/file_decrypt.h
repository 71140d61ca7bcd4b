#pragma once

// Turns one encrypted file of a package into its plaintext, in place and atomically, relative to the
// directory that holds it.
//
// Format: the whole file is the AES-256-CBC ciphertext (PKCS#7 padding, no header) of the whole
// plaintext under the run's key and IV (process_key_material, set before the first call).
// crypto_init() must have run.

#include <string>

#include "fs/file_id.h"
#include "fs/temp_file.h"

class Messages;
class WorkerPool;

// Decrypts the file `name` of the open directory `dir_fd` (opened with O_NOFOLLOW: a link there is not
// followed). The plaintext is streamed into a new file created in the same directory, which takes over
// the file's permission bits (set-ID and sticky included) and, where the process may, its owner and
// group, and is then renamed over it within that directory. Returns 0 and, when `plaintext_id` is
// given, the identity of the file now holding the plaintext. Returns -1 after printing the reason with
// `shown_path` into `messages` ("Open file fail %s (%d:%s)\n", "Unable to stat file: %s\n", "Skipping %s: not a
// regular file\n", "fread fail (%d:%s)\n", "fwrite fail (%d:%s)\n", "rename fail %s (%d:%s)\n" or
// "Insufficient memory" on standard output; the crypto library's errors on standard error), followed,
// where those lines do not name the file, by "Decrypt fail %s\n" on standard output; the file is then
// byte for byte as it was and no temporary file is left.
//
// With `expected_sha256` (the file's hash from a checked manifest), the ciphertext is hashed in the same
// read that decrypts it, and a file whose hash differs is not put in place: "%s changed after the
// manifest was checked\n" and "Decrypt fail %s\n" on standard output, -1.
//
// With `segments`, a file from segmented_from bytes on is decrypted in segments on its workers
// (apply/segmented_decrypt.h); the result, and every message, is the same.
int decrypt_file_at(int dir_fd, const std::string& name, const char* shown_path, Messages& messages,
                    FileId* plaintext_id = nullptr, const std::string* expected_sha256 = nullptr,
                    WorkerPool* segments = nullptr);

// All of decrypt_file_at but putting the plaintext in place: on 0, `temp` holds the whole plaintext
// (closed, owner and mode copied) under its temporary name, `plaintext_id` is its identity and, with
// `read_sha256`, the SHA-256 of what was read and decrypted. On -1 the reason is in `messages` and no
// temporary file is left. For a file decrypted while the manifest is checked (apply/manifest_check.h).
int decrypt_to_temp(int dir_fd, const std::string& name, const char* shown_path, Messages& messages, TempFile& temp,
                    FileId& plaintext_id, std::string* read_sha256, WorkerPool* segments);
