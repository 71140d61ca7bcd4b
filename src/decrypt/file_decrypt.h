// SPDX-License-Identifier: MIT
#pragma once

// Decrypting one encrypted file of a package, relative to the directory that holds it: into a staged
// plaintext that waits in the staging directory (fs/temp_file.h) until the whole tree is ready, or into
// nowhere, to learn whether it decrypts and what its plaintext is.
//
// Format: the whole file is the AES-256-CBC ciphertext (PKCS#7 padding, no header) of the whole
// plaintext under the run's key and IV (process_key_material, set before the first call).
// crypto_init() must have run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "crypto/stream_cipher.h"
#include "fs/file_handle.h"
#include "fs/file_id.h"
#include "fs/unique_fd.h"
#include "sign/metadata.h"

class StagingDir;
class WorkerPool;

// What became of one file. On any failure the file is byte for byte as it was and nothing of it is
// left in the staging directory.
struct FileResult {
  enum class Step {
    done,
    open,         // the file could not be opened, or its staged file created (err)
    examine,      // fstat failed
    not_regular,  // not a regular file (any more)
    read,         // reading failed (err)
    write,        // writing the plaintext failed (err), its close included
    memory,       // no buffers
    library,      // the crypto library refused: wrong length, bad padding, wrong key (library_errors)
    changed,      // what was read is not what the manifest lists, or not what was read before
    neither,      // a file an interrupted run recorded is neither its ciphertext nor its plaintext
    moved,        // not found again where it was decrypted, as the file it was, to be put in place
    commit,       // the plaintext could not be put in place (err)
    record,       // the record of the install's progress could not be written (err)
    too_large,    // larger than the room on its file system, even where it is: not read
    outside_link, // it has a name outside the package (more links than the tree holds): not written
  };
  Step step = Step::done;
  int err = 0;
  std::string library_errors;  // as ERR_print_errors_fp prints them
  FileId cipher_id;            // the file as it was opened
  off_t size = 0;              // its size then
  FileId plaintext_id;         // the file holding the plaintext (staged, or in place)
  std::string staged_name;     // staged: its name in the staging directory
  std::string read_sha256;     // SHA-256 of what was read, when asked for
  std::string plain_sha256;    // SHA-256 of the plaintext, unless not asked for
  FileHandle plain_handle;     // staged without its hash: the staged file's handle (fs/file_handle.h)
  off_t plain_size = 0;        // staged: the plaintext's size
  bool ok() const { return step == Step::done; }
};

// How to decrypt a file.
struct DecryptOptions {
  StagingDir* staging = nullptr;          // where the plaintext goes; null: nowhere, only checked
  bool hash_read = false;                 // hash what is read too (against a manifest)
  bool hash_plain = true;                 // hash the plaintext; staged without, the staged file's
                                          // handle stands for it (Staging::persistent_handles)
  WorkerPool* segments = nullptr;         // the workers for a large file's segments
  const ReadProgress* progress = nullptr;
  const EntryMetadata* signed_entry = nullptr;  // what a signature gives the file: a file of another
                                                // size is not read (changed), none is read past it, and
                                                // the plaintext gets the signed mode
};

// Opens the file `name` of `dir_fd` (O_NOFOLLOW, O_NONBLOCK; `access`: O_RDONLY or O_RDWR) as a regular
// file, its stat in `st`: the result has its identity and size, or says why not (open, examine,
// not_regular).
FileResult open_regular(int dir_fd, const std::string& name, UniqueFd& in, struct stat& st, int access = O_RDONLY);

// Gives the plaintext file `fd` (`written`: its stat) the original's owner, group and mode. The owner
// goes first because changing it clears the set-ID bits; it is left alone where it already matches (one
// call less per file) or where the process may not set it. A mode that cannot be set falls back to 0755.
void copy_ownership_and_mode(int fd, const struct stat& written, const struct stat& original);

// Decrypts the file `name` of the open directory `dir_fd` (opened with O_NOFOLLOW: a link there is not
// followed; O_NONBLOCK: nor is a named pipe waited on). With a staging directory, into a new file there,
// closed, with the file's permission bits (set-ID and sticky included; the signed ones where there are)
// and, where the process may, its owner and group; without, into nowhere. Hashes the plaintext (or,
// staged without hash_plain, learns the staged file's handle), and with hash_read what was read, in the
// same read. With segments, a file from segmented_from bytes on is
// decrypted in segments on the workers (decrypt/segmented_decrypt.h).
FileResult decrypt_file(int dir_fd, const std::string& name, const DecryptOptions& options);

// The SHA-256 of the file `name` of `dir_fd` as it is (plain_sha256), for a file an interrupted run put
// its plaintext in; `progress` is told how far the reading is.
FileResult hash_file(int dir_fd, const std::string& name, const ReadProgress* progress = nullptr);

// The handle (plain_handle; none where the file system gives none) and size of the file `name` of
// `dir_fd` as it is, for a file an interrupted run recorded by its file: nothing of it is read.
FileResult identify_file(int dir_fd, const std::string& name);
