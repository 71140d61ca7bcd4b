#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Signed packages, against stock tools as the independent side: packages whose metadata is written with
# find, whose manifest with sha256sum and whose signature with `openssl pkeyutl` install on a build with
# public keys built in (patch_apply_signed, a test build of the same sources with two keys); packages
# from `patch_pack --sign` verify with `openssl pkeyutl -verify` and `sha256sum -c`; and each way an
# attacker can change a package is refused before anything is decrypted.

load helpers
load listing_shim
load signing

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there (PATCH_APPLY_SIGNED)"
  mkdir -m 0700 sentinel
  put_encrypted sentinel/conf 'outside the package'
  SENTINEL_SUM=$(tree_checksum sentinel)
  KEY_ID=$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
}

teardown() {
  cd /
  if [ -n "${WORK:-}" ] && mountpoint -q "$WORK/small" 2>/dev/null; then umount "$WORK/small"; fi
  common_teardown
}

apply_signed() {
  $PATCH_RUNNER "$PATCH_APPLY_SIGNED" "$@"
}

pack() {
  $PATCH_RUNNER "$PATCH_PACK" "$@"
}

# public_key_id <pub.pem>: the first 8 bytes of SHA-256 over the raw public key, in hex.
public_key_id() {
  openssl pkey -pubin -in "$1" -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16
}

# make_signed_package: pkg.d, signed, with a patch entry that leaves a canary holding what it read of
# lib/data, reached through the link pkg (the run removes the link, and pkg.d stays to be looked at).
make_signed_package() {
  mkdir -p pkg.d/patch_data/lib/c pkg.d/patch_data/lib/d
  put_encrypted pkg.d/patch_data/conf 'configuration'
  put_encrypted pkg.d/patch_data/lib/data 'signed data'
  # Large enough to be decrypted while the check hashes them (a staged file).
  if [ ! -f big.enc ]; then
    head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >big.plain
    encrypt <big.plain >big.enc
    head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >big2.plain
    encrypt <big2.plain >big2.enc
  fi
  cp big.enc pkg.d/patch_data/lib/c/big
  cp big2.enc pkg.d/patch_data/lib/d/big
  put_entry pkg.d "#!/bin/sh
cat \"\$(dirname \"\$0\")/lib/data\" >'$WORK/canary'"
  sign_package pkg.d "${1:-}"
  ln -s pkg.d pkg
}

# nothing_decrypted: every file below pkg.d/patch_data is still a ciphertext openssl decrypts (a sparse
# file still holds no more than the one block it had).
nothing_decrypted() {
  local file
  while IFS= read -r -d '' file; do
    if [ "$(stat -c %s "$file")" -gt $((1 << 30)) ]; then
      [ "$(stat -c %b "$file")" -le 8 ] || { echo "$file was written" >&2; return 1; }
      continue
    fi
    decrypt_check "$file" || { echo "$file was decrypted" >&2; return 1; }
  done < <(find pkg.d/patch_data -type f -print0)
}

# installed: the package installed as signed.
installed() {
  expect_eq "the entry read" "signed data" "$(cat canary)"
  expect_eq "decrypted" "configuration" "$(cat pkg.d/patch_data/conf)"
  cmp big.plain pkg.d/patch_data/lib/c/big
  cmp big2.plain pkg.d/patch_data/lib/d/big
  no_temp_files pkg.d
}

@test "a package signed with find, sha256sum and openssl pkeyutl installs, by either key built in" {
  local key
  for key in "$TEST_SIGN_KEY" "$TEST_SIGN_KEY2"; do
    rm -rf pkg pkg.d canary
    make_signed_package
    sign_manifest pkg.d "$key"
    chmod 4750 pkg.d/patch_data/lib/data
    sign_package pkg.d
    sign_manifest pkg.d "$key"
    # Root taking the package over clears the set-ID bits; it is installed with its signed mode.
    chown "0:$NOBODY_ID" pkg.d/patch_data/lib/data
    expect_eq "mode before" 750 "$(stat -c %a pkg.d/patch_data/lib/data)"

    run --separate-stderr apply_signed pkg

    [ "$status" -eq 0 ]
    expect_eq stdout "" "$output"
    expect_eq stderr "" "$stderr"
    installed
    expect_eq "installed mode" 4750 "$(stat -c %a pkg.d/patch_data/lib/data)"
    [ ! -L pkg ]
  done
}

@test "the build that requires signatures says so, with every public key's id" {
  run --separate-stderr apply_signed --version
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq "last line" "signatures: required, public key ids $(public_key_id "$TEST_VERIFY_KEY") $(public_key_id "$TEST_VERIFY_KEY2")" "${lines[2]}"
}

