// SPDX-License-Identifier: MIT
// The least a durable decryption of one file in place can do, as the floor the installer's time on one
// large file is held against (bench/floor.sh): read the ciphertext, decrypt it (AES-256-CBC, PKCS#7),
// write the plaintext to a new file beside it, flush that file, rename it over the ciphertext, flush the
// directory. No hash, no record, no checks but the library's; one thread; 256 KiB a read.
//
//   decrypt_floor <key hex> <iv hex> <file>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::perror(what);
  return 1;
}

bool from_hex(const char* text, unsigned char* out, size_t length) {
  if (std::strlen(text) != 2 * length) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned value = 0;
    if (std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(fd, data, length);
    if (wrote < 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char key[32];
  unsigned char iv[16];
  if (argc != 4 || !from_hex(argv[1], key, sizeof key) || !from_hex(argv[2], iv, sizeof iv)) {
    std::fputs("usage: decrypt_floor <key hex> <iv hex> <file>\n", stderr);
    return 2;
  }
  const std::string path = argv[3];
  const std::string temp = path + ".floor";
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(path.c_str());
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail(temp.c_str());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1) return fail("cipher");
  constexpr size_t chunk = 256 * 1024;
  std::vector<unsigned char> read_buffer(chunk);
  std::vector<unsigned char> plain(chunk + 16);
  for (;;) {
    const ssize_t got = read(in, read_buffer.data(), chunk);
    if (got < 0) return fail("read");
    if (got == 0) break;
    int produced = 0;
    if (EVP_DecryptUpdate(ctx, plain.data(), &produced, read_buffer.data(), static_cast<int>(got)) != 1) {
      return fail("decrypt");
    }
    if (!write_all(out, plain.data(), static_cast<size_t>(produced))) return fail("write");
  }
  int produced = 0;
  if (EVP_DecryptFinal_ex(ctx, plain.data(), &produced) != 1) return fail("padding");
  if (!write_all(out, plain.data(), static_cast<size_t>(produced))) return fail("write");
  EVP_CIPHER_CTX_free(ctx);
  if (fsync(out) != 0 || close(out) != 0) return fail("flush");
  close(in);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync(dir_fd) != 0) return fail("flush the directory");
  close(dir_fd);
  return 0;
}
