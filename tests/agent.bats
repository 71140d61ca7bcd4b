#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The example update agent (examples/update-agent) with the real installer: a tarball archived as the
# README's "Moving a package to a device" says is unpacked at its version's path, checked and installed;
# refusals are reported and not tried again; a full file system is tried again, then kept, and finished
# once there is room; killed at random moments and started again, the agent ends with the package
# installed once. The manual page's example reader is the agent's.

load helpers

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  AGENT=$BATS_TEST_DIRNAME/../examples/update-agent
  # The agent runs the installer as the suite does (under qemu-arm or valgrind, or as it is).
  export PATCH_AGENT_RUNNER=$PATCH_RUNNER
  PACKAGES=$WORK/packages
  mkdir -p plain/sub
  printf 'settings\n' >plain/sub/conf
  printf 'a name with spaces and accents, and two blocks of text\n' >"plain/données été.bin"
  head -c 300000 /dev/urandom >plain/sub/large.bin
  # The entry copies the tree it runs over, counts its starts, and says once that it ran: safe to run
  # twice, as an entry must be.
  cat >plain/patch <<'EOF'
#!/bin/sh
echo started >>"$ENTRY_LOG.starts"
rm -rf "$ENTRY_LOG.tree" && cp -a "$(dirname "$0")" "$ENTRY_LOG.tree"
grep -qx ran "$ENTRY_LOG" 2>/dev/null || echo ran >>"$ENTRY_LOG"
exit "${ENTRY_EXIT:-0}"
EOF
  chmod 0755 plain/patch
  export ENTRY_LOG=$WORK/entry.log
}

teardown() {
  if [ -n "${WORK:-}" ] && mountpoint -q "$WORK/fs" 2>/dev/null; then umount "$WORK/fs"; fi
  common_teardown
}

# tarball <version> [change]: plain/ packed with that version (then given to <change> <package>), and
# archived as the build host does: pkg-<version>.tar.gz, holding pkg/.
tarball() {
  rm -rf build && mkdir build
  $PATCH_RUNNER "$PATCH_PACK" --package-version "$1" plain build/pkg >/dev/null
  [ -z "${2:-}" ] || "$2" build/pkg
  tar --numeric-owner --owner=0 --group=0 --mode=o-w -C build -czf "pkg-$1.tar.gz" pkg
}

# rekey <package>: every file encrypted again for another key, the metadata naming it, as the packer of
# another device family makes it.
rekey() {
  local file
  while IFS= read -r -d '' file; do
    openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$file" | encrypt "$OTHER_KEY_HEX" >"$file.new"
    chmod --reference="$file" "$file.new"
    mv "$file.new" "$file"
  done < <(find "$1/patch_data" -type f -print0)
  sed -i "s/^key .*/key $(key_id_of "$OTHER_KEY_HEX" "$PATCH_IV_HEX")/" "$1/metadata"
}

# corrupt <package>: the padding of one file no longer holds: a bit of the block before the last flips
# the same bit of the last plaintext byte, the padding length, which becomes larger than 16.
corrupt() {
  local file="$1/patch_data/données été.bin"
  flip_bits "$file" $(($(stat -c %s "$file") - 17)) 128
}

agent() {
  "$AGENT" --installer "$PATCH_APPLY" --packages "$PACKAGES" --backoff 0.05 "$@"
}

# report <stderr>: the agent's own lines, without its prefix and its percentages.
report() {
  grep '^update-agent: ' <<<"$1" | grep -v ': decrypted [0-9]*%$' | sed 's/^update-agent: [^ ]*: //'
}

# words: "yes" when this installer ends its status stream with a word after the exit status ("done 3
# not-a-package"), which the agent then reports; the tests expect a word only then.
words() {
  run_tool --status-fd 3 "$WORK/no-package" 3>"$WORK/words.txt" >/dev/null 2>&1 || true
  if [ "$(tail -n 1 "$WORK/words.txt" | wc -w)" -ge 3 ]; then echo yes; else echo no; fi
}

# word <word>: " (<word>)" where the installer gives words ($WORDS), else nothing.
word() {
  [ "$WORDS" != yes ] || printf ' (%s)' "$1"
}

