// SPDX-License-Identifier: MIT
// Throughput of the decryption core per chunk size.
//
// The installer decrypts a file by reading a chunk, running it through the run's cipher context and
// writing the output (run_cipher_stream, cipher_chunk_size bytes a read). A larger chunk means fewer
// read()/write() calls per byte, a smaller one keeps both buffers in the CPU caches. The benchmarks below
// repeat that loop with chunks from 16 KiB to 4 MiB over a ciphertext file in the page cache:
//   DecryptFile/chunk:N    read + decrypt + write to a new file, like the installer (buffers per file)
//   CopyFile/chunk:N       read + write only: the same system calls without the cipher
//   DecryptMemory/chunk:N  decrypt from memory into a chunk buffer: the cipher without system calls
//   RunCipherStream        the installer's own run_cipher_stream, at its built-in chunk size
//
// CHUNK_BENCH_MIB sets the file size in MiB (default 64); the files live in a temporary directory under
// $TMPDIR (default /tmp), removed at the end. Google Benchmark's own options apply, e.g.
// --benchmark_min_time=0.05 for a quick run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher_ctx.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"
#include "crypto/stream_cipher.h"
#include "fs/full_io.h"
#include "fs/unique_fd.h"

namespace {

constexpr long long mib = 1024 * 1024;
constexpr long long smallest_chunk = 16 * 1024;
constexpr long long largest_chunk = 4 * mib;
constexpr int block_size = 16;

struct BenchFiles {
  std::string dir;  // temporary directory holding the three files
  std::string plain_path;
  std::string cipher_path;
  std::string out_path;
  long long plain_size = 0;
  long long cipher_size = 0;
  std::vector<unsigned char> cipher_bytes;  // the ciphertext again, for the variant without I/O
};

BenchFiles files;

ssize_t read_retrying(int fd, unsigned char* buffer, size_t length) {
  ssize_t got;
  do {
    got = read(fd, buffer, length);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Opens the input and a fresh, empty output file.
int open_pair(const std::string& in_path, const std::string& out_path, UniqueFd& in, UniqueFd& out) {
  in.reset(open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  out.reset(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return in && out ? 0 : -1;
}

// The installer's loop with `chunk`-byte reads: one file in, its plaintext out. The buffers are taken
// per file, as run_cipher_stream does. Returns the plaintext size, or -1.
long long decrypt_file_chunked(const std::string& in_path, const std::string& out_path, size_t chunk) {
  UniqueFd in;
  UniqueFd out;
  if (open_pair(in_path, out_path, in, out) != 0) return -1;
  EVP_CIPHER_CTX* ctx = file_cipher(0, nullptr);
  UniqueMalloc<unsigned char> in_buffer(static_cast<unsigned char*>(malloc(chunk)));
  UniqueMalloc<unsigned char> out_buffer(static_cast<unsigned char*>(malloc(chunk + block_size)));
  if (!ctx || !in_buffer || !out_buffer) return -1;

  long long total = 0;
  int produced = 0;
  for (;;) {
    const ssize_t got = read_retrying(in.get(), in_buffer.get(), chunk);
    if (got < 0) return -1;
    if (got == 0) break;
    if (EVP_CipherUpdate(ctx, out_buffer.get(), &produced, in_buffer.get(), static_cast<int>(got)) != 1 ||
        write_all(out.get(), out_buffer.get(), static_cast<size_t>(produced)) != 0) {
      return -1;
    }
    total += produced;
  }
  if (EVP_CipherFinal_ex(ctx, out_buffer.get(), &produced) != 1 ||
      write_all(out.get(), out_buffer.get(), static_cast<size_t>(produced)) != 0 || out.close_checked() != 0) {
    return -1;
  }
  return total + produced;
}

// The same system calls without the cipher. Returns the bytes copied, or -1.
long long copy_file_chunked(const std::string& in_path, const std::string& out_path, size_t chunk) {
  UniqueFd in;
  UniqueFd out;
  if (open_pair(in_path, out_path, in, out) != 0) return -1;
  UniqueMalloc<unsigned char> buffer(static_cast<unsigned char*>(malloc(chunk)));
  if (!buffer) return -1;
  long long total = 0;
  for (;;) {
    const ssize_t got = read_retrying(in.get(), buffer.get(), chunk);
    if (got < 0) return -1;
    if (got == 0) break;
    if (write_all(out.get(), buffer.get(), static_cast<size_t>(got)) != 0) return -1;
    total += got;
  }
  return out.close_checked() == 0 ? total : -1;
}

// The cipher alone: the in-memory ciphertext in `chunk`-byte steps into one reused output buffer.
long long decrypt_memory_chunked(size_t chunk, std::vector<unsigned char>& out_buffer) {
  EVP_CIPHER_CTX* ctx = file_cipher(0, nullptr);
  if (!ctx) return -1;
  const unsigned char* next = files.cipher_bytes.data();
  const unsigned char* end = next + files.cipher_bytes.size();
  long long total = 0;
  int produced = 0;
  while (next < end) {
    const size_t step = static_cast<size_t>(end - next) < chunk ? static_cast<size_t>(end - next) : chunk;
    if (EVP_CipherUpdate(ctx, out_buffer.data(), &produced, next, static_cast<int>(step)) != 1) return -1;
    benchmark::DoNotOptimize(out_buffer.data());
    total += produced;
    next += step;
  }
  if (EVP_CipherFinal_ex(ctx, out_buffer.data(), &produced) != 1) return -1;
  return total + produced;
}

void add_call_counter(benchmark::State& state, size_t chunk) {
  // read() and write() per file: one pair per chunk and the read that sees the end.
  const long long chunks = (files.cipher_size + static_cast<long long>(chunk) - 1) / static_cast<long long>(chunk);
  state.counters["rw_calls"] = static_cast<double>(2 * chunks + 1);
}

void BM_DecryptFile(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (decrypt_file_chunked(files.cipher_path, files.out_path, chunk) != files.plain_size) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * files.cipher_size);
  add_call_counter(state, chunk);
}

void BM_CopyFile(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (copy_file_chunked(files.cipher_path, files.out_path, chunk) != files.cipher_size) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * files.cipher_size);
  add_call_counter(state, chunk);
}

void BM_DecryptMemory(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> out_buffer(chunk + block_size);
  for (auto _ : state) {
    if (decrypt_memory_chunked(chunk, out_buffer) != files.plain_size) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * files.cipher_size);
}

void BM_RunCipherStream(benchmark::State& state) {
  for (auto _ : state) {
    UniqueFd in;
    UniqueFd out;
    EVP_CIPHER_CTX* ctx = file_cipher(0, nullptr);
    if (open_pair(files.cipher_path, files.out_path, in, out) != 0 || !ctx ||
        !run_cipher_stream(ctx, in.get(), out.get()).ok()) {
      state.SkipWithError("run_cipher_stream failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * files.cipher_size);
  state.SetLabel("chunk " + std::to_string(cipher_chunk_size));
  add_call_counter(state, cipher_chunk_size);
}

void chunk_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("chunk");
  for (long long chunk = smallest_chunk; chunk <= largest_chunk; chunk *= 2) bench->Arg(chunk);
}

BENCHMARK(BM_DecryptFile)->Apply(chunk_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile)->Apply(chunk_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptMemory)->Apply(chunk_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunCipherStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// Pseudo-random plaintext: the AES-256-CTR key stream of a fixed bench key over zeros.
int write_plaintext(const std::string& path, long long size) {
  static const unsigned char stream_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const unsigned char stream_iv[16] = {};
  UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!out || !ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, stream_key, stream_iv) != 1) {
    return -1;
  }
  std::vector<unsigned char> zeros(mib);
  std::vector<unsigned char> stream(mib);
  for (long long left = size; left > 0; left -= mib) {
    const int step = static_cast<int>(left < mib ? left : mib);
    int produced = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &produced, zeros.data(), step) != 1 ||
        write_all(out.get(), stream.data(), static_cast<size_t>(produced)) != 0) {
      return -1;
    }
  }
  return out.close_checked();
}

// Encrypts the plaintext with the run's key and IV, as a package file.
int write_ciphertext(const std::string& plain_path, const std::string& cipher_path) {
  UniqueFd in;
  UniqueFd out;
  EVP_CIPHER_CTX* ctx = file_cipher(1, nullptr);
  if (open_pair(plain_path, cipher_path, in, out) != 0 || !ctx ||
      !run_cipher_stream(ctx, in.get(), out.get()).ok()) {
    return -1;
  }
  return out.close_checked();
}

int read_whole_file(const std::string& path, std::vector<unsigned char>& bytes) {
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!in || fstat(in.get(), &status) != 0) return -1;
  bytes.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read_retrying(in.get(), bytes.data() + done, bytes.size() - done);
    if (got <= 0) return -1;
    done += static_cast<size_t>(got);
  }
  return 0;
}

