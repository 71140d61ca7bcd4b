// SPDX-License-Identifier: MIT
#include "apply/apply_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/worker_pool.h"

namespace {

// Puts the program name in front, since parse_apply_args takes the words as main gets them:
// parse({"pkg"}) passes a count of 2. The vector is a copy, so the insertion leaves the caller's
// table alone. No null pointer follows the last word, so the count alone bounds the reading. A
// null `env` stands for an unset variable.
ApplyArgs parse(std::vector<const char*> words, const char* env = nullptr) {
  words.insert(words.begin(), "patch_apply");
  return parse_apply_args(static_cast<int>(words.size()), words.data(), env);
}

// One command line and what must come of it. `package` is compared as text, so a row that expects
// no package holds "" and not null; a `status_fd` of -1 expects none.
struct Case {
  std::vector<const char*> words;
  const char* env;  // PATCH_APPLY_STATUS_FD
  ApplyAction action;
  const char* package;
  int status_fd;
};

// Pairs of rows pin the order of words: --status-fd=12 before "pkg" gives 12, after it -1. With
// "5" in the environment, --status-fd 4 still gives 4.
TEST(ApplyArgs, ReadsThePackageTheStatusDescriptorAndTheActions) {
  const Case cases[] = {
      {{"pkg"}, nullptr, ApplyAction::apply, "pkg", -1},
      {{"pkg", "ignored", "more"}, nullptr, ApplyAction::apply, "pkg", -1},
      {{""}, nullptr, ApplyAction::apply, "", -1},
      // After "--" every word is an operand; "-" alone always is one.
      {{"--", "-x"}, nullptr, ApplyAction::apply, "-x", -1},
      {{"--", "--help"}, nullptr, ApplyAction::apply, "--help", -1},
      {{"-"}, nullptr, ApplyAction::apply, "-", -1},
      {{"--status-fd", "3", "pkg"}, nullptr, ApplyAction::apply, "pkg", 3},
      {{"--status-fd=12", "pkg"}, nullptr, ApplyAction::apply, "pkg", 12},
      // Options come before the package path; every word after it is ignored, as it always was.
      {{"pkg", "--status-fd=12"}, nullptr, ApplyAction::apply, "pkg", -1},
      {{"pkg", "-h", "--bogus"}, nullptr, ApplyAction::apply, "pkg", -1},
      {{"pkg", "--", "x"}, nullptr, ApplyAction::apply, "pkg", -1},
      {{"--check", "pkg"}, nullptr, ApplyAction::check, "pkg", -1},
      {{"pkg"}, "5", ApplyAction::apply, "pkg", 5},
      {{"--status-fd", "4", "pkg"}, "5", ApplyAction::apply, "pkg", 4},
      // --help and --version win over anything after them.
      {{"--help"}, nullptr, ApplyAction::help, "", -1},
      {{"-h", "pkg", "--bogus"}, nullptr, ApplyAction::help, "", -1},
      {{"--version", "--help"}, nullptr, ApplyAction::version, "", -1},
      // The environment never stops a run: an empty or malformed setting is ignored.
      {{"pkg"}, "", ApplyAction::apply, "pkg", -1},
      {{"pkg"}, "3x", ApplyAction::apply, "pkg", -1},
  };
  // The checks are EXPECT, not ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    const ApplyArgs args = parse(c.words, c.env);
    std::string words;
    // Quoted, so that an empty argument still shows in a failure, as ''.
    for (const char* w : c.words) words += std::string(" '") + w + "'";
    EXPECT_EQ(args.action, c.action) << words << ": " << args.error;
    EXPECT_EQ(args.package, c.package) << words;
    EXPECT_EQ(args.status_fd, c.status_fd) << words;
  }
}

