#pragma once

// Crypto library set-up and tear-down around a run, shared by the installer and the packer.

#include <openssl/evp.h>

// Loads the library's error strings and algorithms and applies its default configuration file once
// (a missing file is ignored; errors from a broken one stay queued and come out with the first crypto
// failure). Fetches AES-256-CBC once for the whole run. Prints nothing.
void crypto_init();

// Releases the fetched cipher, the run's cipher contexts and the library's tables. Call once, after
// the last crypto operation.
void crypto_cleanup();

// AES-256-CBC as fetched by crypto_init (the library's built-in one before crypto_init).
const EVP_CIPHER* run_cipher();

// The run's cipher context for decrypting (encrypt = 0) or encrypting (encrypt = 1), PKCS#7 padding
// on, reset to the start of a new file under the run's key and IV (process_key_material). The key
// schedule is made once per run; the context belongs to the run and stays valid until the next call
// for the same direction or crypto_cleanup. On failure prints the library's queued errors to standard
// error and returns null.
EVP_CIPHER_CTX* file_cipher(int encrypt);

// Prints and clears the crypto library's queued errors on standard error.
void print_crypto_errors();
