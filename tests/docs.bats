#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The options each tool reads (its option table in the source) are the options its --help, its manual
# page's synopsis and the README's synopsis name: none left out, none that the tool does not read.

load helpers

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  REPO=$BATS_TEST_DIRNAME/..
}

teardown() {
  common_teardown
}

# options_in: the distinct long and short options in standard input, one a line, sorted.
options_in() {
  grep -oE '(^|[^a-zA-Z0-9-])--?[a-z][a-z-]*' | sed -E 's/^[^-]*//' | LC_ALL=C sort -u
}

# table_options <source>: the options of a tool's option table ({"--name", id, takes_value}).
table_options() {
  grep -oE '\{"--?[a-z][a-z-]*"' "$REPO/$1" | tr -d '{"' | LC_ALL=C sort -u
}

# man_synopsis <page>: the SYNOPSIS section of a manual page as text.
man_synopsis() {
  sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$REPO/$1" | sed -e 's/\\-/-/g' -e '/^\.SH/d'
}

# readme_block <line>: the README's block that begins with <line>, up to its first empty line.
readme_block() {
  awk -v first="$1" 'index($0, first) == 1 { on = 1 } on && $0 == "" { exit } on' "$REPO/README.md"
}

@test "the options of the source, --help, the manual page and the README are the same, for both tools" {
  local tool table
  for tool in apply pack; do
    if [ "$tool" = apply ]; then
      table=$(table_options src/apply/apply_args.cpp)
      help=$($PATCH_RUNNER "$PATCH_APPLY" --help)
      synopsis=$(readme_block "    patch_apply [")
    else
      table=$(table_options src/pack/pack_args.cpp)
      help=$($PATCH_RUNNER "$PATCH_PACK" --help)
      synopsis=$(readme_block "    patch_pack <source-dir>")
    fi
    [ -n "$table" ] || { echo "no option table for $tool" >&2; return 1; }
    # --help names each (it may name other programs' options too, such as dpkg's).
    local option
    for option in $table; do
      grep -qE -- "(^|[^a-zA-Z0-9-])$option([^a-z-]|$)" <<<"$help" ||
        { echo "patch_$tool --help does not name $option" >&2; return 1; }
    done
    expect_eq "the synopsis of patch_$tool(1)" "$table" "$(man_synopsis "doc/patch_$tool.1" | options_in)"
    expect_eq "the README's synopsis of patch_$tool" "$table" "$(options_in <<<"$synopsis")"
  done
}

@test "the words after the exit status are the source's, in the README's table and the manual page's" {
  local source readme manual
  source=$(grep -oE '\{OutcomeWord::[a-z_]+, "[a-z-]+"\}' "$REPO/src/apply/outcome_word.cpp" | cut -d'"' -f2 |
    LC_ALL=C sort -u)
  [ -n "$source" ]
  # The README: the second column of the table headed "| exit status | word |".
  readme=$(awk '/^\| exit status \| word \|/ { on = 1; next } on && !/^\|/ { exit } on' "$REPO/README.md" |
    awk -F'|' '{ print $3 }' | grep -oE '`[a-z-]+`' | tr -d '`' | LC_ALL=C sort -u)
  # The manual page: the tags under EXIT STATUS that name a status and its words.
  manual=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$REPO/doc/patch_apply.1" | grep -E '^\.B [0-9]+ ' |
    sed -e 's/^\.B //' -e 's/\\-/-/g' -e 's/\\f[BR]//g' | sed 's/, /\n/g' | sed -E 's/^[0-9]+ //' | LC_ALL=C sort -u)
  expect_eq "the README's words" "$source" "$readme"
  expect_eq "the manual page's words" "$source" "$manual"
}