# failed_files <stderr> <path (reason)> <word>: the agent reported the failed file given, if any; any other
# it reported is one that a refusal names on an installer with words, with the word of its done line.
failed_files() {
  local line found=
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if [ "$line" = "failed file $2" ]; then
      found=yes
    elif [ "$WORDS" != yes ] || [[ $line != *" ($3)" ]]; then
      echo "a failed file not expected: $line" >&2
      return 1
    fi
  done < <(report "$1" | grep '^failed file ')
  [ -z "$2" ] || [ -n "$found" ] || { echo "no report of the failed file $2 in: $1" >&2; return 1; }
}

@test "a package tarball is unpacked at its version's path, checked and installed once; run again, it was installed already" {
  tarball 1.0
  run --separate-stderr agent pkg-1.0.tar.gz 1.0
  expect_eq "exit status" 0 "$status"
  expect_eq stdout "$PACKAGES/1.0: every file decrypts; the patch entry would be run" "$output"
  expect_eq "stderr, but the percentages" "update-agent: 1.0: unpacking pkg-1.0.tar.gz
update-agent: 1.0: installing $PACKAGES/1.0
update-agent: 1.0: installed (patch entry: exit 0)" "$(grep -v ': decrypted [0-9]*%$' <<<"$stderr")"
  local percents
  percents=$(sed -n 's/^update-agent: 1\.0: decrypted \([0-9]*\)%$/\1/p' <<<"$stderr")
  expect_eq "the percentages, climbing" "$(sort -nu <<<"$percents")" "$percents"
  expect_eq "the last percentage" 100 "$(tail -n 1 <<<"$percents")"
  # The entry ran once, over the plaintext tree; nothing is left but the agent's lock.
  diff -r plain "$ENTRY_LOG.tree"
  expect_eq "entry starts" started "$(cat "$ENTRY_LOG.starts")"
  expect_eq "left in the packages directory" .update-agent.lock "$(ls -A "$PACKAGES")"
  expect_eq "the packages directory" "700 root" "$(stat -c '%a %U' "$PACKAGES")"

  run --separate-stderr agent pkg-1.0.tar.gz 1.0
  expect_eq "exit status, run again" 0 "$status"
  expect_eq "stdout, run again" "" "$output"
  expect_eq "stderr, run again" "update-agent: 1.0: installed already (install 1 of this device)" "$stderr"
  expect_eq "entry starts, run again" started "$(cat "$ENTRY_LOG.starts")"
  expect_eq "left, run again" .update-agent.lock "$(ls -A "$PACKAGES")"
}

