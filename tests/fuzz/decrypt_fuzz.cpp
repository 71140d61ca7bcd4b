// SPDX-License-Identifier: MIT
// Fuzzes the in-place decryption with arbitrary file contents. Each input is written to a file and
// decrypted in place; the outcome must match a one-shot decryption of the same bytes: on success the
// file holds exactly the plaintext, on failure exactly the input, and never is a temporary file left.

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"
#include "decrypt/file_decrypt.h"
#include "fs/temp_file.h"

namespace {

// Runs one input at a time through a work directory that is made once and kept for the whole
// process. The expected result comes straight from OpenSSL, while decrypt_file stages its own
// result and put_in_place moves it over the input. The file is then read back and compared, and
// abort() reports a mismatch to the fuzzer. init_once must run first, because both decryptions
// need the key material.
std::string work_dir;
int work_fd = -1;

void init_once() {
  // A non-empty work_dir marks the set-up as done.
  if (!work_dir.empty()) return;
  if (load_process_key_material() != 0) abort();
  crypto_init();
  char pattern[] = "/tmp/decrypt_fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  work_dir = pattern;
  work_fd = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (work_fd < 0) abort();
}

bool one_shot_decrypt(const uint8_t* data, size_t size, std::vector<unsigned char>& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Decryption may write up to one 16-byte block beyond the input length before the padding is
  // taken off.
  plaintext.assign(size + 16, 0);
  int update = 0;
  int final = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, process_key_material.key,
                               process_key_material.iv) == 1 &&
            EVP_DecryptUpdate(ctx, plaintext.data(), &update, data, static_cast<int>(size)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plaintext.data() + update, &final) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Blocks decrypted before a failure are dropped. Bad padding or a length that is not whole
  // blocks, such as 17 bytes, shows only in the final step.
  plaintext.resize(ok ? static_cast<size_t>(update + final) : 0);
  return ok;
}

std::vector<unsigned char> read_back(const std::string& path) {
  std::vector<unsigned char> content;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) abort();
  unsigned char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) content.insert(content.end(), buffer, buffer + got);
  fclose(in);
  return content;
}

int count_entries(const std::string& dir_path) {
  DIR* dir = opendir(dir_path.c_str());
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  const std::string path = work_dir + "/input";
  FILE* out = fopen(path.c_str(), "wb");
  // The fclose result counts too, because buffered bytes may reach the file only then.
  if (out == nullptr || (size > 0 && fwrite(data, 1, size, out) != size) || fclose(out) != 0) abort();

  std::vector<unsigned char> expected;
  const bool valid = one_shot_decrypt(data, size, expected);
  StagingDir staging;
  if (!staging.open(work_fd, "staging", nullptr)) abort();
  DecryptOptions options;
  options.staging = &staging;
  const FileResult result = decrypt_file(work_fd, "input", options);
  // A failed decryption never gets as far as the move, so the input must still be in place.
  const bool decrypted = result.ok() && staging.put_in_place(result.staged_name, work_fd, "input", nullptr);
  // Closed before the entries are counted, as a staging directory left in work_dir would raise the
  // count.
  staging.close();
  const std::vector<unsigned char> content = read_back(path);

  if (valid) {
    if (!decrypted || content != expected) abort();
  } else {
    if (decrypted || content != std::vector<unsigned char>(data, data + size)) abort();
  }
  // The one entry allowed is the input file itself, which is unlinked only after this.
  if (count_entries(work_dir) != 1) abort();
  unlink(path.c_str());
  return 0;
}
