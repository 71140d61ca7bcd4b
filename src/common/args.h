// SPDX-License-Identifier: MIT
#pragma once

// The command-line conventions both tools share, read in one place: options come before "--", after
// which every word is an operand; a word that does not begin with '-', and "-" alone, is an operand;
// an option that takes a value is written "--name value" or "--name=value". Each tool says what the
// words mean and words its own messages.

#include <string>
#include <vector>

struct OptionSpec {
  const char* name;  // as written: "--status-fd", "-h"
  int id;            // the tool's own number for it
  bool takes_value;
};

struct ArgWord {
  enum class Kind {
    option,         // `id` and, for one that takes a value, `value`
    operand,        // `text`
    unknown,        // `text`: a word that looks like an option and is none of them
    missing_value,  // `id`, `text` the option's name: it is the last word and takes a value
  };
  Kind kind = Kind::operand;
  int id = -1;
  std::string text;
  std::string value;
};

// The words of argv[1..argc-1] in order. Ends with the first unknown option or missing value, if any.
// With `options_before_operands`, the first operand ends the options too: every word after it is an
// operand, one that looks like an option included.
std::vector<ArgWord> scan_args(int argc, const char* const* argv, const std::vector<OptionSpec>& options,
                               bool options_before_operands = false);