void remove_files() {
  for (const std::string* path : {&files.plain_path, &files.cipher_path, &files.out_path}) unlink(path->c_str());
  rmdir(files.dir.c_str());
}

// Key material and crypto library as the installer sets them up, then the three files, and one
// decryption compared with the plaintext so that the timings are known to measure real work.
int set_up(long long size_mib) {
  if (load_process_key_material() != 0) {
    fputs("chunk_size_bench: cannot build the key material\n", stderr);
    return -1;
  }
  crypto_init();

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/patch-chunk-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("chunk_size_bench: mkdtemp");
    return -1;
  }
  files.dir = pattern;
  files.plain_path = files.dir + "/plain";
  files.cipher_path = files.dir + "/cipher";
  files.out_path = files.dir + "/out";
  files.plain_size = size_mib * mib;
  files.cipher_size = (files.plain_size / block_size + 1) * block_size;

  std::vector<unsigned char> plain;
  std::vector<unsigned char> decrypted;
  if (write_plaintext(files.plain_path, files.plain_size) != 0 ||
      write_ciphertext(files.plain_path, files.cipher_path) != 0 ||
      read_whole_file(files.cipher_path, files.cipher_bytes) != 0 ||
      static_cast<long long>(files.cipher_bytes.size()) != files.cipher_size ||
      decrypt_file_chunked(files.cipher_path, files.out_path, cipher_chunk_size) != files.plain_size ||
      read_whole_file(files.plain_path, plain) != 0 || read_whole_file(files.out_path, decrypted) != 0 ||
      plain != decrypted) {
    fprintf(stderr, "chunk_size_bench: setting up the files in %s failed\n", files.dir.c_str());
    remove_files();
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  long long size_mib = 64;
  if (const char* text = getenv("CHUNK_BENCH_MIB"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    size_mib = strtoll(text, &end, 10);
    if (*end != '\0' || size_mib < 1) {
      fprintf(stderr, "chunk_size_bench: CHUNK_BENCH_MIB must be a whole number of MiB, not '%s'\n", text);
      return 2;
    }
  }
  if (set_up(size_mib) != 0) return 1;
  benchmark::AddCustomContext("file_MiB", std::to_string(size_mib));
  benchmark::AddCustomContext("built_in_chunk", std::to_string(cipher_chunk_size));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_files();
  crypto_cleanup();
  return 0;
}