# The attacks. Each changes the signed package pkg.d in one way, as the download agent (or a mistake on
# the build host) could.
attack_no_manifest() { rm pkg.d/manifest pkg.d/manifest.sig; }
attack_no_signature() { rm pkg.d/manifest.sig; }
attack_other_signing_key() {
  openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null
  sign_manifest pkg.d other.pem
}
attack_byte_in_file() {
  # Another valid ciphertext of the same length: only the hash can tell.
  printf 'configuratioN' | encrypt >pkg.d/patch_data/conf
}
attack_byte_in_manifest() { sed -i '1s/^./0/;1s/^0\(.\)/1\1/' pkg.d/manifest; }
attack_byte_in_signature() { flip_bits pkg.d/manifest.sig 10 1; }
attack_metadata() { sed -i 's/^\(file\) [0-7]* \(.* lib\/data\)$/\1 4755 \2/' pkg.d/metadata; }
attack_extra_file() { put_encrypted pkg.d/patch_data/extra 'not listed'; }
attack_extra_directory() { mkdir pkg.d/patch_data/lib/e; }
attack_missing_file() { rm pkg.d/patch_data/lib/data; }
attack_link() { ln -s "$WORK/sentinel/conf" pkg.d/patch_data/link; }
attack_link_listed() {
  # Listed (sha256sum follows it) and signed: a link still has no place in a signed package.
  ln -s ../../sentinel/conf pkg.d/patch_data/link
  make_metadata pkg.d
  printf 'file 0644 %s link\n' "$(stat -L -c %s pkg.d/patch_data/link)" >>pkg.d/metadata
  (cd pkg.d && { printf 'metadata\0'; find patch_data \( -type f -o -type l \) -print0; } | LC_ALL=C sort -z |
    xargs -0r sha256sum --) >pkg.d/manifest
  sign_manifest pkg.d
}
attack_set_uid() { chmod 4755 pkg.d/patch_data/lib/data; }
attack_directory_mode() { chmod 0700 pkg.d/patch_data/lib; }
attack_sparse_file() { truncate -s 1T pkg.d/patch_data/lib/data; }
attack_patch_data_link() {
  # patch_data a link to a copy beside it, files and signature intact.
  mv pkg.d/patch_data pkg.d/tree
  ln -s tree pkg.d/patch_data
}
attack_earlier_format() {
  # Signed as before there was metadata: the files only.
  rm pkg.d/metadata
  (cd pkg.d/patch_data && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r sha256sum --) >pkg.d/manifest
  sign_manifest pkg.d
}
attack_oversized_manifest() { truncate -s 1G pkg.d/manifest; }
attack_other_key_id() {
  # Encrypted for another key on the build host, and signed all the same.
  sign_package pkg.d "" 0123456789abcdef
}
attack_other_writable_file() { chmod 0666 pkg.d/patch_data/lib/data; }
attack_other_writable_directory() { chmod 0777 pkg.d/patch_data/lib; }
attack_owned_by_another_user() { chown "$NOBODY_ID" pkg.d/patch_data/conf; }

