// SPDX-License-Identifier: MIT
#include "apply/outcome_word.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

TEST(OutcomeWord, EveryWordHasItsOwnTextOfOneStatusWord) {
  std::set<std::string> seen;
  // Going up to `max_` covers a new word without a change here.
  for (int i = 0; i < static_cast<int>(OutcomeWord::max_); ++i) {
    const std::string text = outcome_word_text(static_cast<OutcomeWord>(i));
    // Needs its own check, as the search for a forbidden character finds nothing in an empty text.
    EXPECT_FALSE(text.empty()) << "word " << i;
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << text;
    // insert reports false in `second` when an earlier word already had this text.
    EXPECT_TRUE(seen.insert(text).second) << text << " is the text of two words";
  }
  EXPECT_STREQ(outcome_word_text(OutcomeWord::max_), "");
}

// Goes through both fault_word and the text table; ENOENT, EACCES and 0 stand for errnos that take
// the default.
TEST(OutcomeWord, AFaultIsWordedByItsErrno) {
  const struct {
    int err;
    const char* word;
  } cases[] = {
      {ENOSPC, "space"},  {EDQUOT, "space"},     {EROFS, "read-only"},  {EIO, "io"},         {EFBIG, "limit"},
      {EAGAIN, "limit"},  {EMFILE, "files-open"}, {ENFILE, "files-open"}, {ENOMEM, "memory"}, {ENOENT, "system"},
      {EACCES, "system"}, {0, "system"},
  };
  for (const auto& c : cases) EXPECT_STREQ(outcome_word_text(fault_word(c.err)), c.word) << c.err;
}

}  // namespace
