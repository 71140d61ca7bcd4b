// SPDX-License-Identifier: MIT
#include "crypto/crypto_setup.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>
#include <string>

#include "crypto/key_material.h"

namespace {

EVP_CIPHER* fetched_cipher = nullptr;

// Each thread's decrypting and encrypting contexts, freed when the thread ends.
struct ThreadContexts {
  EVP_CIPHER_CTX* contexts[2] = {nullptr, nullptr};
  void release() {
    for (EVP_CIPHER_CTX*& ctx : contexts) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~ThreadContexts() { release(); }
};
thread_local ThreadContexts thread_contexts;

int append_line(const char* text, size_t length, void* out) {
  static_cast<std::string*>(out)->append(text, length);
  return 1;
}

std::mutex configuration_lock;
std::string configuration_errors;

}  // namespace

std::string take_library_errors() {
  std::string text;
  ERR_print_errors_cb(append_line, &text);
  return text;
}

std::string take_configuration_errors() {
  const std::lock_guard<std::mutex> hold(configuration_lock);
  std::string taken;
  taken.swap(configuration_errors);
  return taken;
}

std::string library_error_lines(const std::string& library_errors) {
  return take_configuration_errors() + library_errors;
}

void crypto_init() {
  // The library's own automatic configuration would drop the errors of a broken file; loading the
  // default file here instead (OPENSSL_CONF or the library's openssl.cnf, once, a missing file ignored)
  // keeps them, so they come out ahead of the first decryption failure.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  static bool configured = false;
  if (!configured) {
    configured = true;
    CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
    // Off the main thread's queue: the first failure may happen in a worker, whose queue is its own.
    const std::lock_guard<std::mutex> hold(configuration_lock);
    configuration_errors = take_library_errors();
  }
  // One fetch per run instead of an implicit fetch in every EVP_DecryptInit_ex.
  fetched_cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
}

void crypto_cleanup() {
  thread_contexts.release();
  EVP_CIPHER_free(fetched_cipher);
  fetched_cipher = nullptr;
  // OpenSSL 3 frees its tables and error strings itself at exit (OPENSSL_cleanup from atexit);
  // calling it here would make any later library call in this process fail.
}

const EVP_CIPHER* run_cipher() { return fetched_cipher != nullptr ? fetched_cipher : EVP_aes_256_cbc(); }

EVP_CIPHER_CTX* file_cipher(int encrypt, std::string* library_errors) {
  const auto failed = [library_errors]() -> EVP_CIPHER_CTX* {
    const std::string text = take_library_errors();
    if (library_errors != nullptr) *library_errors = text;
    return nullptr;
  };
  EVP_CIPHER_CTX*& ctx = thread_contexts.contexts[encrypt != 0 ? 1 : 0];
  if (ctx == nullptr) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return failed();
    if (EVP_CipherInit_ex(ctx, run_cipher(), nullptr, process_key_material.key, nullptr, encrypt) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
      return failed();
    }
    EVP_CIPHER_CTX_set_padding(ctx, 1);
  }
  // Only the IV and the chaining state start afresh; the key stays set up. Padding on again, should the
  // thread have decrypted a segment without it.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, process_key_material.iv, encrypt) != 1) return failed();
  EVP_CIPHER_CTX_set_padding(ctx, 1);
  return ctx;
}
