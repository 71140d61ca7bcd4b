#include "apply/apply_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ApplyArgs parse(std::vector<const char*> words, const char* env = nullptr) {
  words.insert(words.begin(), "patch_apply");
  return parse_apply_args(static_cast<int>(words.size()), words.data(), env);
}

struct Case {
  std::vector<const char*> words;
  const char* env;  // PATCH_APPLY_STATUS_FD
  ApplyAction action;
  const char* package;
  int status_fd;
};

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
      {{"pkg", "--status-fd=12"}, nullptr, ApplyAction::apply, "pkg", 12},
      {{"pkg"}, "5", ApplyAction::apply, "pkg", 5},
      {{"--status-fd", "4", "pkg"}, "5", ApplyAction::apply, "pkg", 4},
      // --help and --version win over anything after them.
      {{"--help"}, nullptr, ApplyAction::help, "", -1},
      {{"pkg", "-h", "--bogus"}, nullptr, ApplyAction::help, "pkg", -1},
      {{"--version", "--help"}, nullptr, ApplyAction::version, "", -1},
  };
  for (const Case& c : cases) {
    const ApplyArgs args = parse(c.words, c.env);
    std::string words;
    for (const char* w : c.words) words += std::string(" '") + w + "'";
    EXPECT_EQ(args.action, c.action) << words << ": " << args.error;
    EXPECT_EQ(args.package, c.package) << words;
    EXPECT_EQ(args.status_fd, c.status_fd) << words;
  }
}

TEST(ApplyArgs, WrongUsageSaysWhatIsWrong) {
  const struct {
    std::vector<const char*> words;
    const char* env;
    const char* error;
  } cases[] = {
      {{}, nullptr, "missing package directory"},
      {{"--"}, nullptr, "missing package directory"},
      {{"-x"}, nullptr, "unknown option '-x'"},
      {{"pkg", "--force"}, nullptr, "unknown option '--force'"},
      {{"pkg", "--status-fd"}, nullptr, "--status-fd needs a descriptor number"},
      {{"--status-fd", "x", "pkg"}, nullptr, "--status-fd needs a descriptor number, not 'x'"},
      {{"--status-fd=-1", "pkg"}, nullptr, "--status-fd needs a descriptor number, not '-1'"},
      {{"--status-fd", "99999999999", "pkg"}, nullptr, "--status-fd needs a descriptor number, not '99999999999'"},
      {{"pkg"}, "", "PATCH_APPLY_STATUS_FD needs a descriptor number, not ''"},
      {{"pkg"}, "3x", "PATCH_APPLY_STATUS_FD needs a descriptor number, not '3x'"},
  };
  for (const auto& c : cases) {
    const ApplyArgs args = parse(c.words, c.env);
    EXPECT_EQ(args.action, ApplyAction::usage_error) << c.error;
    EXPECT_EQ(args.error, c.error);
  }
}

}  // namespace