@test "attacks: refused before anything is decrypted, the entry does not run, nothing outside changes" {
  local case status_wanted word failed_path message
  local ids
  ids="$(public_key_id "$TEST_VERIFY_KEY"), $(public_key_id "$TEST_VERIFY_KEY2")"
  local refusing="Refusing package pkg:"
  local other_user="Package pkg could be changed by another user"
  while IFS='|' read -r case status_wanted word failed_path message; do
    rm -rf pkg pkg.d canary
    make_signed_package
    "attack_$case"
    local before=
    # (Not of a sparse terabyte.)
    if [ "$status_wanted" -eq 1 ]; then before=$(tree_checksum pkg.d); fi

    run --separate-stderr apply_signed --status-fd 3 pkg 3>status.txt

    expect_eq "exit status ($case)" "$status_wanted" "$status"
    expect_eq "stdout ($case)" "" "$output"
    expect_eq "stderr ($case)" "$message" "$stderr"
    # The status stream names the path that failed, once, and the outcome's word last.
    local file_lines=""
    [ "$failed_path" = - ] || file_lines="file $failed_path failed $word"
    expect_eq "file lines ($case)" "$file_lines" "$(grep '^file ' status.txt)"
    expect_eq "last status line ($case)" "done $status_wanted $word" "$(tail -n 1 status.txt)"
    local removed=ok
    [ "$status_wanted" -ne 1 ] || removed=kept
    expect_eq "removed lines ($case)" "removed $removed" "$(grep '^removed ' status.txt)"
    [ ! -e canary ]
    expect_eq "sentinel ($case)" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
    if [ "$case" != patch_data_link ]; then nothing_decrypted; fi
    no_temp_files pkg.d
    if [ "$status_wanted" -eq 1 ]; then
      # Refused for what may change it: the package is kept as it is.
      [ -L pkg ]
      expect_eq "package ($case)" "$before" "$(tree_checksum pkg.d)"
    else
      [ ! -L pkg ]
    fi
  done <<EOF
no_manifest|4|signature|pkg/manifest|$refusing pkg/manifest is missing; only signed packages are accepted
no_signature|4|signature|pkg/manifest.sig|$refusing pkg/manifest.sig is missing; only signed packages are accepted
other_signing_key|4|signature|pkg/manifest.sig|$refusing the signature pkg/manifest.sig does not verify pkg/manifest with key ids $ids
byte_in_file|4|manifest|pkg/patch_data/conf|$refusing pkg/patch_data/conf does not match its hash in pkg/manifest
byte_in_manifest|4|signature|pkg/manifest.sig|$refusing the signature pkg/manifest.sig does not verify pkg/manifest with key ids $ids
byte_in_signature|4|signature|pkg/manifest.sig|$refusing the signature pkg/manifest.sig does not verify pkg/manifest with key ids $ids
metadata|4|metadata|pkg/metadata|$refusing pkg/manifest metadata does not match its hash in the manifest
extra_file|4|manifest|pkg/patch_data/extra|$refusing pkg/patch_data/extra is not listed in pkg/manifest
extra_directory|4|manifest|pkg/patch_data/lib/e|$refusing pkg/patch_data/lib/e is not a directory of the package's metadata
missing_file|4|manifest|pkg/patch_data/lib/data|$refusing pkg/patch_data/lib/data is listed in pkg/manifest but missing
link|4|manifest|pkg/patch_data/link|$refusing pkg/patch_data/link is a symbolic link; a package with a manifest holds only directories and regular files
link_listed|4|manifest|pkg/patch_data/link|$refusing pkg/patch_data/link is a symbolic link; a package with a manifest holds only directories and regular files
set_uid|4|manifest|pkg/patch_data/lib/data|$refusing pkg/patch_data/lib/data has mode 4755, signed 0644
directory_mode|4|manifest|pkg/patch_data/lib|$refusing pkg/patch_data/lib has mode 0700, signed 0755
sparse_file|4|manifest|pkg/patch_data/lib/data|$refusing pkg/patch_data/lib/data has 1099511627776 bytes, signed 16
patch_data_link|4|manifest|pkg/patch_data|$refusing pkg/patch_data is not a directory
earlier_format|4|earlier-format|pkg/manifest.sig|$refusing pkg/manifest.sig signs a manifest of an earlier format, without metadata; pack the package again with this patch_pack
oversized_manifest|4|too-large|pkg/manifest|$refusing cannot read pkg/manifest (27:File too large)
other_key_id|4|key|-|Package pkg was made for key 0123456789abcdef; this installer has key $KEY_ID
other_writable_file|1|owner|-|$other_user (pkg/patch_data/lib/data); nothing was decrypted
other_writable_directory|1|owner|-|$other_user (pkg/patch_data/lib); nothing was decrypted
owned_by_another_user|1|owner|-|$other_user (pkg/patch_data/conf); nothing was decrypted
EOF
}

