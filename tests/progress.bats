#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The status stream follows the work: the totals come before any byte is hashed or decrypted, progress
# lines tell each long step on a large file (hashing, staging, decrypting), a bytes line tells how far
# the whole package is and never goes back, and a long patch entry is heard of while it runs.

load helpers
load signing

setup() {
  common_setup
  KEY_ID=$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
}

teardown() {
  common_teardown
}

# make_large <pkg>: one file of 40 MiB and the entry, signed.
make_large() {
  mkdir -p "$1/patch_data/lib"
  head -c $((40 * 1024 * 1024)) /dev/urandom | encrypt >"$1/patch_data/lib/large"
  put_entry "$1" '#!/bin/sh'
  sign_package "$1"
}

# make_small <pkg>: 3,000 small files in two directories and the entry, not signed.
make_small() {
  mkdir -p "$1/patch_data/a" "$1/patch_data/b"
  printf 'a small file' | encrypt >one.enc
  python3 -c 'import shutil, sys
for i in range(3000):
    shutil.copyfile(sys.argv[1], "%s/%s/f%d" % (sys.argv[2], "ab"[i % 2], i))' one.enc "$1/patch_data"
  put_entry "$1" '#!/bin/sh'
}

# stream_problems <status file> <passes>: what breaks the stream's order or figures, one line each:
# phase check then start first, the bytes total the start bytes times the passes, bytes done never
# going back nor past the total and ending at it, progress within its file, no path on two file lines.
stream_problems() {
  awk -v passes="$2" '
    NR == 1 && $0 != "phase check" { print "line 1 is not phase check: " $0 }
    NR == 2 && $1 != "start" { print "line 2 is not start: " $0 }
    $1 == "start" { total = $3 * passes }
    $1 == "progress" && ($3 < 0 || $3 > $4) { print "progress beyond its file: " $0 }
    $1 == "bytes" {
      if ($3 != total) print "bytes total is not " total ": " $0
      if ($2 < done) print "bytes went back: " $0
      if ($2 > $3) print "bytes beyond the total: " $0
      done = $2; last = $0
    }
    $1 == "file" && seen[$2]++ { print "a path on two file lines: " $2 }
    END { if (last == "" || done != total) print "the last bytes line is not at the total " total ": " last }
  ' "$1"
}

@test "the totals come first, then progress and bytes lines as the work goes, on install and --check alike" {
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there (PATCH_APPLY_SIGNED)"
  make_large large
  make_small small
  local files_large files_small
  files_large=$(find large/patch_data -type f | wc -l)
  files_small=$(find small/patch_data -type f | wc -l)

  # case | package | tool | option | PATCH_APPLY_JOBS ("": as given) | passes | start's files, its word |
  # at least this many progress lines
  local case package tool option jobs passes start_words min_progress
  while IFS='|' read -r case package tool option jobs passes start_words min_progress; do
    rm -rf pkg status.txt "$PATCH_APPLY_STATE_DIR"
    cp -a "$package" pkg
    local -a run_env=()
    [ -z "$jobs" ] || run_env=("PATCH_APPLY_JOBS=$jobs")
    local expected_out=""
    [ "$option" != --check ] || expected_out="pkg: every file decrypts; the patch entry would be run"

    run --separate-stderr env "${run_env[@]}" timeout 600 $PATCH_RUNNER "${!tool}" $option --status-fd 3 pkg 3>status.txt

    expect_eq "exit status ($case; stderr: $stderr)" 0 "$status"
    expect_eq "stdout ($case)" "$expected_out" "$output"
    expect_eq "stderr ($case)" "" "$stderr"
    local bytes
    bytes=$(find "$package/patch_data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    expect_eq "start line ($case)" "start ${start_words/ / $bytes } $KEY_ID" "$(grep '^start ' status.txt)"
    expect_eq "what breaks the stream ($case)" "" "$(stream_problems status.txt "$passes")"
    local progress_lines bytes_lines
    progress_lines=$(grep -c '^progress ' status.txt || true)
    bytes_lines=$(grep -c '^bytes ' status.txt || true)
    [ "$progress_lines" -ge "$min_progress" ] ||
      { echo "$case: $progress_lines progress lines, fewer than $min_progress" >&2; return 1; }
    # Told by thresholds, not for each file: the small files' package has far fewer bytes lines than files.
    [ "$bytes_lines" -ge 2 ] && [ "$bytes_lines" -lt $((files_small / 2)) ] ||
      { echo "$case: $bytes_lines bytes lines" >&2; return 1; }
    if [ "$option" = --check ]; then [ -d pkg/patch_data ]; else [ ! -e pkg ]; fi
  done <<EOF_CASES
signed, one large file|large|PATCH_APPLY_SIGNED|||2|$files_large signed|50
signed, one large file, one thread|large|PATCH_APPLY_SIGNED||1|2|$files_large signed|50
signed, one large file, --check|large|PATCH_APPLY_SIGNED|--check||2|$files_large signed|50
signed, one large file, --check, one thread|large|PATCH_APPLY_SIGNED|--check|1|2|$files_large signed|50
unsigned, small files|small|PATCH_APPLY|||1|$files_small unsigned|0
unsigned, small files, --check|small|PATCH_APPLY|--check||1|$files_small unsigned|0
EOF_CASES
}

@test "a long patch entry is heard of every 10 seconds while it runs, and ends as before" {
  mkdir -p pkg/patch_data
  put_entry pkg '#!/bin/sh
sleep 21
exit 4'

  run --separate-stderr timeout 120 $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>status.txt

  expect_eq "exit status" 0 "$status"
  expect_eq "stdout" "" "$output"
  expect_eq "stderr" "" "$stderr"
  # Between the entry's phase and the flush: entry running lines, their seconds growing, then its end.
  local during
  during=$(sed -n '/^phase entry$/,/^phase flush$/p' status.txt | sed '1d;$d')
  expect_match "the entry's heartbeats" '^entry running [0-9]+$' "$during"
  [ "$(grep -c '^entry running ' <<<"$during")" -ge 2 ] || { echo "fewer than two heartbeats: $during" >&2; return 1; }
  expect_eq "heartbeats in order" "$(sort -n -k3 <<<"$during")" "$during"
  expect_eq "heartbeats outside the entry" "" "$(sed '/^phase entry$/,/^phase flush$/d' status.txt | grep '^entry running ')"
  expect_eq "the entry's end" "entry 4 exit 4" "$(grep '^entry ' status.txt | grep -v '^entry running ')"
  [ ! -e pkg ]
}
