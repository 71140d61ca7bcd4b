// SPDX-License-Identifier: MIT
#include "pack/ciphertext_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/crypto_setup.h"
#include "fs/unique_fd.h"
#include "crypto/key_material.h"
#include "test_util/scoped_temp_dir.h"
#include "test_util/test_cipher.h"

namespace {

class PackCiphertextCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_up_test_crypto(); }

  // Writes `bytes` to a file and checks it.
  int check(const std::string& bytes, std::string& reason) {
    const std::string path = dir_.file("f");
    {
      UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      EXPECT_EQ(write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    UniqueFd in(open(path.c_str(), O_RDONLY));
    reason.clear();
    return check_ciphertext(in.get(), static_cast<long long>(bytes.size()), reason);
  }

  ScopedTempDir dir_;
};

TEST_F(PackCiphertextCheck, AcceptsWholeCiphertextsOfAnySize) {
  // Empty plaintext (one padding block), block edges, and more than one read chunk.
  for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{300 * 1024 + 5}}) {
    std::string reason;
    EXPECT_EQ(check(encrypt_for_test(std::string(size, 'p')), reason), 0) << size << ": " << reason;
  }
}

TEST_F(PackCiphertextCheck, GivesOneReasonPerBadFileAndLeavesNoLibraryErrorsQueued) {
  const std::string good = encrypt_for_test(std::string(200 * 1024, 'q'));
  const std::string body(200 * 1024, 'r');  // whole blocks, so that the last block below is the last one
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty: a ciphertext holds at least one block of 16 bytes"},
      {good.substr(0, 17), "length 17 is not a multiple of 16"},
      {good + "x", "length " + std::to_string(good.size() + 1) + " is not a multiple of 16"},
      // Last plaintext blocks that no padding allows: a zero count, a count above the block size, and
      // a count whose bytes disagree. This is what a wrong key looks like.
      {encrypt_for_test(body + std::string(15, 'a') + '\x00', false), "bad padding or wrong key"},
      {encrypt_for_test(body + std::string(15, 'a') + '\x11', false), "bad padding or wrong key"},
      {encrypt_for_test(body + std::string(13, 'a') + "\x05\x03\x03", false), "bad padding or wrong key"},
  };
  for (const auto& [bytes, expected] : cases) {
    std::string reason;
    EXPECT_EQ(check(bytes, reason), -1) << expected;
    EXPECT_EQ(reason, expected);
    EXPECT_EQ(ERR_peek_error(), 0UL) << expected;
  }
}

TEST_F(PackCiphertextCheck, AReadFailureIsNamedWithItsError) {
  // A directory opens for reading but cannot be read.
  UniqueFd dir_fd(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
  std::string reason;
  EXPECT_EQ(check_ciphertext(dir_fd.get(), 32, reason), -1);
  EXPECT_EQ(reason, "cannot read (21:Is a directory)");
}

}  // namespace
