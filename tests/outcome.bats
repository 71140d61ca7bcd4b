#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# What a run says about itself: its exit status, its messages and what it leaves on disk when it is
# given something that is not a package, an option, or a package whose files fail; and the status line
# for machines (--status-fd, PATCH_APPLY_STATUS_FD).

load helpers

setup() {
  common_setup
}

teardown() {
  # A case that mounted the package read-only may have stopped before undoing it.
  if [ -n "${WORK:-}" ] && mountpoint -q "$WORK/pkg" 2>/dev/null; then umount "$WORK/pkg"; fi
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
  local development=""
  [ -z "$(development_line)" ] || development="\\n$(development_line)"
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
a file|notes.txt|3||Can't open notes.txt/patch_data\nnotes.txt/patch_data: (20:Not a directory)\nnotes.txt is not a package; nothing was run or removed
a directory without patch_data|somedir|3||Can't open somedir/patch_data\nsomedir/patch_data: (2:No such file or directory)\nsomedir is not a package; nothing was run or removed
a path that is not there|no-such-dir|3||Can't open no-such-dir/patch_data\nno-such-dir/patch_data: (2:No such file or directory)\nno-such-dir is not a package; nothing was run or removed
an empty argument|<empty>|3||Can't open /patch_data\n/patch_data: (2:No such file or directory)\n'' is not a package; nothing was run or removed
--help|--help|0|<help>|
-h|-h|0|<help>|
--help after the path is ignored, as every word after it|somedir,--help,-v|3||patch_apply: warning: '--help' after the package path is ignored\npatch_apply: warning: '-v' after the package path is ignored\nCan't open somedir/patch_data\nsomedir/patch_data: (2:No such file or directory)\nsomedir is not a package; nothing was run or removed
--version|--version|0|patch_apply $version\nkey id: $key_id\nsignatures: not required (a signed package is checked against its manifest)$development|
an unknown option|-x|2||<usage>
an unknown long option|--bogus,somedir|2||<usage>
no package path|--|2||<usage>
--status-fd without a number|--status-fd,x,somedir|2||<usage>
--status-fd on a closed descriptor|--status-fd,9,somedir|2||<usage>
EOF_CASES
}

