#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The decryption run: every regular file below <pkg>/patch_data replaced by its plaintext, and what
# happens to files and links that cannot or must not be decrypted.
#
# Most packages here are reached through a link, pkg -> pkg.d: the installer then removes only the
# link, and the decrypted tree can be inspected in pkg.d afterwards. Every package carries a patch
# entry that does nothing, so that stdout and stderr hold the decryption's messages only.

load helpers
load listing_shim

setup() {
  common_setup
  mkdir plain
  printf '#!/bin/sh\nexit 0\n' >plain/patch
  chmod 0755 plain/patch
}

teardown() {
  common_teardown
}

# Encrypts plain/ into pkg.d/patch_data and links pkg to pkg.d.
make_package() {
  encrypt_tree plain pkg.d/patch_data
  ln -s pkg.d pkg
}

run_tool_bounded() {
  timeout 20 $PATCH_RUNNER "$PATCH_APPLY" "$@"
}

# expect_ciphertext_of <plain> <file>: <file> still holds the ciphertext of <plain> (a run that fails puts
# no plaintext in place).
expect_ciphertext_of() {
  openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$2" | cmp - "$1"
}

# Fails unless every file of plain/ is found, byte for byte, at the same place in pkg.d/patch_data.
expect_plaintext_tree() {
  local rel
  while IFS= read -r -d '' rel; do
    cmp "plain/$rel" "pkg.d/patch_data/$rel"
  done < <(cd plain && find . -type f -printf '%P\0')
}

@test "a nested tree with hidden files decrypts to exactly its plaintext" {
  mkdir -p plain/sub/.hidden_dir/deep plain/a/b/c plain/empty_dir
  printf 'top level\n' >plain/top.txt
  printf 'hidden at the root\n' >plain/.hidden
  head -c 5000 /dev/urandom >plain/sub/.hidden_dir/deep/blob.bin
  printf 'a name with spaces\n' >"plain/sub/with space.txt"
  printf 'deep\n' >plain/a/b/c/.e
  make_package

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
  # Nothing missing, nothing extra (no temporary files), modes as they were.
  expect_eq "tree" "$(tree_listing plain)" "$(tree_listing pkg.d/patch_data)"
  [ ! -L pkg ]
  [ ! -e pkg ]
}

@test "files of sizes around the block and chunk boundaries round-trip exactly" {
  local size
  local -a sizes=(0 1 15 16 17 131071 131072 131073 $((3 * 1024 * 1024 + 5)))
  for size in "${sizes[@]}"; do
    head -c "$size" /dev/urandom >"plain/size_$size"
  done
  make_package
  # An empty plaintext still has one block of padding.
  [ "$(stat -c %s pkg.d/patch_data/size_0)" -eq 16 ]

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  for size in "${sizes[@]}"; do
    [ "$(stat -c %s "pkg.d/patch_data/size_$size")" -eq "$size" ]
  done
  expect_plaintext_tree
  no_temp_files pkg.d
}

@test "permission bits, set-ID bits and ownership of a file are kept" {
  local mode
  local -a modes=(600 640 755 4755 2750 1644 700)
  for mode in "${modes[@]}"; do
    printf 'mode %s\n' "$mode" >"plain/m$mode"
    chmod "$mode" "plain/m$mode"
  done
  make_package
  local owned=false
  if [ "$(id -u)" -eq 0 ]; then
    owned=true
    # Another group with set-ID bits (changing the owner clears them, so it comes before the mode); a
    # package that another user owns is refused (apply.bats).
    chown "0:$NOBODY_ID" pkg.d/patch_data/m4755 pkg.d/patch_data/m2750
    chmod 4755 pkg.d/patch_data/m4755
    chmod 2750 pkg.d/patch_data/m2750
  fi
  for mode in "${modes[@]}"; do
    expect_eq "fixture mode of m$mode" "$mode" "$(stat -c %a "pkg.d/patch_data/m$mode")"
  done

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
  for mode in "${modes[@]}"; do
    expect_eq "mode of m$mode" "$mode" "$(stat -c %a "pkg.d/patch_data/m$mode")"
  done
  if $owned; then
    expect_eq owner "0:$NOBODY_ID" "$(stat -c %u:%g pkg.d/patch_data/m4755)"
    expect_eq owner "0:$NOBODY_ID" "$(stat -c %u:%g pkg.d/patch_data/m2750)"
    expect_eq owner "0:0" "$(stat -c %u:%g pkg.d/patch_data/m755)"
  fi
}