# The two races, each at its exact moment through the race shim ($1: where, $2: which time, $3: what).
run_raced() {
  local -a shim=("RACE_SHIM_LISTED=$1" "RACE_SHIM_NTH=$2" "RACE_SHIM_MARK=$WORK/race.acted" "RACE_SHIM_RUN=$3"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    run --separate-stderr env "${shim[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$RACE_SHIM" "$PATCH_APPLY_SIGNED" "$4"
  else
    run --separate-stderr env "${shim[@]}" "LD_PRELOAD=$RACE_SHIM" $PATCH_RUNNER "$PATCH_APPLY_SIGNED" "$4"
  fi
  [ -e "$WORK/race.acted" ]
}

@test "races: a file or a directory changed after the check is not put in place, and the entry does not run" {
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  local p=$WORK/pkg.d/patch_data

  # Another valid ciphertext of conf, after the decryption's listing of patch_data (the check's was the
  # first).
  make_signed_package
  printf 'swapped in' | encrypt >swapped
  # The listings: the owner rule's, the check's, the decryption's.
  run_raced /pkg.d/patch_data 3 "cp '$WORK/swapped' '$p/conf.new' && mv '$p/conf.new' '$p/conf'" pkg
  [ "$status" -eq 1 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_match stdout "^pkg/patch_data/conf changed after the manifest was checked$" "$output"
  expect_eq "last stderr line" "$(not_run_line 1)" "${stderr_lines[${#stderr_lines[@]} - 1]}"
  cmp swapped pkg.d/patch_data/conf
  [ ! -e canary ]

  # The directories of two large files exchanged while the check stages them (after it listed the
  # second): each staged plaintext is for the other's path now.
  rm -rf pkg pkg.d race.acted
  make_signed_package
  run_raced /pkg.d/patch_data/lib/d 2 "mv '$p/lib/c' '$p/lib/x' && mv '$p/lib/d' '$p/lib/c' && mv '$p/lib/x' '$p/lib/d'" pkg
  [ "$status" -eq 1 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_match stdout "^pkg/patch_data/lib/(c|d)/big changed after the manifest was checked$" "$output"
  [ ! -e canary ]
  cmp big2.enc pkg.d/patch_data/lib/c/big
  cmp big.enc pkg.d/patch_data/lib/d/big
}

@test "a listing that breaks off in the check or the decryption: a fault of the system keeps the package" {
  [ -f "${LISTING_SHIM:-}" ] || skip "the listing shim is not built (LISTING_SHIM)"
  # lib is listed by the owner rule's walk (as root), the check's and the decryption's (the plaintexts
  # go in place by their directories, with no listing).
  local before
  before=$(listings_before_check)
  local -A walk=([check]=$((before + 1)) [decrypt]=$((before + 2)))
  local refusing="Refusing package pkg:"

  # case | walk | names before the break | errno | exit status
  local case which after err expected
  while IFS='|' read -r case which after err expected; do
    rm -rf pkg pkg.d pkg.orig canary
    make_signed_package
    cp -a pkg.d pkg.orig

    run --separate-stderr with_broken_listing /pkg.d/patch_data/lib "${walk[$which]}" "$after" "$err" \
      "$PATCH_APPLY_SIGNED" pkg

    [ -e listing.broke ] || { echo "the listing did not break off ($case)" >&2; return 1; }
    expect_eq "exit status ($case)" "$expected" "$status"
    expect_eq "stdout ($case)" "" "$output"
    [ ! -e canary ]
    [ ! -e pkg.d/.patch_apply.staging ]
    no_temp_files pkg.d
    case $expected in
      5)
        expect_eq "stderr ($case)" "pkg/patch_data/lib could not be written: $(errno_words "$err"); the package is kept: run the same command again to finish" "$stderr"
        [ -L pkg ]
        nothing_decrypted
        # Without the fault the same command finishes the install.
        run --separate-stderr apply_signed pkg
        expect_eq "exit status of the run again ($case)" 0 "$status"
        installed
        [ ! -e pkg ]
        ;;
      4)
        expect_eq "stderr ($case)" "$refusing cannot read pkg/patch_data/lib $(errno_words "$err")" "$stderr"
        nothing_decrypted
        [ ! -e pkg ]
        ;;
      1)
        expect_eq "stderr ($case)" "Can't open pkg/patch_data/lib
pkg/patch_data/lib: a directory that cannot be opened $(errno_words "$err")
1 directory of the package could not be opened; not running the patch entry" "$stderr"
        nothing_decrypted
        [ ! -e pkg ]
        ;;
    esac
  done <<'EOF_CASES'
the check, I/O error|check|1|EIO|5
the check, no memory before any name|check|0|ENOMEM|5
the check, no descriptors|check|2|EMFILE|5
the decryption, I/O error|decrypt|1|EIO|5
the decryption, no descriptors in the system before any name|decrypt|0|ENFILE|5
the check, corrupted: refused|check|1|EUCLEAN|4
the decryption, corrupted|decrypt|1|EUCLEAN|1
the decryption, stale before any name|decrypt|0|ESTALE|1
EOF_CASES
}

@test "a read that fails while the check hashes a file: a fault of the system keeps the package" {
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  # case | errno | exit status
  local case err expected
  while IFS='|' read -r case err expected; do
    rm -rf pkg pkg.d canary read.failed
    make_signed_package
    local -a settings=("RACE_SHIM_READ_ERRNO=$(errno_number "$err")" RACE_SHIM_READ_FILE=/patch_data/lib/data
      "RACE_SHIM_MARK=$WORK/read.failed" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
    if [[ $PATCH_RUNNER == *qemu* ]]; then
      run --separate-stderr env "${settings[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$RACE_SHIM" "$PATCH_APPLY_SIGNED" pkg
    else
      run --separate-stderr env "${settings[@]}" LD_PRELOAD="$RACE_SHIM" $PATCH_RUNNER "$PATCH_APPLY_SIGNED" pkg
    fi
    [ -e read.failed ] || { echo "no read failed ($case)" >&2; return 1; }
    expect_eq "exit status ($case)" "$expected" "$status"
    expect_eq "stdout ($case)" "" "$output"
    [ ! -e canary ]
    [ ! -e pkg.d/.patch_apply.staging ]
    no_temp_files pkg.d
    case $expected in
      5)
        expect_eq "stderr ($case)" "pkg/patch_data/lib/data could not be written: $(errno_words "$err"); the package is kept: run the same command again to finish" "$stderr"
        [ -L pkg ]
        nothing_decrypted
        run --separate-stderr apply_signed pkg
        expect_eq "exit status of the run again ($case)" 0 "$status"
        installed
        [ ! -e pkg ]
        ;;
      4)
        expect_eq "stderr ($case)" "Refusing package pkg: cannot read pkg/patch_data/lib/data $(errno_words "$err")" "$stderr"
        [ ! -e pkg ]
        ;;
    esac
  done <<'EOF_CASES'
