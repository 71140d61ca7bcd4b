#!/usr/bin/env bats
# What a run says about itself: its exit status, its messages and what it leaves on disk when it is
# given something that is not a package, an option, or a package whose files fail; and the status line
# for machines (--status-fd, PATCH_APPLY_STATUS_FD).

load helpers

setup() {
  common_setup
}

teardown() {
  common_teardown
}

# A package whose entry leaves a canary, and one file that decrypts.
make_good_package() {
  mkdir -p "$1/patch_data"
  put_encrypted "$1/patch_data/data" 'decrypts fine'
  put_entry "$1" "#!/bin/sh
touch '$WORK/canary'"
}

@test "not a package, options and wrong usage: exit status, messages, and nothing run or removed" {
  local version key_id
  version=$(sed -n 's/^project(patch_apply VERSION \([0-9.]*\).*/\1/p' "$BATS_TEST_DIRNAME/../CMakeLists.txt")
  key_id=$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
  echo important >notes.txt
  mkdir -p somedir ./--help/patch_data ./-x/patch_data
  echo kept >somedir/file
  local before
  before=$(tree_checksum .)

  # case | arguments (| between words) | exit status | stdout | stderr (\n between lines, * = any)
  local case args expected_status expected_stdout expected_stderr
  while IFS='|' read -r case args expected_status expected_stdout expected_stderr; do
    local -a argv=()
    [ -z "$args" ] || IFS=',' read -r -a argv <<<"$args"
    [ "$args" != "<empty>" ] || argv=("")

    run --separate-stderr run_tool "${argv[@]}"

    expect_eq "exit status ($case)" "$expected_status" "$status"
    if [ "$expected_stdout" = "<help>" ]; then
      expect_match "stdout ($case)" "^usage: patch_apply " "$output"
      expect_match "stdout ($case)" "^  3 +not a package" "$output"
      expect_match "stdout ($case)" "patch_apply\\(1\\)" "$output"
    else
      expect_eq "stdout ($case)" "$(printf '%b' "$expected_stdout")" "$output"
    fi
    if [ "$expected_stderr" = "<usage>" ]; then
      expect_match "stderr ($case)" "^usage: patch_apply " "$stderr"
      expect_match "stderr ($case)" "^Try 'patch_apply --help'" "$stderr"
    else
      expect_eq "stderr ($case)" "$(printf '%b' "$expected_stderr")" "$stderr"
    fi
    expect_eq "what is on disk ($case)" "$before" "$(tree_checksum .)"
    [ ! -e canary ]
  done <<EOF_CASES
a file|notes.txt|3||Can't open notes.txt/patch_data\nnotes.txt is not a package; nothing was run or removed
a directory without patch_data|somedir|3||Can't open somedir/patch_data\nsomedir is not a package; nothing was run or removed
a path that is not there|no-such-dir|3||Can't open no-such-dir/patch_data\nno-such-dir is not a package; nothing was run or removed
an empty argument|<empty>|3||Can't open /patch_data\n'' is not a package; nothing was run or removed
--help|--help|0|<help>|
-h|-h|0|<help>|
--help after the path|somedir,--help|0|<help>|
--version|--version|0|patch_apply $version\nkey id: $key_id\nsignatures: not required (a package with a manifest is checked against it)|
an unknown option|-x|2||<usage>
an unknown long option|--bogus,somedir|2||<usage>
no package path|--|2||<usage>
--status-fd without a number|--status-fd,x,somedir|2||<usage>
--status-fd on a closed descriptor|--status-fd,9,somedir|2||<usage>
EOF_CASES
}

@test "a package applied twice: the second run finds no package" {
  make_good_package pkg
  run --separate-stderr run_tool pkg
  [ "$status" -eq 0 ]
  [ -e canary ]
  rm canary

  run --separate-stderr run_tool pkg
  [ "$status" -eq 3 ]
  expect_eq stderr "Can't open pkg/patch_data
pkg is not a package; nothing was run or removed" "$stderr"
  [ ! -e canary ]
}

@test "any file that fails keeps the entry from running; skipped entries do not" {
  # Skipped: a link leading outside, a named pipe. The entry runs.
  make_good_package pkg
  mkfifo pkg/patch_data/fifo
  ln -s ../../notes.txt pkg/patch_data/outside
  echo outside >notes.txt
  run --separate-stderr timeout 20 $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ]
  [ -e canary ]
  [ ! -e pkg ]
  rm canary

  # Two files fail (not the entry): the entry is not run, the package is still removed.
  make_good_package pkg
  printf 'another key\n' | encrypt "$OTHER_KEY_HEX" >pkg/patch_data/foreign
  head -c 33 /dev/urandom >pkg/patch_data/short
  run decrypt_check pkg/patch_data/foreign
  [ "$status" -ne 0 ]
  run --separate-stderr run_tool pkg
  [ "$status" -eq 1 ]
  expect_eq "named files" "Decrypt fail pkg/patch_data/foreign
Decrypt fail pkg/patch_data/short" "$(LC_ALL=C sort <<<"$output")"
  expect_eq "last stderr line" "$(not_run_line 2)" "${stderr_lines[${#stderr_lines[@]} - 1]}"
  [ ! -e canary ]
  [ ! -e pkg ]
}

@test "the status line tells each file, the entry, the removal and the exit status" {
  make_good_package pkg
  mkdir pkg/patch_data/sub
  put_encrypted pkg/patch_data/sub/conf 'more'
  ln -s sub/conf pkg/patch_data/conf_link
  ln -s ../../elsewhere pkg/patch_data/outside
  put_entry pkg "#!/bin/sh
exit 7"
  mkfifo pkg/patch_data/fifo

  run --separate-stderr timeout 20 $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 0 ]
  expect_eq stdout "Skipping pkg/patch_data/outside: link leads outside the package
Skipping pkg/patch_data/fifo: not a regular file" "$(grep -v '^$' <<<"$output" | LC_ALL=C sort -r)"
  # The file lines come in the walk's order; the rest in the order of the run, "done" last.
  expect_eq "file lines" "file pkg/patch_data/data ok
file pkg/patch_data/fifo skipped
file pkg/patch_data/outside skipped
file pkg/patch_data/patch ok
file pkg/patch_data/sub/conf ok" "$(grep '^file ' status.txt | LC_ALL=C sort)"
  expect_eq "after the files" "entry 7
removed ok
done 0" "$(grep -v '^file ' status.txt)"
  # conf_link reaches a file that is decrypted once: one line, under the name it was reached by first.
  [ "$(grep -c 'conf' status.txt)" -eq 1 ]

  # The same from the environment, for a run whose entry is not run; names are escaped.
  mkdir -p pkg2/patch_data
  put_entry pkg2 '#!/bin/sh'
  printf 'bad' >"pkg2/patch_data/new
line"
  PATCH_APPLY_STATUS_FD=4 run --separate-stderr run_tool pkg2 4>status2.txt
  [ "$status" -eq 1 ]
  expect_eq "file lines" "file pkg2/patch_data/new\\nline failed
file pkg2/patch_data/patch ok" "$(grep '^file ' status2.txt | LC_ALL=C sort)"
  expect_eq "after the files" "entry not-run
removed ok
done 1" "$(grep -v '^file ' status2.txt)"
}
