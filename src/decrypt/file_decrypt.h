#pragma once

// Turns one encrypted file of a package into its plaintext, in place and atomically, relative to the
// directory that holds it.
//
// Format: the whole file is the AES-256-CBC ciphertext (PKCS#7 padding, no header) of the whole
// plaintext under the run's key and IV (process_key_material, set before the first call).
// crypto_init() must have run.

#include <string>

#include "crypto/stream_cipher.h"
#include "fs/file_id.h"
#include "fs/temp_file.h"

class WorkerPool;

// What became of one file. On any failure the file is byte for byte as it was and no temporary file is
// left.
struct FileResult {
  enum class Step {
    done,
    open,         // the file, or its temporary file beside it, could not be opened or created (err)
    examine,      // fstat failed
    not_regular,  // not a regular file (any more)
    read,         // reading failed (err)
    write,        // writing the plaintext failed (err), its close included
    memory,       // no buffers
    library,      // the crypto library refused: wrong length, bad padding, wrong key (library_errors)
    changed,      // what was read is not what the manifest lists
    commit,       // the plaintext could not be put in place (err)
  };
  Step step = Step::done;
  int err = 0;
  std::string library_errors;  // as ERR_print_errors_fp prints them
  FileId plaintext_id;         // done: the file now holding the plaintext
  bool ok() const { return step == Step::done; }
};

// Decrypts the file `name` of the open directory `dir_fd` (opened with O_NOFOLLOW: a link there is not
// followed; O_NONBLOCK: nor is a named pipe waited on) into `temp`, a new file in the same directory:
// on success it holds the whole plaintext, closed, with the file's permission bits (set-ID and sticky
// included) and, where the process may, its owner and group; `plaintext_id` is its identity. With
// `read_sha256`, the SHA-256 of what was read, hashed in the same read. With `segments`, a file from
// segmented_from bytes on is decrypted in segments on its workers (decrypt/segmented_decrypt.h).
FileResult decrypt_to_temp(int dir_fd, const std::string& name, TempFile& temp, std::string* read_sha256,
                           WorkerPool* segments);

// decrypt_to_temp, then the temporary file put in place of `name` (fs/temp_file.h). With
// `expected_sha256` (the file's hash from a checked manifest), a file whose ciphertext hashes otherwise
// is not put in place (`changed`).
FileResult decrypt_file_at(int dir_fd, const std::string& name, const std::string* expected_sha256 = nullptr,
                           WorkerPool* segments = nullptr);

// Puts a plaintext decrypted earlier (`temp`, closed) in place of `name`.
FileResult commit_plaintext(TempFile& temp, const std::string& name, const FileId& plaintext_id);