an I/O error|EIO|5
no memory|ENOMEM|5
corrupted: refused|EUCLEAN|4
EOF_CASES
}

@test "the download agent, writing through a descriptor it kept, never reaches the entry" {
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  need_nobody
  make_signed_package
  rm pkg
  mkdir -m 0777 agent
  chown -R "$NOBODY_ID:$NOBODY_ID" pkg.d
  # The agent opens lib/data for writing while the package is its own, and keeps the descriptor.
  # (Every wait is bounded: a race that is never acted out fails the test instead of holding it.)
  as_nobody bash -c "exec 3<>'$WORK/pkg.d/patch_data/lib/data'; touch '$WORK/agent/opened'
    timeout 60 sh -c 'while [ ! -e \"$WORK/agent/go\" ]; do sleep 0.01; done' || exit 1
    printf 'EVIL unsigned content' >&3; touch '$WORK/agent/wrote'" &
  timeout 60 sh -c 'while [ ! -e agent/opened ]; do sleep 0.01; done'
  # Handed over to root as the README says.
  install -d -m 0700 -o root -g root "$WORK/incoming"
  mv "$WORK/pkg.d" "$WORK/incoming/pkg.d"
  chown -R root:root "$WORK/incoming/pkg.d"
  chmod -R o-w "$WORK/incoming/pkg.d"

  # It writes while the installer decrypts lib (after the decryption's listing of it).
  run_raced /incoming/pkg.d/patch_data/lib 3 \
    "touch '$WORK/agent/go'; timeout 60 sh -c 'while [ ! -e \"$WORK/agent/wrote\" ]; do sleep 0.01; done'" incoming/pkg.d
  wait
  [ -e agent/wrote ] || { echo "the agent's write was not acted out" >&2; return 1; }

  [ "$status" -eq 1 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_match stdout "^incoming/pkg.d/patch_data/lib/data changed after the manifest was checked$" "$output"
  [ ! -e canary ]
  ! grep -rq EVIL incoming/pkg.d/patch_data/lib/c incoming/pkg.d/patch_data/conf
}

@test "with no room for a copy, signed files move into new ones; cut in a move, the same command finishes" {
  [ -f "${CRASH_SHIM:-}" ] || skip "the crash shim is not built (CRASH_SHIM)"
  mkdir small
  mount -t tmpfs -o size=24m,mode=0755 tmpfs small 2>/dev/null || skip "cannot mount a small tmpfs here"
  cd small
  # (the entry leaves its canary in $WORK)
  ln -s "$WORK/canary" canary
  make_signed_package
  head -c "$(($(stat -f -c '%a * %S' .) - 1024 * 1024))" /dev/zero >filler
  local count
  # The journal's writes of an undisturbed install; cut halfway through them, a move is under way.
  CRASH_SHIM_KIND=record CRASH_SHIM_COUNT="$WORK/calls.count" run preloaded "$CRASH_SHIM" "$PATCH_APPLY_SIGNED" pkg
  [ "$status" -eq 0 ] || { echo "undisturbed: status $status: $output"; false; }
  count=$(cat "$WORK/calls.count")
  installed
  rm -rf pkg.d pkg "$WORK/canary" "$PATCH_APPLY_STATE_DIR" && make_signed_package
  CRASH_SHIM_KIND=record CRASH_SHIM_AT=$((count / 2)) run preloaded "$CRASH_SHIM" "$PATCH_APPLY_SIGNED" pkg
  [ "$status" -eq 137 ]
  [ -d pkg.d/.patch_apply.move ]

  run --separate-stderr apply_signed pkg

  [ "$status" -eq 0 ] || { echo "status $status: $output $stderr"; false; }
  expect_match stdout "^Decrypting pkg/patch_data/lib/[cd]/big into a new file as its ciphertext is freed: an interrupted install began it so$" "$output"
  installed
  [ ! -e pkg.d/.patch_apply.move ]
  cd "$WORK"
}

# readme_recipe <first line>: the README's indented block of commands starting with that line, comments
# taken off, its paths moved below $WORK and its patch_apply this build's installer.
readme_recipe() {
  local first=$1
  awk -v first="    $first" '$0 == first { on = 1 } on && $0 == "" { exit } on' "$BATS_TEST_DIRNAME/../README.md" |
    sed -e 's/ *#.*//' -e "s#/var/lib/patches#$WORK/var/lib/patches#g" -e "s#/home/agent/downloads#$WORK/home#g" \
      -e "s#/path/to/packages#$WORK/built#g" -e "s#/tmp/pkg.tar.gz#$WORK/pkg.tar.gz#g" \
      -e "s#^    patch_apply #    $PATCH_RUNNER $PATCH_APPLY_SIGNED #"
}

@test "the README's hand-over to root and its tar recipe, word for word, install a package packed under umask 002" {
  need_nobody
  mkdir -p src/lib
  printf '#!/bin/sh\nd=$(dirname "$0")\n{ cat "$d/lib/data"; stat -c " %%a" "$d/lib/tool"; } >"%s/canary"\n' "$WORK" >src/patch
  printf 'signed data' >src/lib/data
  printf 'a tool' >src/lib/tool
  (umask 002 && chmod 0775 src/patch && chmod 0664 src/lib/data && chmod 4775 src/lib/tool && chmod 0775 src src/lib)
  mkdir built
  run --separate-stderr pack --sign "$TEST_SIGN_KEY" --package-version 1.2 src built/pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  mkdir -p var/lib
  local recipe
  for recipe in hand-over tar; do
    rm -rf var/lib/patches home canary pkg.tar.gz
    if [ "$recipe" = hand-over ]; then
      # The download agent fetches it into its own directory, under its umask 002, and may then make a
      # file writable by anyone.
      mkdir -m 0755 home
      chown "$NOBODY_ID:$NOBODY_ID" home
      tar -C built/pkg -cf pkg.tar .
      as_nobody sh -c "umask 002 && mkdir '$WORK/home/pkg' && tar -C '$WORK/home/pkg' -xf '$WORK/pkg.tar'"
      expect_eq "as downloaded" "$NOBODY_ID 664" "$(stat -c '%u %a' home/pkg/patch_data/lib/data)"
      chmod 0666 home/pkg/patch_data/lib/data
      readme_recipe "install -d -m 0700 -o root -g root /var/lib/patches/incoming" >recipe.sh
      local installed=var/lib/patches/incoming/pkg
    else
      # The archive is made by another user, who owns the package and left a file writable by anyone.
      chown -R "$NOBODY_ID:$NOBODY_ID" built/pkg
      chmod 4775 built/pkg/patch_data/lib/tool
      chmod 0666 built/pkg/patch_data/lib/data
      readme_recipe "tar --numeric-owner --owner=0 --group=0 --mode=o-w -C /path/to/packages -czf pkg.tar.gz pkg" >make.sh
      (cd "$WORK" && sh -e make.sh)
      readme_recipe "install -d -m 0700 -o root -g root /var/lib/patches" >recipe.sh
      installed=var/lib/patches/pkg
    fi
    grep -q "^    $PATCH_RUNNER $PATCH_APPLY_SIGNED " recipe.sh || { echo "no $recipe recipe in the README" >&2; return 1; }
    run --separate-stderr sh -e recipe.sh

    [ "$status" -eq 0 ] || { echo "$recipe: status $status; stdout: $output; stderr: $stderr; $(cat recipe.sh)" >&2; return 1; }
    expect_eq "stderr ($recipe)" "" "$stderr"
    # The set-user-ID bit a chown took away is back, as signed.
    expect_eq "what the entry found ($recipe)" "signed data 4775" "$(cat canary)"
    [ ! -e "$installed" ]
  done
}

@test "--min-version: an older signed package is refused, an equal or newer one installs" {
  local version min wanted
  while IFS='|' read -r version min wanted; do
    rm -rf pkg pkg.d canary
    make_signed_package "$version"
    run --separate-stderr apply_signed --min-version "$min" pkg
    expect_eq "exit status ($version against $min)" "$wanted" "$status"
    if [ "$wanted" -eq 4 ]; then
      if [ -n "$version" ]; then
        expect_eq "stderr ($version)" "Refusing package pkg: version $version is older than $min (--min-version)" "$stderr"
      else
        expect_eq "stderr (none)" "Refusing package pkg: it has no version, and --min-version $min asks for one" "$stderr"
      fi
      nothing_decrypted
      [ ! -e canary ]
    else
      installed
    fi
  done <<'EOF'
1.9|1.10|4
1.10|1.9|0
2.0~rc1|2.0|4
2.0|2.0~rc1|0
2.0|2.0|0
1:0.1|9.9|0
1.0-2|1.0-10|4
|1.0|4
EOF
}

@test "without a built-in key: a signed package is checked but for its signature, a manifest not ours is left alone" {
  # A signed package, its signature by nobody known: its files are still held to the manifest.
  make_signed_package
  attack_other_signing_key
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  installed

  # A file changed after signing, and (on every build) the earlier format: refused.
  local attack message
  while IFS='|' read -r attack message; do
    rm -rf pkg pkg.d canary
    make_signed_package
    "attack_$attack"
    run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
    expect_eq "exit status ($attack)" 4 "$status"
    expect_eq "stderr ($attack)" "Refusing package pkg: $message" "$stderr"
    nothing_decrypted
  done <<EOF
byte_in_file|pkg/patch_data/conf does not match its hash in pkg/manifest
earlier_format|pkg/manifest.sig signs a manifest of an earlier format, without metadata; pack the package again with this patch_pack
EOF

  # Another tool's manifest, a file or a directory, and its metadata: left alone, said once.
  local kind
  for kind in file directory; do
    rm -rf pkg pkg.d canary
    make_signed_package
    rm pkg.d/manifest pkg.d/manifest.sig pkg.d/metadata
    if [ "$kind" = file ]; then
      printf 'name=demo\n' >pkg.d/manifest
      printf 'name=demo\n' >pkg.d/metadata
    else
      mkdir pkg.d/manifest
    fi
    run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
    [ "$status" -eq 0 ]
    expect_eq "stdout ($kind)" "" "$output"
    expect_eq "stderr ($kind)" "pkg/manifest has no manifest.sig: it is not a signed manifest of this installer's, and is left alone" "$stderr"
    installed
  done
}

@test "a package made for another key says so once, signed or not; one without the record installs" {
  # The metadata patch_pack writes into every package, from a packer of another key.
  make_signed_package
  rm pkg.d/manifest pkg.d/manifest.sig
  make_metadata pkg.d "" 00000000000000ff
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 4 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "Package pkg was made for key 00000000000000ff; this installer has key $KEY_ID" "$stderr"
  nothing_decrypted

  rm -rf pkg pkg.d
  make_signed_package
  rm pkg.d/manifest pkg.d/manifest.sig pkg.d/metadata
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  installed
}

# make_plain_source <dir>: a plaintext tree with names sha256sum writes in its escaped form.
make_plain_source() {
  mkdir -p "$1/sub"
  printf '#!/bin/sh\ntouch "%s/canary"\n' "$WORK" >"$1/patch"
  chmod 0755 "$1/patch"
  printf 'one\n' >"$1/sub/one"
  printf 'back\n' >"$1/back\\slash"
  printf 'new\n' >"$1/new
line"
  printf 'dot\n' >"$1/a.b"
  mkdir "$1/a"
  printf 'slash\n' >"$1/a/b"
  chmod 2750 "$1/sub"
  chmod 4711 "$1/a/b"
}

@test "patch_pack --sign: openssl pkeyutl -verify and sha256sum -c accept its package, both tools install it" {
  make_plain_source src

  run --separate-stderr pack --sign "$TEST_SIGN_KEY" --package-version 3.1-2 src pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"

  run openssl pkeyutl -verify -pubin -inkey "$TEST_VERIFY_KEY" -rawin -in pkg/manifest -sigfile pkg/manifest.sig
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  (cd pkg && sha256sum --strict -c manifest >/dev/null)
  # Sorted by the bytes of the whole path ("a.b" before "a/b"), escaped where sha256sum escapes.
  expect_eq "manifest paths" "metadata
patch_data/a.b
patch_data/a/b
\\patch_data/back\\\\slash
\\patch_data/new\\nline
patch_data/patch
patch_data/sub/one" "$(sed -E 's/^(\\?)[0-9a-f]{64}  /\1/' pkg/manifest)"
  [ "$(stat -c %s pkg/manifest.sig)" -eq 64 ]
  # The metadata: its format, the key, the version, then every directory and file as find sees them.
  expect_eq "metadata head" "patch_apply-metadata 2
key $KEY_ID
version 3.1-2" "$(head -n 3 pkg/metadata)"
  expect_eq "metadata entries" "$(cd pkg/patch_data && find . -printf x | wc -c)" "$(tail -n +4 pkg/metadata | wc -l)"
  grep -qx 'dir 0755 \.' pkg/metadata
  grep -qx 'file 0644 16 new\\nline' pkg/metadata
  grep -qx 'file 4711 16 a/b' pkg/metadata
  grep -qx 'dir 2750 sub' pkg/metadata

  run --separate-stderr pack --verify --key "$TEST_VERIFY_KEY" pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_match "--verify" "manifest signed with public key id $(public_key_id "$TEST_VERIFY_KEY")" "$output"
  run --separate-stderr $PATCH_RUNNER "$PATCH_PACK_SIGNED" --verify pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }

  run --separate-stderr apply_signed pkg
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  [ -e canary ]
}