@test "a package refused, one whose file fails and one whose entry fails are reported once, not tried again" {
  local key_id other_id
  WORDS=$(words)
  key_id=$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
  other_id=$(key_id_of "$OTHER_KEY_HEX" "$PATCH_IV_HEX")
  # case | change | version given | options | entry exit | exit status | word | report after the unpacking
  # (%w: the word) | failed file reported | a line of the installer (regex, - for none) | entry ran
  local case change given options entry_exit expected_status expected_word expected_report failed said ran
  while IFS='|' read -r case change given options entry_exit expected_status expected_word expected_report failed \
    said ran; do
    rm -rf "$PACKAGES" "$ENTRY_LOG" "$ENTRY_LOG.starts" "$ENTRY_LOG.tree"
    tarball 1.0 "$change"
    ENTRY_EXIT=$entry_exit run --separate-stderr agent $options pkg-1.0.tar.gz "$given"

    expect_eq "exit status ($case)" "$expected_status" "$status"
    expected_report=$(printf '%b' "$expected_report")
    expect_eq "report ($case)" "unpacking pkg-1.0.tar.gz
${expected_report//%w/$(word "$expected_word")}" "$(report "$stderr" | grep -v '^failed file ')"
    failed_files "$stderr" "$failed" "$expected_word"
    [ "$said" = - ] || expect_match "the installer's lines ($case)" "$said" "$output"$'\n'"$stderr"
    if [ "$ran" = yes ]; then diff -r plain "$ENTRY_LOG.tree"; else [ ! -e "$ENTRY_LOG.starts" ]; fi
    expect_eq "left in the packages directory ($case)" .update-agent.lock "$(ls -A "$PACKAGES")"
    expect_eq "runs again ($case)" 0 "$(grep -c 'trying again' <<<"$stderr")"
  done <<EOF_CASES
another key|rekey|1.0||0|4|key|check failed: exit status 4%w; the package was removed||^Package $PACKAGES/1.0 was made for key $other_id; this installer has key $key_id\$|no
older than --min-version||1.0|--min-version 2.0|0|4|version|check failed: exit status 4%w; the package was removed||^Refusing package $PACKAGES/1.0: version 1.0 is older than 2.0 \(--min-version\)\$|no
a corrupted file|corrupt|1.0||0|1|files|check failed: exit status 1%w; the package was removed|$PACKAGES/1.0/patch_data/données été.bin (padding)|^Decrypt fail $PACKAGES/1.0/patch_data/données été.bin\$|no
an entry that fails||1.0||7|6|entry|installing $PACKAGES/1.0\ninstall failed: exit status 6%w, patch entry: exit 7; the package was removed||^the patch entry failed: exit 7\$|yes
a tarball of another version||1.1||0|4||pkg-1.0.tar.gz holds version 1.0, not 1.1; nothing was installed||-|no
EOF_CASES
}

@test "a full file system: tried again, then given up with the package kept; once there is room, the same command finishes" {
  mkdir fs
  mount -t tmpfs -o size=4m,mode=0755 tmpfs fs 2>/dev/null || skip "cannot mount a small tmpfs here"
  PACKAGES=$WORK/fs/packages
  tarball 1.0
  # Filled up so that the package, once unpacked, takes the last block: the installer cannot write the
  # package's marker.
  mkdir -p "$PACKAGES/.measure" ref
  local empty left
  empty=$(stat -f -c %a fs)
  tar --no-same-owner -xzf pkg-1.0.tar.gz -C "$PACKAGES/.measure"
  left=$(stat -f -c %a fs)
  rm -rf "$PACKAGES/.measure"
  head -c $((left * $(stat -f -c %S fs))) /dev/zero >fs/filler
  expect_eq "free blocks before the agent" $((empty - left)) "$(stat -f -c %a fs)"
  tar --no-same-owner -xzf pkg-1.0.tar.gz -C ref && chmod -R o-w ref/pkg
  WORDS=$(words)

  run --separate-stderr agent --retries 2 pkg-1.0.tar.gz 1.0
  expect_eq "exit status" 5 "$status"
  local space kept
  space=$(word space)
  kept="$PACKAGES/1.0/.patch_apply.id could not be written: (28:No space left on device); the package is kept: run the same command again to finish"
  expect_eq stderr "update-agent: 1.0: unpacking pkg-1.0.tar.gz
update-agent: 1.0: installing $PACKAGES/1.0
$kept
update-agent: 1.0: install failed: exit status 5$space, a fault of the system; trying again in 0.05 s (attempt 2 of 3)
update-agent: 1.0: installing $PACKAGES/1.0
$kept
update-agent: 1.0: install failed: exit status 5$space, a fault of the system; trying again in 0.1 s (attempt 3 of 3)
update-agent: 1.0: installing $PACKAGES/1.0
$kept
update-agent: 1.0: install failed: exit status 5$space after 3 attempts; the package is kept at $PACKAGES/1.0: run the same command again to finish" \
    "$(grep -v '^update-agent: 1\.0: failed file ' <<<"$stderr")"
  failed_files "$stderr" "" space
  [ ! -e "$ENTRY_LOG.starts" ]
  expect_eq "the package kept, as it was unpacked" "$(tree_checksum ref/pkg)" "$(tree_checksum "$PACKAGES/1.0")"

  rm fs/filler
  run --separate-stderr agent --retries 2 pkg-1.0.tar.gz 1.0
  expect_eq "exit status, with room" 0 "$status"
  expect_eq "report, with room" "$PACKAGES/1.0 is there already: not unpacking it again
installing $PACKAGES/1.0
installed (patch entry: exit 0)" "$(report "$stderr")"
  diff -r plain "$ENTRY_LOG.tree"
  expect_eq "entry starts" started "$(cat "$ENTRY_LOG.starts")"
  expect_eq "left in the packages directory" .update-agent.lock "$(ls -A "$PACKAGES")"
}

@test "killed with its installer at random moments and started again, the agent ends with the package installed once" {
  command -v setsid >/dev/null || skip "no setsid"
  head -c 3000000 /dev/urandom >plain/sub/large.bin
  tarball 1.0
  # The agent on a packages and state directory of its own.
  local -a options=(--installer "$PATCH_APPLY" --backoff 0.05 pkg-1.0.tar.gz 1.0)
  # An undisturbed run, to spread the kills over its length.
  local started elapsed
  started=$(date +%s%N)
  ENTRY_LOG=$WORK/timed.log "$AGENT" --packages "$WORK/timed/packages" --state "$WORK/timed/state" "${options[@]}" \
    >/dev/null 2>&1 || { echo "the undisturbed run failed" >&2; return 1; }
  elapsed=$((($(date +%s%N) - started) / 1000000))

  local trials=4 trial dir delay pid waited
  [ -z "$PATCH_RUNNER" ] || trials=3
  for trial in $(seq 1 $trials); do
    dir=$WORK/kill$trial
    mkdir "$dir"
    delay=$((RANDOM % (elapsed + 1)))
    # In a session of its own, so that one signal reaches the agent and everything it started.
    ENTRY_LOG=$dir/entry.log setsid "$AGENT" --packages "$dir/packages" --state "$dir/state" "${options[@]}" \
      >"$dir/killed.out" 2>&1 &
    pid=$!
    for waited in $(seq 1 200); do
      [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" != "$pid" ] || break
      sleep 0.01
    done
    expect_eq "the agent's process group (trial $trial)" "$pid" "$(ps -o pgid= -p "$pid" | tr -d ' ')"
    sleep "$(awk -v ms="$delay" 'BEGIN { print ms / 1000 }')"
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" || true
    # Until every process of the session has ended (its locks with it), at most 5 s.
    for waited in $(seq 1 500); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.01
    done

    ENTRY_LOG=$dir/entry.log run --separate-stderr "$AGENT" --packages "$dir/packages" --state "$dir/state" "${options[@]}"
    local label="trial $trial, killed after $delay ms of $elapsed"
    expect_eq "exit status, started again ($label)" 0 "$status"
    expect_match "report, started again ($label)" \
      "^update-agent: 1\\.0: installed( \\(patch entry: exit 0\\)| already \\(install 1 of this device\\))\$" \
      "$(tail -n 1 <<<"$stderr")"
    expect_eq "entry ($label)" ran "$(cat "$dir/entry.log")"
    diff -r plain "$dir/entry.log.tree"
    expect_eq "left in the packages directory ($label)" .update-agent.lock "$(ls -A "$dir/packages")"
    # The installer knows of one install at the path, the first of this state directory, exit status 0.
    run_tool --state-dir "$dir/state" --status-fd 3 "$dir/packages/1.0" 3>"$dir/status.txt" >/dev/null 2>&1 || true
    expect_eq "the last install at the path ($label)" "last-installed 1.0 1 0" "$(grep '^last-installed ' "$dir/status.txt")"
    echo "# $label (the killed run's last line: $(tail -n 1 "$dir/killed.out")): entry starts $(wc -l <"$dir/entry.log.starts")" >&3
  done
}

@test "the manual page's example reader of the status stream is the agent's" {
  local agent_reader man_reader
  agent_reader=$(sed -n '/^CODES = /,/^# The end of the status stream reader\.$/p' "$AGENT" | sed '$d')
  man_reader=$(sed -n '/^CODES = /,/^r, w = os\.pipe()$/p' "$BATS_TEST_DIRNAME/../doc/patch_apply.1" | sed '$d' |
    sed -e 's/\\e/\\/g' -e 's/\\-/-/g')
  [ "$(wc -l <<<"$agent_reader")" -gt 20 ]
  expect_eq "the reader of patch_apply(1)" "$agent_reader" "$man_reader"
}