@test "a file whose length is not a whole number of blocks stays as it was" {
  printf 'decrypts fine\n' >plain/good
  local size
  for size in 17 33; do
    rm -rf pkg.d
    make_package
    head -c "$size" /dev/urandom >pkg.d/patch_data/bad
    cp pkg.d/patch_data/bad bad.orig

    run --separate-stderr run_tool pkg

    # The file is named; the entry is not run over a tree with a file still encrypted.
    [ "$status" -eq 1 ]
    expect_eq "stdout ($size bytes)" "Decrypt fail pkg/patch_data/bad" "$output"
    # One OpenSSL error line, then the refusal.
    [ "${#stderr_lines[@]}" -eq 2 ]
    expect_match "stderr ($size bytes)" "$OPENSSL_ERROR_LINE.*:wrong final block length:" "${stderr_lines[0]}"
    expect_eq "last stderr line" "$(not_run_line 1)" "${stderr_lines[1]}"
    cmp bad.orig pkg.d/patch_data/bad
    expect_ciphertext_of plain/good pkg.d/patch_data/good
    no_temp_files pkg.d
  done
}

@test "an empty file (a placeholder copied in unencrypted) gets the library's line, stays empty, and the install goes on" {
  printf 'decrypts fine\n' >plain/good
  printf '#!/bin/sh\ntouch "%s/entry_ran"\n' "$WORK" >plain/patch
  make_package
  mkdir -p pkg.d/patch_data/logs
  : >pkg.d/patch_data/logs/.keep

  for action in --check ""; do
    run --separate-stderr run_tool --status-fd 3 $action pkg 3>status.txt

    [ "$status" -eq 0 ] || { echo "${action:-install}: status $status: $output $stderr" >&2; return 1; }
    # Nothing of its own on standard output: the library's line alone on standard error, as always.
    [ "${#stderr_lines[@]}" -eq 1 ]
    expect_match "stderr (${action:-install})" "$OPENSSL_ERROR_LINE.*:wrong final block length:" "${stderr_lines[0]}"
    expect_match "status (${action:-install})" "^file pkg/patch_data/logs/.keep skipped empty$" "$(cat status.txt)"
  done
  expect_eq stdout "" "$output"
  [ -e entry_ran ]
  [ -f pkg.d/patch_data/logs/.keep ] && [ ! -s pkg.d/patch_data/logs/.keep ]
  expect_eq "decrypted" "decrypts fine" "$(cat pkg.d/patch_data/good)"
}

@test "a file encrypted with another key fails its padding check and stays as it was" {
  printf 'decrypts fine\n' >plain/good
  make_package
  printf 'sealed with a different key\n' | encrypt "$OTHER_KEY_HEX" >pkg.d/patch_data/foreign
  cp pkg.d/patch_data/foreign foreign.orig
  # The fixture must be one whose padding check fails under the package key (most, not all, do).
  run decrypt_check foreign.orig
  [ "$status" -ne 0 ]

  run --separate-stderr run_tool pkg

  [ "$status" -eq 1 ]
  expect_eq stdout "Decrypt fail pkg/patch_data/foreign" "$output"
  [ "${#stderr_lines[@]}" -eq 2 ]
  expect_match stderr "$OPENSSL_ERROR_LINE.*:bad decrypt:" "${stderr_lines[0]}"
  expect_eq "last stderr line" "$(not_run_line 1)" "${stderr_lines[1]}"
  cmp foreign.orig pkg.d/patch_data/foreign
  expect_ciphertext_of plain/good pkg.d/patch_data/good
  no_temp_files pkg.d
}