@test "patch_pack --verify gives the installer's verdicts in the installer's words" {
  make_plain_source src
  ln -s sub/one src/link
  run --separate-stderr pack --sign "$TEST_SIGN_KEY" src pkg
  [ "$status" -eq 1 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  expect_eq stderr "patch_pack: src/link: symbolic link: a signed package holds only directories and regular files" "$stderr"
  [ ! -e pkg ]
  rm src/link

  local case line
  while IFS='|' read -r case line; do
    rm -rf pkg pkg.d
    run --separate-stderr pack --sign "$TEST_SIGN_KEY" src pkg.d
    [ "$status" -eq 0 ]
    ln -sfn pkg.d pkg
    case $case in
      two)
        printf 'x' | encrypt >pkg.d/patch_data/extra
        rm pkg.d/patch_data/a.b ;;
      mode) chmod 0700 pkg.d/patch_data/sub ;;
      patch_data_link)
        mv pkg.d/patch_data pkg.d/tree
        ln -s tree pkg.d/patch_data ;;
      no_signature) rm pkg.d/manifest.sig ;;
    esac
    run --separate-stderr pack --verify --key "$TEST_VERIFY_KEY" pkg
    expect_eq "verify status ($case)" 1 "$status"
    expect_eq "verify stdout ($case)" "${line//;;/$'\n'}" "$output"
    run --separate-stderr apply_signed pkg
    expect_eq "apply status ($case)" 4 "$status"
    expect_eq "apply stderr ($case)" "Refusing package pkg: ${line%%;;*}" "$stderr"
  done <<EOF