// The messages are compared whole, so a change of wording in the parser has to be made here too.
// 99999999999 does not fit a 32-bit int and must be refused, not cut to some other descriptor. An
// environment descriptor is reported with a clash of options (5), but not after a bad --status-fd
// (-1).
TEST(ApplyArgs, WrongUsageSaysWhatIsWrong) {
  // status_fd: the descriptor that hears of the mistake, named before it.
  const struct {
    std::vector<const char*> words;
    const char* env;
    const char* error;
    int status_fd;
  } cases[] = {
      {{}, nullptr, "missing package directory", -1},
      {{"--"}, nullptr, "missing package directory", -1},
      {{"-x"}, nullptr, "unknown option '-x'", -1},
      {{"--force", "pkg"}, nullptr, "unknown option '--force'", -1},
      {{"--status-fd"}, nullptr, "--status-fd needs a descriptor number", -1},
      {{"--status-fd", "x", "pkg"}, nullptr, "--status-fd needs a descriptor number, not 'x'", -1},
      {{"--status-fd=-1", "pkg"}, nullptr, "--status-fd needs a descriptor number, not '-1'", -1},
      {{"--status-fd", "99999999999", "pkg"}, nullptr, "--status-fd needs a descriptor number, not '99999999999'", -1},
      // The option is strict, whatever the environment says.
      {{"--status-fd", "x", "pkg"}, "5", "--status-fd needs a descriptor number, not 'x'", -1},
      {{"--status-fd", "4", "--bogus", "pkg"}, nullptr, "unknown option '--bogus'", 4},
      {{"--status-fd", "4"}, nullptr, "missing package directory", 4},
      {{"--check", "--forget", "pkg"}, "5", "--forget and --check do not go together", 5},
  };
  for (const auto& c : cases) {
    const ApplyArgs args = parse(c.words, c.env);
    EXPECT_EQ(args.action, ApplyAction::usage_error) << c.error;
    EXPECT_EQ(args.error, c.error);
    EXPECT_EQ(args.status_fd, c.status_fd) << c.error;
  }
}

// The lists are compared whole, so order and number count: "more" after the path adds nothing, as
// it does not look like an option. A malformed environment value goes unmentioned when --status-fd
// is given.
TEST(ApplyArgs, WhatIsIgnoredIsNamed) {
  const struct {
    std::vector<const char*> words;
    const char* env;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"pkg", "-v", "more", "--help"}, nullptr,
       {"'-v' after the package path is ignored", "'--help' after the package path is ignored"}},
      {{"pkg"}, "3x", {"PATCH_APPLY_STATUS_FD='3x' is not a descriptor number; it is ignored"}},
      {{"--status-fd", "4", "pkg"}, "3x", {}},
      {{"pkg"}, "7", {}},
  };
  for (const auto& c : cases) {
    const ApplyArgs args = parse(c.words, c.env);
    EXPECT_EQ(args.action, ApplyAction::apply);
    EXPECT_EQ(args.warnings, c.warnings);
  }
  std::string warning;
  // A refused setting falls back to the machine's processor count, so only the lower bound can be
  // checked.
  EXPECT_GE(worker_count("0", &warning), 1);
  EXPECT_EQ(warning, "PATCH_APPLY_JOBS='0' is not a whole number from 1 on; it is ignored");
  // Emptied so that the last check proves that neither call below writes a warning, not even the
  // one whose 99 is cut to max_workers.
  warning.clear();
  EXPECT_EQ(worker_count("3", &warning), 3);
  EXPECT_EQ(worker_count("99", &warning), max_workers);
  EXPECT_EQ(warning, "");
}

}  // namespace

// `parse` is reachable here because an unnamed namespace's names are visible in the rest of its
// source file.
TEST(ApplyArgs, SyslogIsAskedForBeforeThePackagePathOnly) {
  EXPECT_FALSE(parse({"pkg"}).log_to_syslog);
  EXPECT_TRUE(parse({"--syslog", "pkg"}).log_to_syslog);
  EXPECT_TRUE(parse({"--forget", "--syslog", "pkg"}).log_to_syslog);
  EXPECT_EQ(parse({"--forget", "--syslog", "pkg"}).action, ApplyAction::forget);
  const ApplyArgs after = parse({"pkg", "--syslog"});
  EXPECT_FALSE(after.log_to_syslog);
  // Just the count is checked here; the wording is pinned in WhatIsIgnoredIsNamed.
  EXPECT_EQ(after.warnings.size(), 1U);
}