@test "a sparse file larger than its file system fails at once, before a byte is written" {
  printf 'decrypts fine\n' >plain/good
  make_package
  # A terabyte of nothing: a few bytes of package, more plaintext than any device holds. Reached by a
  # link too, it fails once, under the name the walk reaches first.
  truncate -s 1T pkg.d/patch_data/huge
  ln -s huge pkg.d/patch_data/huge_link

  run --separate-stderr run_tool_bounded pkg

  [ "$status" -eq 1 ]
  local name=${lines[1]#Decrypt fail }
  [ "$name" = pkg/patch_data/huge ] || [ "$name" = pkg/patch_data/huge_link ]
  expect_eq stdout "$(printf '%s\n' "$name is larger than the room left on its file system" \
    "Decrypt fail $name")" "$output"
  expect_eq stderr "$(not_run_line 1)" "$stderr"
  expect_eq "size" 1099511627776 "$(stat -c %s pkg.d/patch_data/huge)"
  expect_eq "blocks" 0 "$(stat -c %b pkg.d/patch_data/huge)"
  expect_ciphertext_of plain/good pkg.d/patch_data/good
  no_temp_files pkg.d
}

@test "a trailing slash on the package path is kept in the paths the run names" {
  mkdir -p pkg/patch_data
  mkfifo pkg/patch_data/fifo
  put_entry pkg 'printf "entry %s\n" "$0"'

  run --separate-stderr run_tool_bounded pkg/

  [ "$status" -eq 0 ]
  expect_eq stdout "Skipping pkg//patch_data/fifo: not a regular file
entry pkg//patch_data/patch" "$output"
  expect_eq stderr "" "$stderr"
  [ ! -e pkg ]
}

@test "an unreadable file is reported and kept when running unprivileged" {
  need_nobody
  printf 'readable\n' >plain/open.txt
  printf 'locked away\n' >plain/secret
  make_package
  cp pkg.d/patch_data/secret secret.orig
  chown -hR "$NOBODY_ID:$NOBODY_ID" pkg pkg.d
  chown "$NOBODY_ID:$NOBODY_ID" .
  chmod 000 pkg.d/patch_data/secret

  run --separate-stderr run_tool_as_nobody pkg

  [ "$status" -eq 1 ]
  expect_eq stdout "Open file fail pkg/patch_data/secret (13:Permission denied)" "$output"
  expect_eq stderr "$(not_run_line 1)" "$stderr"
  cmp secret.orig pkg.d/patch_data/secret
  expect_eq "mode of secret" "0" "$(stat -c %a pkg.d/patch_data/secret)"
  expect_ciphertext_of plain/open.txt pkg.d/patch_data/open.txt
  no_temp_files pkg.d
  [ ! -L pkg ]
}

@test "a file in a directory the unprivileged run cannot write is decrypted where it is, and says so" {
  need_nobody
  mkdir plain/ro
  printf 'cannot be replaced\n' >plain/ro/file
  head -c 200000 /dev/urandom >plain/ro/several_chunks
  make_package
  chown -hR "$NOBODY_ID:$NOBODY_ID" pkg pkg.d
  chown "$NOBODY_ID:$NOBODY_ID" .
  chmod 0555 pkg.d/patch_data/ro

  run --separate-stderr run_tool_as_nobody pkg
  chmod 0755 pkg.d/patch_data/ro

  [ "$status" -eq 0 ]
  expect_match stdout "^Decrypting pkg/patch_data/ro/file where it is: its directory may not be written by this user$" "$output"
  expect_match stdout "^Decrypting pkg/patch_data/ro/several_chunks where it is: its directory may not be written by this user$" "$output"
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
  # Nothing of the run is left beside the tree.
  expect_eq "package" "patch_data" "$(ls -A pkg.d)"
  no_temp_files pkg.d
}

@test "a file past the file-size limit stops the run and keeps the package, whatever the caller did with SIGXFSZ" {
  printf 'small enough\n' >plain/small
  head -c 65536 /dev/urandom >plain/big
  # The entry reports whether it started with SIGXFSZ (signal 25, bit 24 of SigIgn) ignored.
  printf '#!/bin/sh\ngrep "^SigIgn:" /proc/self/status >"%s/entry.sigign"\n' "$WORK" >plain/patch
  local disposition expected_bit
  for disposition in ignored default; do
    local trap_arg='""'
    expected_bit=1
    [ "$disposition" = ignored ] || { trap_arg=-; expected_bit=0; }
    rm -rf pkg.d entry.sigign
    make_package
    cp pkg.d/patch_data/big big.orig

    # 8 KiB file size limit: the write fails with EFBIG; no signal ends the run. The limit is the
    # caller's, not the package's fault: the package is kept as it was, for the same command.
    run --separate-stderr bash -c "trap $trap_arg XFSZ; ulimit -f 8; exec \$1 \"\$2\" pkg" _ "$PATCH_RUNNER" "$PATCH_APPLY"

    [ "$status" -eq 5 ]
    expect_eq "stdout ($disposition)" "fwrite fail (27:File too large)
Decrypt fail pkg/patch_data/big" "$output"
    expect_eq "stderr ($disposition)" "pkg/patch_data/big could not be written: (27:File too large); the package is kept: run the same command again to finish" "$stderr"
    cmp big.orig pkg.d/patch_data/big
    expect_ciphertext_of plain/small pkg.d/patch_data/small
    no_temp_files pkg.d
    [ -L pkg ]
    [ ! -e entry.sigign ]
    # Without the limit the same command finishes the install.
    run --separate-stderr run_tool pkg
    [ "$status" -eq 0 ]
    expect_plaintext_tree
    [ ! -e pkg ]

    # Without the large file the entry runs, with SIGXFSZ as the caller had it.
    rm -rf pkg.d
    make_package
    rm pkg.d/patch_data/big
    run --separate-stderr bash -c "trap $trap_arg XFSZ; ulimit -f 8; exec \$1 \"\$2\" pkg" _ "$PATCH_RUNNER" "$PATCH_APPLY"
    [ "$status" -eq 0 ]
    local ignored
    read -r _ ignored <entry.sigign
    expect_eq "entry's SIGXFSZ ($disposition)" "$expected_bit" "$(( (0x$ignored >> 24) & 1 ))"
  done
}

@test "links to files inside the tree stay links and their target is decrypted once" {
  mkdir plain/sub
  printf 'the target\n' >plain/target.txt
  make_package
  ln -s target.txt pkg.d/patch_data/a_link
  ln -s ../target.txt pkg.d/patch_data/sub/up_link
  ln -s "$WORK/pkg.d/patch_data/target.txt" pkg.d/patch_data/z_absolute

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  # A second decryption would have failed (an error line) or turned the plaintext into garbage.
  expect_plaintext_tree
  expect_eq a_link target.txt "$(readlink pkg.d/patch_data/a_link)"
  expect_eq up_link ../target.txt "$(readlink pkg.d/patch_data/sub/up_link)"
  expect_eq z_absolute "$WORK/pkg.d/patch_data/target.txt" "$(readlink pkg.d/patch_data/z_absolute)"
  no_temp_files pkg.d
}

@test "links leading outside the tree or nowhere are reported and not followed" {
  make_package
  mkdir outside
  put_encrypted outside/secret.bin 'outside the package'
  put_encrypted outside/nested/more.bin 'also outside'
  put_encrypted pkg.d/beside.bin 'in the package, not in its tree'
  ln -s ../../outside/secret.bin pkg.d/patch_data/out_file
  ln -s "$WORK/outside/secret.bin" pkg.d/patch_data/out_absolute
  ln -s ../../outside pkg.d/patch_data/out_dir
  ln -s ../beside.bin pkg.d/patch_data/beside
  ln -s does_not_exist pkg.d/patch_data/dangling
  local outside_sum beside_sum
  outside_sum=$(tree_checksum outside)
  beside_sum=$(sha256sum <pkg.d/beside.bin)

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  local name expected=""
  for name in out_file out_absolute out_dir beside; do
    expected+="Skipping pkg/patch_data/$name: link leads outside the package"$'\n'
  done
  expected+="Unable to stat file: pkg/patch_data/dangling"
  expect_eq "stdout (sorted)" "$(LC_ALL=C sort <<<"$expected")" "$(LC_ALL=C sort <<<"$output")"
  expect_eq stderr "" "$stderr"
  expect_eq "outside tree" "$outside_sum" "$(tree_checksum outside)"
  expect_eq "beside.bin" "$beside_sum" "$(sha256sum <pkg.d/beside.bin)"
  expect_plaintext_tree
}

@test "a link cycle ends and every file is decrypted once" {
  mkdir -p plain/sub/deeper
  printf 'a\n' >plain/a.txt
  printf 'b\n' >plain/sub/b.txt
  printf 'c\n' >plain/sub/deeper/c.txt
  make_package
  ln -s .. pkg.d/patch_data/sub/up
  ln -s ../.. pkg.d/patch_data/sub/deeper/root
  ln -s . pkg.d/patch_data/self
  ln -s "$WORK/pkg.d/patch_data/sub" pkg.d/patch_data/sub/deeper/back

  run --separate-stderr run_tool_bounded pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
  [ -L pkg.d/patch_data/sub/up ]
  [ -L pkg.d/patch_data/self ]
}

@test "a named pipe is skipped without being opened" {
  printf 'plain\n' >plain/file
  make_package
  mkfifo pkg.d/patch_data/fifo

  run --separate-stderr run_tool_bounded pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "Skipping pkg/patch_data/fifo: not a regular file" "$output"
  expect_eq stderr "" "$stderr"
  [ -p pkg.d/patch_data/fifo ]
  expect_plaintext_tree
}

@test "both names of a hard-linked file end up holding the plaintext" {
  mkdir plain/sub
  printf 'one file, two names\n' >plain/first
  make_package
  ln pkg.d/patch_data/first pkg.d/patch_data/sub/second

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  cmp plain/first pkg.d/patch_data/first
  cmp plain/first pkg.d/patch_data/sub/second
  no_temp_files pkg.d
}

@test "arguments after the package path are ignored" {
  make_package
  mkdir -p other/patch_data
  put_encrypted other/patch_data/file 'another package'
  local before
  before=$(tree_checksum other)

  run --separate-stderr run_tool pkg other

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
  expect_eq "the second package" "$before" "$(tree_checksum other)"
}

@test "a broken OPENSSL_CONF file does not stop the run" {
  printf 'decrypts fine\n' >plain/good
  make_package
  head -c 17 /dev/urandom >pkg.d/patch_data/bad
  cp pkg.d/patch_data/bad bad.orig
  printf '[[[ broken\n' >broken.cnf

  OPENSSL_CONF=$WORK/broken.cnf run --separate-stderr run_tool pkg

  [ "$status" -eq 1 ]
  expect_eq stdout "Decrypt fail pkg/patch_data/bad" "$output"
  expect_ciphertext_of plain/good pkg.d/patch_data/good
  cmp bad.orig pkg.d/patch_data/bad
  # The configuration's parse error stays queued and comes out ahead of the decryption failure.
  [ "${#stderr_lines[@]}" -eq 3 ]
  expect_match "first stderr line" "${OPENSSL_ERROR_LINE}configuration file routines:.*:missing close square bracket:" "${stderr_lines[0]}"
  expect_match "second stderr line" "$OPENSSL_ERROR_LINE.*:wrong final block length:" "${stderr_lines[1]}"
  expect_eq "last stderr line" "$(not_run_line 1)" "${stderr_lines[2]}"
}

@test "a broken OPENSSL_CONF file prints nothing when every file decrypts, a missing one nothing at all" {
  printf 'decrypts fine\n' >plain/good
  make_package
  printf '[[[ broken\n' >broken.cnf
  OPENSSL_CONF=$WORK/broken.cnf run --separate-stderr run_tool pkg
  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  cmp plain/good pkg.d/patch_data/good

  rm -rf pkg.d
  make_package
  head -c 17 /dev/urandom >pkg.d/patch_data/bad
  OPENSSL_CONF=$WORK/no-such.cnf run --separate-stderr run_tool pkg
  [ "$status" -eq 1 ]
  [ "${#stderr_lines[@]}" -eq 2 ]
  expect_match "first stderr line" "$OPENSSL_ERROR_LINE.*:wrong final block length:" "${stderr_lines[0]}"
}

@test "the binary holds neither the key nor the IV as text or as bytes" {
  local key iv
  key=$(tr 'A-F' 'a-f' <<<"$PATCH_KEY_HEX")
  iv=$(tr 'A-F' 'a-f' <<<"$PATCH_IV_HEX")

  strings -n 16 "$PATCH_APPLY" >strings.txt
  [ -s strings.txt ]
  # Half of each hex text is long enough to be telling.
  run grep -iF -e "${key:0:32}" -e "${key:32:32}" -e "${iv:0:16}" -e "${iv:16:16}" strings.txt
  expect_eq "key or IV text in the binary" "" "$output"
  [ "$status" -eq 1 ]

  # The raw bytes, as one hex line (a match at an odd digit offset would be a false alarm; too
  # unlikely to matter).
  od -An -v -tx1 "$PATCH_APPLY" | tr -d ' \n' >dump.hex
  run grep -c -F -e "$key" -e "$iv" dump.hex
  [ "$status" -eq 1 ]
}

# run_jobs <n> <args...>: the installer with n workers (1: one thread, no workers).
run_jobs() {
  local jobs=$1
  shift
  PATCH_APPLY_JOBS=$jobs $PATCH_RUNNER "$PATCH_APPLY" "$@"
}

@test "large files decrypt in segments on the workers exactly as on one thread, failures and messages alike" {
  local mib=$((1024 * 1024))
  head -c $((2 * mib - 1)) /dev/urandom >plain/just_segmented
  head -c $((2 * mib + 17)) /dev/urandom >plain/odd_tail
  head -c $((5 * mib + 3)) /dev/urandom >plain/several
  head -c $((3 * mib)) /dev/urandom >plain/bad_padding
  printf '#!/bin/sh\n' >plain/patch
  chmod 0755 plain/patch
  local jobs out=()
  for jobs in 1 3; do
    rm -rf pkg pkg.d
    make_package
    # The padding of one file spoiled: the last byte of the block before the padding block XORed with
    # 0x10 makes the padding block (16 x 0x10) decrypt with a last byte of 0, never valid padding. Only
    # the last segment's padding check can fail.
    flip_bits pkg.d/patch_data/bad_padding $((3 * mib - 1)) 16
    cp pkg.d/patch_data/bad_padding bad.orig

    run --separate-stderr run_jobs "$jobs" pkg

    [ "$status" -eq 1 ]
    # All or nothing: one file that fails keeps every other one encrypted.
    expect_ciphertext_of plain/just_segmented pkg.d/patch_data/just_segmented
    expect_ciphertext_of plain/odd_tail pkg.d/patch_data/odd_tail
    expect_ciphertext_of plain/several pkg.d/patch_data/several
    cmp bad.orig pkg.d/patch_data/bad_padding
    no_temp_files pkg.d
    # The crypto library's lines start with the id of the thread that wrote them.
    out+=("$output"$'\n'"$(sed -E 's/^[0-9A-F]+:error:/error:/' <<<"$stderr")")
  done
  expect_eq "messages with 3 workers" "${out[0]}" "${out[1]}"
  expect_match "stdout" "^Decrypt fail pkg/patch_data/bad_padding$" "${out[1]}"
  expect_match "stderr" "^error:.*:bad decrypt:" "${out[1]}"
}

@test "a large file past the file-size limit stops the run in segments as on one thread" {
  head -c $((3 * 1024 * 1024)) /dev/urandom >plain/big
  local jobs
  for jobs in 1 3; do
    rm -rf pkg pkg.d
    make_package
    cp pkg.d/patch_data/big big.orig
    run --separate-stderr bash -c "ulimit -f 1024; PATCH_APPLY_JOBS=$jobs exec \$1 \"\$2\" pkg" _ "$PATCH_RUNNER" "$PATCH_APPLY"

    [ "$status" -eq 5 ]
    expect_eq "stdout ($jobs)" "fwrite fail (27:File too large)
Decrypt fail pkg/patch_data/big" "$output"
    expect_eq "stderr ($jobs)" "pkg/patch_data/big could not be written: (27:File too large); the package is kept: run the same command again to finish" "$stderr"
    cmp big.orig pkg.d/patch_data/big
    no_temp_files pkg.d
  done
}

@test "PATCH_APPLY_JOBS: a number from 1 on; anything else is named and the run goes on" {
  local setting
  for setting in 0 many -1 ""; do
    rm -rf pkg pkg.d
    make_package
    run --separate-stderr run_jobs "$setting" pkg
    [ "$status" -eq 0 ]
    if [ -n "$setting" ]; then
      expect_eq "stderr ($setting)" "patch_apply: warning: PATCH_APPLY_JOBS='$setting' is not a whole number from 1 on; it is ignored" "$stderr"
    else
      expect_eq "stderr (empty)" "" "$stderr"
    fi
    expect_plaintext_tree
  done
  rm -rf pkg pkg.d
  make_package
  run --separate-stderr run_jobs 64 pkg
  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_plaintext_tree
}

@test "every name of a file ends as a name of the same plaintext" {
  mkdir -p plain/sub
  printf 'shared\n' >plain/hl1
  make_package
  ln pkg.d/patch_data/hl1 pkg.d/patch_data/sub/hl2
  ln pkg.d/patch_data/hl1 pkg.d/patch_data/hl3

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  local name
  for name in hl1 sub/hl2 hl3; do
    expect_eq "$name" "shared" "$(cat "pkg.d/patch_data/$name")"
  done
  expect_eq "one file, three names" "3 3 3" "$(stat -c %h pkg.d/patch_data/hl1 pkg.d/patch_data/sub/hl2 pkg.d/patch_data/hl3 | xargs)"
  expect_eq "the same inode" 1 "$(stat -c %i pkg.d/patch_data/hl1 pkg.d/patch_data/sub/hl2 pkg.d/patch_data/hl3 | sort -u | wc -l)"
}

@test "a chain of links with long texts resolves in time: the cost grows with the texts, not their square" {
  mkdir -p pkg/patch_data/d
  put_entry pkg '#!/bin/sh'
  put_encrypted pkg/patch_data/d/file 'at the end'
  # 40 links (10 under a runner, qemu or valgrind), each a text of about 4 KB (d/../ again and again)
  # leading to the next: each entry's lookup follows the rest of the chain. Before the lookup went on
  # from where it was, this took minutes; bench/link_chain.sh measures it against the chain's length.
  local i text n=40
  [ -z "$PATCH_RUNNER" ] || n=10
  text=$(printf 'd/../%.0s' $(seq 1 800))
  ln -s "${text}d/file" "pkg/patch_data/l$n"
  for ((i = n - 1; i >= 1; i--)); do ln -s "${text}l$((i + 1))" "pkg/patch_data/l$i"; done

  run --separate-stderr timeout 120 $PATCH_RUNNER "$PATCH_APPLY" pkg

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_eq stdout "" "$output"
}

# expect_whole_files: every file of plain/ is at its place in pkg.d/patch_data as its whole ciphertext
# or its whole plaintext; `ciphertext` asks for the ciphertext of each one.
expect_whole_files() {
  local rel
  while IFS= read -r -d '' rel; do
    if ! cmp -s "plain/$rel" "pkg.d/patch_data/$rel" || [ "${1:-}" = ciphertext ]; then
      expect_ciphertext_of "plain/$rel" "pkg.d/patch_data/$rel" || { echo "$rel is neither" >&2; return 1; }
    fi
  done < <(cd plain && find . -type f -printf '%P\0')
}

@test "a listing that breaks off: a fault of the system keeps the package, anything else fails the tree" {
  [ -f "${LISTING_SHIM:-}" ] || skip "the listing shim is not built (LISTING_SHIM)"
  mkdir -p plain/sub/deeper
  printf 'top\n' >plain/top
  local f
  for f in a b c deeper/x; do printf 'in sub: %s\n' "$f" >"plain/sub/$f"; done
  printf '#!/bin/sh\ntouch "%s/canary"\n' "$WORK" >plain/patch
  # Each directory is listed by the owner rule's walk (as root), then by the count of the package's
  # files and the decryption (the plaintexts go in place by their directories, with no listing).
  local before
  before=$(listings_before_check)
  local -A walk=([count]=$((before + 1)) [decrypt]=$((before + 2)))

  # case | directory | walk | names before the break | errno | exit status
  local case dir which after err expected jobs
  while IFS='|' read -r case dir which after err expected; do
    for jobs in 1 3; do
      local what="$case, $jobs jobs"
      rm -rf pkg pkg.d canary
      make_package

      export PATCH_APPLY_JOBS=$jobs

      run --separate-stderr with_broken_listing "$dir" "${walk[$which]}" "$after" "$err" "$PATCH_APPLY" pkg

      [ -e listing.broke ] || { echo "the listing did not break off ($what)" >&2; return 1; }
      expect_eq "exit status ($what)" "$expected" "$status"
      expect_eq "stdout ($what)" "" "$output"
      [ ! -e pkg.d/.patch_apply.staging ]
      no_temp_files pkg.d
      case $expected in
        5)
          expect_eq "stderr ($what)" "pkg$dir could not be written: $(errno_words "$err"); the package is kept: run the same command again to finish" "$stderr"
          [ ! -e canary ]
          [ -L pkg ]
          # Nothing is in place yet.
          expect_whole_files ciphertext
          # Without the fault the same command finishes the install.
          run --separate-stderr run_tool pkg
          expect_eq "exit status of the run again ($what)" 0 "$status"
          expect_plaintext_tree
          [ -e canary ]
          [ ! -e pkg ]
          ;;
        1)
          expect_eq "stderr ($what)" "Can't open pkg$dir