two|pkg/patch_data/extra is not listed in pkg/manifest;;pkg/patch_data/a.b is listed in pkg/manifest but missing
mode|pkg/patch_data/sub has mode 2700, signed 2750
patch_data_link|pkg/patch_data is not a directory
no_signature|pkg/manifest.sig is missing; only signed packages are accepted
EOF
}

@test "PATCH_VERIFY_KEY that is not an Ed25519 public key stops the configure step; several are all built in" {
  command -v cmake >/dev/null || skip "cmake is not here"
  local source=$BATS_TEST_DIRNAME/..
  printf 'not a key\n' >garbage.pem
  openssl genpkey -algorithm ed448 2>/dev/null | openssl pkey -pubout -out ed448.pem
  local key n=0
  for key in garbage.pem ed448.pem "$TEST_SIGN_KEY" missing.pem "$TEST_VERIFY_KEY;garbage.pem"; do
    n=$((n + 1))
    run cmake -S "$source" -B "build-$n" -DPATCH_BUILD_TESTS=OFF "-DPATCH_VERIFY_KEY=$key"
    [ "$status" -ne 0 ] || { echo "configured with $key" >&2; return 1; }
    # CMake wraps its error text wherever the path ends: read it as one line.
    expect_match "configure with $key" "PATCH_VERIFY_KEY: .* is not an Ed25519 public key" "$(tr -s ' \n' ' ' <<<"$output")"
  done
  run cmake -S "$source" -B build-good -DPATCH_BUILD_TESTS=OFF "-DPATCH_VERIFY_KEY=$TEST_VERIFY_KEY;$TEST_VERIFY_KEY2"
  [ "$status" -eq 0 ] || { echo "status $status; stdout: $output; stderr: $stderr" >&2; return 1; }
  grep -q "verify_key_count = 2;" build-good/generated/patch_verify_key/verify_key.h
}

