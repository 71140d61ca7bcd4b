// SPDX-License-Identifier: MIT
#include "common/args.h"

#include <cstring>

namespace {

// The result points into `options` and is valid only as long as that vector is unchanged.
const OptionSpec* find_option(const std::vector<OptionSpec>& options, const std::string& name) {
  for (const OptionSpec& option : options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

std::vector<ArgWord> scan_args(int argc, const char* const* argv, const std::vector<OptionSpec>& options,
                               bool options_before_operands) {
  std::vector<ArgWord> words;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    ArgWord scanned;
    // An empty word is an operand too: its first character is the terminator, not '-', so word[1]
    // is not read.
    if (options_done || word[0] != '-' || word[1] == '\0') {
      scanned.kind = ArgWord::Kind::operand;
      scanned.text = word;
      words.push_back(std::move(scanned));
      if (options_before_operands) options_done = true;
      continue;
    }
    if (strcmp(word, "--") == 0) {
      options_done = true;
      continue;
    }
    // Only words that begin with "--" are split: "--status-fd=3" is looked up as "--status-fd",
    // but "-h=3" whole, so it matches no option named "-h".
    const char* equals = strncmp(word, "--", 2) == 0 ? strchr(word, '=') : nullptr;
    const std::string name = equals != nullptr ? std::string(word, equals) : std::string(word);
    const OptionSpec* option = find_option(options, name);
    // A value given to an option that takes none makes the whole word unknown, and the scan stops
    // there.
    if (option == nullptr || (equals != nullptr && !option->takes_value)) {
      scanned.kind = ArgWord::Kind::unknown;
      scanned.text = word;
      words.push_back(std::move(scanned));
      break;
    }
    scanned.id = option->id;
    scanned.text = name;
    if (option->takes_value && equals != nullptr) {
      // "--name=" counts as a value, the empty one, and not as missing.
      scanned.value = equals + 1;
    } else if (option->takes_value) {
      if (i + 1 >= argc) {
        scanned.kind = ArgWord::Kind::missing_value;
        words.push_back(std::move(scanned));
        break;
      }
      // The next word is taken whatever it looks like, "--" or another option's name included, and
      // the increment keeps it from being scanned again.
      scanned.value = argv[++i];
    }
    scanned.kind = ArgWord::Kind::option;
    words.push_back(std::move(scanned));
  }
  return words;
}
