// SPDX-License-Identifier: MIT
#pragma once

// Crypto library set-up and tear-down around a run, shared by the installer and the packer.

#include <openssl/evp.h>

#include <cstddef>
#include <string>

// The cipher's block: every ciphertext is a non-zero multiple of it.
constexpr size_t cipher_block_size = 16;

// Loads the library's error strings and algorithms and applies its default configuration file once
// (a missing file is ignored; errors from a broken one are kept for take_configuration_errors). Fetches
// AES-256-CBC once for the whole run. Prints nothing. Call on the main thread, before any worker starts.
void crypto_init();

// Releases the fetched cipher, this thread's cipher contexts and the library's tables. Call once,
// after the last crypto operation, when no worker runs any more.
void crypto_cleanup();

// AES-256-CBC as fetched by crypto_init (the library's built-in one before crypto_init).
const EVP_CIPHER* run_cipher();

// This thread's cipher context for decrypting (encrypt = 0) or encrypting (encrypt = 1), PKCS#7
// padding on, reset to the start of a new file under the run's key and IV (process_key_material). The
// key schedule is made once per thread; the context stays valid until the next call for the same
// direction on the same thread, the thread's end or crypto_cleanup. On failure returns null with the
// library's queued errors in `library_errors`.
EVP_CIPHER_CTX* file_cipher(int encrypt, std::string* library_errors);

// The crypto library's queued errors of this thread, one line each as ERR_print_errors_fp prints them,
// and clears them.
std::string take_library_errors();

// The errors the library met reading its configuration file in crypto_init, the first time this is
// called ("" after that, and when there were none). A tool prints them ahead of the first library
// errors it prints.
std::string take_configuration_errors();

// The library's lines for a failure, as both tools print them on standard error: the errors of its
// configuration file ahead of `library_errors` the first time (take_configuration_errors).
std::string library_error_lines(const std::string& library_errors);