@test "patch_pack makes no package its oldest installer would refuse for its size; a newer one installs it" {
  # 35 MB of signed text read twice over by each tool: under valgrind a minute of the same paths that a
  # small manifest takes (the sanitizer runs take it whole).
  [[ $PATCH_RUNNER != *valgrind* ]] || skip "the size limits' packages are the sanitizer runs' to check"
  # 4,300 files under 15 directories of 250-byte names: a manifest and a metadata of 17 to 18 MB each,
  # over what installer 1.0.0 reads (10 MiB, 16 MiB), within what 1.1.0 does (64 MiB).
  dir=src
  for level in $(seq 1 15); do dir=$dir/$(printf "d%0249d" "$level"); done
  mkdir -p "$dir"
  (cd "$dir" && seq -f "%0250g" 1 4300 | xargs touch)
  printf 'true\n' >src/patch
  chmod 0755 src/patch
  local limit='patch_apply 1.0.0 reads at most 16777216 \(16 MiB\): pack fewer files into each package, or raise --oldest-installer$'
  # how it is packed | the installer
  while IFS='|' read -r how installer; do
    # By default, for installer 1.0.0: refused, naming the limit, nothing written.
    # shellcheck disable=SC2086
    run --separate-stderr pack $how src pkg
    [ "$status" -eq 1 ] || { echo "$how: $status $stderr"; false; }
    expect_match "$how: stderr" "^patch_pack: pkg/metadata would be [0-9]+ bytes; $limit" "$stderr"
    expect_eq "$how: what the directory holds" "" "$(ls -A | grep -vx -e src -e sentinel)"
    # For 1.1.0 and later: made, and installed.
    # shellcheck disable=SC2086
    run --separate-stderr pack $how --oldest-installer 1.1.0 src pkg
    [ "$status" -eq 0 ] || { echo "$how: $stderr"; false; }
    [ "$(stat -c %s pkg/metadata)" -gt $((16 * 1024 * 1024)) ]
    [ -z "$how" ] || [ "$(stat -c %s pkg/manifest)" -gt $((16 * 1024 * 1024)) ]
    run --separate-stderr $PATCH_RUNNER "$installer" pkg
    [ "$status" -eq 0 ] || { echo "$how: $stderr"; false; }
    [ ! -e pkg ]
  done <<EOF
|$PATCH_APPLY
--sign $TEST_SIGN_KEY|$PATCH_APPLY_SIGNED
EOF
}