pkg$dir: a directory that cannot be opened $(errno_words "$err")
1 directory of the package could not be opened; not running the patch entry" "$stderr"
          [ ! -e canary ]
          expect_whole_files ciphertext
          [ ! -e pkg ]
          ;;
        0)
          expect_eq "stderr ($what)" "" "$stderr"
          expect_plaintext_tree
          [ -e canary ]
          [ ! -e pkg ]
          ;;
      esac
    done
    unset PATCH_APPLY_JOBS
  done <<'EOF_CASES'
root, I/O error|/patch_data|decrypt|1|EIO|5
subdirectory, I/O error|/patch_data/sub|decrypt|2|EIO|5
subdirectory, no memory before any name|/patch_data/sub|decrypt|0|ENOMEM|5
subdirectory, no descriptors|/patch_data/sub|decrypt|1|EMFILE|5
subdirectory, no descriptors in the system|/patch_data/sub|decrypt|3|ENFILE|5
deepest, I/O error|/patch_data/sub/deeper|decrypt|0|EIO|5
count of the files, I/O error|/patch_data/sub|count|1|EIO|5
subdirectory, corrupted|/patch_data/sub|decrypt|2|EUCLEAN|1
subdirectory, stale before any name|/patch_data/sub|decrypt|0|ESTALE|1
root, corrupted|/patch_data|decrypt|1|EUCLEAN|1
count of the files, corrupted: the decryption lists it whole|/patch_data/sub|count|1|EUCLEAN|0
EOF_CASES
}