@test "a package applied twice: the second run finds no package, and names the install there" {
  make_good_package pkg
  run --separate-stderr run_tool pkg
  [ "$status" -eq 0 ]
  [ -e canary ]
  rm canary

  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt
  [ "$status" -eq 3 ]
  expect_eq stderr "Can't open pkg/patch_data
pkg/patch_data: (2:No such file or directory)
pkg is not a package; nothing was run or removed
The last install at $WORK/pkg was install 1 of this device, at $(date -u +%Y-%m-%d)T" "${stderr%%T[0-9][0-9]:*}T"
  expect_match stderr ": version \(none given\), exit status 0$" "$stderr"
  expect_eq "status stream" "last-installed - 1 0
removed none
done 3 not-a-package" "$(cat status.txt)"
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

@test "the status line tells the totals, each phase, each file with a reason, the entry's end, the removal" {
  make_good_package pkg
  mkdir pkg/patch_data/sub
  put_encrypted pkg/patch_data/sub/conf 'more'
  ln -s sub/conf pkg/patch_data/conf_link
  ln -s ../../elsewhere pkg/patch_data/outside
  put_entry pkg "#!/bin/sh
exit 7"
  mkfifo pkg/patch_data/fifo
  local bytes
  bytes=$(find pkg/patch_data -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

  run --separate-stderr timeout 20 $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 0 ]
  expect_eq stdout "Skipping pkg/patch_data/outside: link leads outside the package
Skipping pkg/patch_data/fifo: not a regular file" "$(grep -v '^$' <<<"$output" | LC_ALL=C sort -r)"
  # The file lines come in the walk's order; the rest in the order of the run, "done" last.
  expect_eq "file lines" "file pkg/patch_data/data ok
file pkg/patch_data/fifo skipped type
file pkg/patch_data/outside skipped outside
file pkg/patch_data/patch ok
file pkg/patch_data/sub/conf ok" "$(grep '^file ' status.txt | LC_ALL=C sort)"
  expect_eq "the rest" "phase check
start 3 $bytes unsigned $(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
phase decrypt
phase entry
phase flush
entry 7 exit 7
phase remove
removed ok
done 0 entry" "$(grep -v '^file \|^bytes ' status.txt)"
  # conf_link reaches a file that is decrypted once: one line, under the name it was reached by first.
  [ "$(grep -c 'conf' status.txt)" -eq 1 ]

  # The same from the environment, for a run whose entry is not run; names are escaped.
  mkdir -p pkg2/patch_data
  put_entry pkg2 '#!/bin/sh'
  printf 'bad' >"pkg2/patch_data/new
line"
  PATCH_APPLY_STATUS_FD=4 run --separate-stderr run_tool pkg2 4>status2.txt
  [ "$status" -eq 1 ]
  expect_eq "file lines" "file pkg2/patch_data/new\\nline failed length
file pkg2/patch_data/patch ok" "$(grep '^file ' status2.txt | LC_ALL=C sort)"
  expect_eq "after the files" "entry not-run
phase remove
removed ok
done 1 files" "$(grep -v '^file \|^phase check\|^phase decrypt\|^start \|^bytes ' status2.txt)"
}

@test "the entry's end on the status line, and with --entry-status in the exit status" {
  local script expected_end expected_exit expected_stderr
  while IFS='|' read -r script expected_end expected_exit expected_stderr; do
    for option in "" --entry-status; do
      rm -rf pkg
      make_good_package pkg
      put_entry pkg "#!/bin/sh
$script"
      run --separate-stderr run_tool $option --status-fd 3 pkg 3>status.txt
      expect_match "entry line ($script)" " $expected_end\$" "$(grep '^entry ' status.txt)"
      if [ -n "$option" ]; then
        expect_eq "exit status ($script, $option)" "$expected_exit" "$status"
        [ -z "$expected_stderr" ] || expect_match "stderr ($script)" "^$expected_stderr\$" "$stderr"
      else
        expect_eq "exit status ($script)" 0 "$status"
      fi
      [ ! -e pkg ]
    done
  done <<'EOF_CASES'
exit 0|exit 0|0|
exit 7|exit 7|6|the patch entry failed: exit 7
kill -9 $$|signal 9|6|the patch entry failed: signal 9
sh -c 'kill -15 $$'|signal 15|6|the patch entry failed: signal 15
EOF_CASES
}

@test "a name made to forge status lines is one escaped word, read back through a text-mode reader" {
  mkdir -p pkg/patch_data
  put_entry pkg '#!/bin/sh'
  # Carriage returns, a tab, spaces and words a reader looks for, in a file that fails.
  local name=$'x\rentry 0\rremoved ok\rdone 0\t \001'
  printf 'bad' >"pkg/patch_data/$name"
  local bytes
  bytes=$(find pkg/patch_data -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt
  [ "$status" -eq 1 ]
  # Python's text mode takes \r for the end of a line, as many readers do.
  run python3 -c 'import sys
for line in open(sys.argv[1], newline=None):
    print(line.rstrip("\n"))' status.txt
  expect_eq "first line" "phase check" "${lines[0]}"
  expect_eq "last line" "done 1 files" "${lines[${#lines[@]} - 1]}"
  expect_eq "lines as a text-mode reader sees them" "done 1 files
entry not-run
file pkg/patch_data/patch ok
file pkg/patch_data/x\\rentry\\x200\\rremoved\\x20ok\\rdone\\x200\\t\\x20\\x01 failed length
phase check
phase decrypt
phase remove
removed ok
start 2 $bytes unsigned $(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")" "$(grep -v '^bytes ' <<<"$output" | LC_ALL=C sort)"
}

@test "a status reader that went away costs the status lines, never the run, on every path" {
  local case
  for case in "not a package" "a package" "wrong usage"; do
    rm -rf pkg
    local -a argv=(pkg)
    case $case in
      "a package") make_good_package pkg ;;
      "wrong usage") argv=(--bogus pkg) ;;
    esac
    # The reader ends before the run writes a line: every write to the pipe fails with EPIPE.
    run --separate-stderr bash -c 'exec 3> >(true); sleep 0.2; exec "$@" --status-fd 3 "${@:$#}"' _ $PATCH_RUNNER "$PATCH_APPLY" "${argv[@]}"
    case $case in
      "not a package") expect_eq "exit status ($case)" 3 "$status" ;;
      "a package") expect_eq "exit status ($case)" 0 "$status"; [ -e canary ]; rm canary ;;
      "wrong usage") expect_eq "exit status ($case)" 2 "$status" ;;
    esac
  done
}

