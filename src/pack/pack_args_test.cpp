// SPDX-License-Identifier: MIT
#include "pack/pack_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds word lists to parse_pack_args and compares the outcome with tables, one for accepted
// command lines and one for refused ones. The helper puts the program's name in front, as in a
// real argv, so the tables list only what a user would type after it. PackArgs holds its texts as
// std::string, so the result outlives the helper's vector.
PackArgs parse(std::vector<const char*> words) {
  words.insert(words.begin(), "patch_pack");
  return parse_pack_args(static_cast<int>(words.size()), words.data());
}

// One command line and what it must give; source and package are "" where the action leaves them
// unset.
struct Case {
  std::vector<const char*> words;
  PackAction action;
  bool force;
  const char* source;
  const char* package;
};

// Flags are tried on both sides of the operands, since their position must not matter.
TEST(PackArgs, ReadsTheActionsAndOperands) {
  const Case cases[] = {
      {{"src", "pkg"}, PackAction::pack, false, "src", "pkg"},
      {{"--force", "src", "pkg"}, PackAction::pack, true, "src", "pkg"},
      {{"src", "pkg", "--force"}, PackAction::pack, true, "src", "pkg"},
      {{"--verify", "pkg"}, PackAction::verify, false, "", "pkg"},
      {{"pkg", "--verify"}, PackAction::verify, false, "", "pkg"},
      // After "--" everything is an operand, options too; "-" alone is always one.
      {{"--", "--force", "-pkg"}, PackAction::pack, false, "--force", "-pkg"},
      {{"-", "pkg"}, PackAction::pack, false, "-", "pkg"},
      {{"--verify", "--", "--help"}, PackAction::verify, false, "", "--help"},
      // --help and --version win over anything after them.
      {{"--help"}, PackAction::help, false, "", ""},
      {{"-h", "--bogus"}, PackAction::help, false, "", ""},
      {{"src", "pkg", "--version", "--help"}, PackAction::version, false, "", ""},
  };
  for (const Case& c : cases) {
    const PackArgs args = parse(c.words);
    std::string shown;
    for (const char* word : c.words) shown += std::string(word) + " ";
    // args.error is shown too, so a line that is refused by mistake says why.
    EXPECT_EQ(args.action, c.action) << shown << args.error;
    EXPECT_EQ(args.force, c.force) << shown;
    EXPECT_EQ(args.source, c.source) << shown;
    EXPECT_EQ(args.package, c.package) << shown;
  }
}

TEST(PackArgs, WrongUsageSaysWhatIsWrong) {
  // The texts are compared whole and have no "patch_pack: " in front, because main adds that when
  // printing.
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{}, "missing source and package directories"},
      {{"src"}, "missing package directory after 'src'"},
      {{"a", "b", "c"}, "unexpected operand 'c'"},
      {{"--verify"}, "--verify needs a package directory"},
      {{"--verify", "a", "b"}, "unexpected operand 'b'"},
      {{"--verify", "--force", "pkg"}, "--force cannot be used with --verify"},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
      {{"-f", "src", "pkg"}, "unknown option '-f'"},
      {{"--force=yes", "src", "pkg"}, "unknown option '--force=yes'"},
  };
  // The list with --bogus before --help expects the error: whichever of the two comes first
  // decides.
  for (const auto& [words, error] : cases) {
    const PackArgs args = parse(words);
    EXPECT_EQ(args.action, PackAction::usage_error) << error;
    EXPECT_EQ(args.error, error);
  }
}

}  // namespace
