// SPDX-License-Identifier: MIT
#include "sign/public_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/messages.h"
#include "crypto/cipher_ctx.h"
#include "crypto/digest_text.h"

namespace {

// Closes the file on every return from read_pem. A unique_ptr does not call its deleter for null,
// so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

// Adds OpenSSL's latest queued error to `what`, or returns `what` alone when none is queued. The
// queue is emptied afterwards, so that an old error does not turn up in a later message.
std::string library_error(const char* what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(" (") + reason + ")";
  }
  ERR_clear_error();
  return text;
}

bool read_pem(const char* path, bool private_key, UniquePkey& key, std::string* err) {
  std::unique_ptr<FILE, FileClose> file(fopen(path, "re"));
  if (!file) {
    // Kept at once, since building the message may allocate and change errno.
    const int code = errno;
    *err = std::string("cannot read ") + path + " " + errno_text(code);
    return false;
  }
  // With neither a callback nor a passphrase, OpenSSL asks on the terminal for the passphrase of
  // an encrypted private key.
  key.reset(private_key ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                        : PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!key) {
    *err = library_error((std::string(path) + " holds no " + (private_key ? "private" : "public") +
                          " key in PEM form").c_str());
    return false;
  }
  // PEM can hold keys of other types, such as RSA, which load without error. Such a key is dropped
  // again, so the caller is not left holding it.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    *err = std::string(path) + " is not an Ed25519 key";
    key.reset();
    return false;
  }
  return true;
}

}  // namespace

// Taken over the raw key bytes, not the PEM text, so the same key has the same id however its file
// is laid out.
std::string public_key_id(const PublicKey& key) { return sha256_id(key.bytes, sizeof key.bytes); }

std::string public_key_ids(const std::vector<PublicKey>& keys, const char* separator) {
  std::string ids;
  for (const PublicKey& key : keys) ids += (ids.empty() ? "" : separator) + public_key_id(key);
  return ids;
}

bool load_public_key(const char* path, PublicKey& key, std::string* err) {
  UniquePkey pkey;
  if (!read_pem(path, false, pkey, err)) return false;
  // In: the room in key.bytes; out: the bytes written. A key of another length is refused.
  size_t length = sizeof key.bytes;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes, &length) != 1 || length != sizeof key.bytes) {
    *err = library_error((std::string("cannot read the key bytes of ") + path).c_str());
    return false;
  }
  return true;
}

bool load_signing_key(const char* path, UniquePkey& key, std::string* err) { return read_pem(path, true, key, err); }

bool sign_message(EVP_PKEY* key, const std::string& message, std::string& signature, std::string* err) {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  signature.assign(signature_length, '\0');
  size_t length = signature.size();
  // No digest is named, because Ed25519 hashes the message itself and takes it whole in a single
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature_length) {
    *err = library_error("cannot sign");
    return false;
  }
  return true;
}

// Any failure counts as not verified, whether a signature of the wrong length, an unusable key or
// a failed allocation.
bool signature_verifies(const PublicKey& key, const std::string& message, const std::string& signature) {
  if (signature.size() != signature_length) return false;
  UniquePkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes, sizeof key.bytes));
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  // Compared with 1 because OpenSSL may also return a negative value on error, which would pass as
  // true.
  const bool verified =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A signature that does not verify can leave errors queued, and library_error would otherwise
  // report them for a later, unrelated failure.
  ERR_clear_error();
  return verified;
}