# The outcomes: each makes pkg (or not) for its case, and may set `prefix` (a command the run goes
# through) or say why the case cannot be made here (`cannot`).
outcome_good() { make_good_package pkg; }
outcome_entry_fails() {
  make_good_package pkg
  put_entry pkg '#!/bin/sh
exit 3'
}
outcome_file_fails() {
  make_good_package pkg
  head -c 33 /dev/urandom >pkg/patch_data/short
}
outcome_entry_not_regular() {
  make_good_package pkg
  rm pkg/patch_data/patch
  mkfifo pkg/patch_data/patch
}
outcome_nothing() { :; }
outcome_versioned() {
  make_good_package pkg
  printf 'patch_apply-metadata 2\nkey %s\nversion 1.0\n' "$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")" >pkg/metadata
}
outcome_other_key() {
  make_good_package pkg
  printf 'patch_apply-metadata 2\nkey %s\n' "$(key_id_of "$OTHER_KEY_HEX" "$PATCH_IV_HEX")" >pkg/metadata
}
outcome_locked() {
  make_good_package pkg
  mkdir -p -m 0700 "$PATCH_APPLY_STATE_DIR"
  prefix=(flock "$PATCH_APPLY_STATE_DIR/lock")
}
outcome_locked_nothing() {
  mkdir -p -m 0700 "$PATCH_APPLY_STATE_DIR"
  prefix=(flock "$PATCH_APPLY_STATE_DIR/lock")
}
outcome_earlier_record() {
  make_good_package pkg
  echo 'an earlier installer' >pkg/.patch_apply.progress
}
outcome_other_writable() {
  [ "$(id -u)" -eq 0 ] || { cannot="the owner rule holds for root only"; return; }
  make_good_package pkg
  chmod o+w pkg/patch_data/data
}
outcome_installed_before() {
  outcome_versioned
  run_tool pkg >/dev/null 2>&1
  rm -f canary
  [ ! -e pkg ]
}
outcome_interrupted() {
  [ -f "${CRASH_SHIM:-}" ] || { cannot="the crash shim is not built (CRASH_SHIM)"; return; }
  make_good_package pkg
  # Killed right before the entry's shell is asked to run it: the journal and the marker stay.
  local -a settings=(CRASH_SHIM_KIND=spawn CRASH_SHIM_AT=1 CRASH_SHIM_COUNT="$WORK/calls.count"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    env "${settings[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$CRASH_SHIM" "$PATCH_APPLY" pkg 2>/dev/null || true
  else
    env "${settings[@]}" env LD_PRELOAD="$CRASH_SHIM" $PATCH_RUNNER "$PATCH_APPLY" pkg 2>/dev/null || true
  fi
  [ -e pkg/.patch_apply.id ]
}
outcome_read_only() {
  make_good_package pkg
  if ! { mount --bind pkg pkg && mount -o remount,ro,bind pkg; } 2>/dev/null; then
    umount pkg 2>/dev/null
    cannot="cannot mount the package read-only here"
  fi
}

@test "every outcome has its word on the last status line, one removed line, and a path on one file line at most" {
  local case setup args expected_status expected_word expected_removed
  while IFS='|' read -r case setup args expected_status expected_word expected_removed; do
    rm -rf pkg canary status.txt "$PATCH_APPLY_STATE_DIR"
    local -a prefix=() argv=()
    local cannot=
    "outcome_$setup"
    if [ -n "$cannot" ]; then
      echo "# $case: not here, $cannot" >&3
      continue
    fi
    read -r -a argv <<<"$args"

    run --separate-stderr "${prefix[@]}" $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 "${argv[@]}" 3>status.txt

    mountpoint -q pkg 2>/dev/null && umount pkg
    expect_eq "exit status ($case; stderr: $stderr)" "$expected_status" "$status"
    expect_eq "last status line ($case)" "done $expected_status $expected_word" "$(tail -n 1 status.txt)"
    expect_eq "done lines ($case)" 1 "$(grep -c '^done ' status.txt)"
    if [ "$expected_removed" = - ]; then
      expect_eq "removed lines ($case)" "" "$(grep '^removed ' status.txt)"
    else
      expect_eq "removed lines ($case)" "removed $expected_removed" "$(grep '^removed ' status.txt)"
    fi
    # What the removed line says is what is on disk.
    case $expected_removed in
      ok) [ ! -e pkg ] || { echo "$case: pkg is still there" >&2; return 1; } ;;
      kept) [ -d pkg/patch_data ] || { echo "$case: pkg is gone" >&2; return 1; } ;;
    esac
    expect_eq "paths on two file lines ($case)" "" "$(grep '^file ' status.txt | cut -d' ' -f2 | LC_ALL=C sort | uniq -d)"
  done <<'EOF_CASES'
