// SPDX-License-Identifier: MIT
#include "apply/outcome_word.h"

#include <cerrno>
#include <cstddef>

namespace {

// `max_` comes last in an enum numbered from 0, so its value is the number of words: `installed`
// is 0, `signal` is 31, `max_` is 32.
constexpr std::size_t word_count = static_cast<std::size_t>(OutcomeWord::max_);

// The word stands beside its text so that the order of the table can be checked at compile time.
struct WordText {
  OutcomeWord word;
  const char* text;
};

// The one table of the words' texts, in the order of the enum. Constant data: outcome_word_text is
// async-signal-safe (the signal handler's done line takes its word from here).
constexpr WordText word_texts[] = {
    {OutcomeWord::installed, "installed"},
    {OutcomeWord::already_installed, "already-installed"},
    {OutcomeWord::entry, "entry"},
    {OutcomeWord::checked, "checked"},
    {OutcomeWord::forgotten, "forgotten"},
    {OutcomeWord::locked, "locked"},
    {OutcomeWord::owner, "owner"},
    {OutcomeWord::state, "state"},
    {OutcomeWord::changed, "changed"},
    {OutcomeWord::files, "files"},
    {OutcomeWord::entry_untrusted, "entry-untrusted"},
    {OutcomeWord::not_decrypted, "not-decrypted"},
    {OutcomeWord::usage, "usage"},
    {OutcomeWord::not_a_package, "not-a-package"},
    {OutcomeWord::unknown, "unknown"},
    {OutcomeWord::key, "key"},
    {OutcomeWord::version, "version"},
    {OutcomeWord::signature, "signature"},
    {OutcomeWord::manifest, "manifest"},
    {OutcomeWord::metadata, "metadata"},
    {OutcomeWord::earlier_format, "earlier-format"},
    {OutcomeWord::too_large, "too-large"},
    {OutcomeWord::space, "space"},
    {OutcomeWord::read_only, "read-only"},
    {OutcomeWord::io, "io"},
    {OutcomeWord::limit, "limit"},
    {OutcomeWord::files_open, "files-open"},
    {OutcomeWord::memory, "memory"},
    {OutcomeWord::system, "system"},
    {OutcomeWord::key_material, "key-material"},
    {OutcomeWord::ended, "ended"},
    {OutcomeWord::signal, "signal"},
};

// Each row's word must equal its index. With `locked` (5) and `owner` (6) swapped, row 5 holds 6
// and the check fails; with the last row left out, the loop passes but the count ends at 31, not
// 32.
constexpr bool in_enum_order() {
  std::size_t index = 0;
  for (const WordText& entry : word_texts) {
    if (static_cast<std::size_t>(entry.word) != index++) return false;
  }
  return index == word_count;
}
// This is what lets outcome_word_text index the table without a search: a word added without its
// row stops the build.
static_assert(in_enum_order(), "one text for every outcome word, in the order of the enum");

}  // namespace

const char* outcome_word_text(OutcomeWord word) {
  const auto index = static_cast<std::size_t>(word);
  // `max_` and values beyond it give "" instead of a read past the table; a negative value turns
  // into a huge index and ends there too.
  return index < word_count ? word_texts[index].text : "";
}

// Errnos with the same word share a case. Everything not listed, 0 included, becomes `system`, so
// the result is always a real word.
OutcomeWord fault_word(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return OutcomeWord::space;
    case EROFS:
      return OutcomeWord::read_only;
    case EIO:
      return OutcomeWord::io;
    case EFBIG:
    case EAGAIN:
      return OutcomeWord::limit;
    case EMFILE:
    case ENFILE:
      return OutcomeWord::files_open;
    case ENOMEM:
      return OutcomeWord::memory;
    default:
      return OutcomeWord::system;
  }
}
