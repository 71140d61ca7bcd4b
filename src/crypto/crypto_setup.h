#pragma once

// Crypto library set-up and tear-down around a run, shared by the installer and the packer.

#include <openssl/evp.h>

class Messages;

// Loads the library's error strings and algorithms and applies its default configuration file once
// (a missing file is ignored; errors from a broken one are kept and come out with the first crypto
// failure, in whichever thread it happens, or with print_configuration_errors). Fetches AES-256-CBC
// once for the whole run. Prints nothing. Call on the main thread, before any worker starts.
void crypto_init();

// Releases the fetched cipher, this thread's cipher contexts and the library's tables. Call once,
// after the last crypto operation, when no worker runs any more.
void crypto_cleanup();

// AES-256-CBC as fetched by crypto_init (the library's built-in one before crypto_init).
const EVP_CIPHER* run_cipher();

// This thread's cipher context for decrypting (encrypt = 0) or encrypting (encrypt = 1), PKCS#7
// padding on, reset to the start of a new file under the run's key and IV (process_key_material). The
// key schedule is made once per thread; the context stays valid until the next call for the same
// direction on the same thread, the thread's end or crypto_cleanup. On failure puts the library's
// queued errors into `messages` and returns null.
EVP_CIPHER_CTX* file_cipher(int encrypt, Messages& messages);

// Puts the crypto library's queued errors of this thread into `messages` (standard error, one line
// each, as ERR_print_errors_fp prints them) and clears them; the configuration's errors kept by
// crypto_init come first, the first time such lines are printed (in printing order: common/messages.h).
void print_crypto_errors(Messages& messages);

// Puts the configuration's errors kept by crypto_init into `messages` now, if they have not come out.
void print_configuration_errors(Messages& messages);