installed|good|pkg|0|installed|ok
the entry fails|entry_fails|pkg|0|entry|ok
the entry fails, --entry-status|entry_fails|--entry-status pkg|6|entry|ok
a file fails|file_fails|pkg|1|files|ok
the entry is not a regular file|entry_not_regular|pkg|1|not-decrypted|ok
not a package|nothing|pkg|3|not-a-package|none
wrong usage|good|--bogus pkg|2|usage|-
another key|other_key|pkg|4|key|ok
below --min-version|versioned|--min-version 1.1 pkg|4|version|ok
no version for --min-version|good|--min-version 1.1 pkg|4|version|ok
--check|good|--check pkg|0|checked|kept
--check, a file fails|file_fails|--check pkg|1|files|kept
another run holds the lock|locked|pkg|1|locked|kept
another run holds the lock, no package|locked_nothing|pkg|1|locked|none
a record of an earlier installer|earlier_record|pkg|1|state|kept
writable by another user|other_writable|pkg|1|owner|kept
installed before, --expect-version|installed_before|--expect-version 1.0 pkg|0|already-installed|none
installed before, another version expected|installed_before|--expect-version 1.1 pkg|3|not-a-package|none
--forget, nothing known|good|--forget pkg|3|unknown|kept
--forget an interrupted install|interrupted|--forget pkg|0|forgotten|kept
an interrupted install, resumed|interrupted|pkg|0|installed|ok
a state directory that cannot be made|good|--state-dir not_mounted/state pkg|5|system|kept
a read-only package|read_only|pkg|5|read-only|kept
EOF_CASES
}

@test "a status descriptor the entry shares is named in a warning, for an install only" {
  local fd action warned
  while IFS='|' read -r fd action warned; do
    rm -rf pkg canary
    make_good_package pkg
    local -a argv=(--status-fd "$fd" $action pkg)
    case $fd in
      0) run --separate-stderr run_tool "${argv[@]}" 0>status.txt ;;
      *) run --separate-stderr run_tool "${argv[@]}" ;;
    esac
    [ "$status" -eq 0 ] || { echo "$fd $action: status $status: $stderr" >&2; return 1; }
    local name=("standard input" "standard output" "standard error")
    local warning="patch_apply: warning: status descriptor $fd is also the patch entry's ${name[$fd]}: what the entry writes there comes between the status lines"
    if [ "$warned" = yes ]; then
      expect_eq "warning ($fd $action)" "$warning" "$(grep '^patch_apply: warning' <<<"$stderr")"
    else
      expect_eq "warning ($fd $action)" "" "$(grep '^patch_apply: warning' <<<"$stderr")"
    fi
    # The status lines are there all the same.
    case $fd in
      0) expect_match "status lines ($fd $action)" "^done 0 " "$(cat status.txt)" ;;
      1) expect_match "status lines ($fd $action)" "^done 0 " "$output" ;;
      2) expect_match "status lines ($fd $action)" "^done 0 " "$stderr" ;;
    esac
  done <<'EOF_CASES'
0||yes
1||yes
2||yes
1|--check|no
2|--check|no
EOF_CASES
}
