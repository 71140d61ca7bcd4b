#!/usr/bin/env bats
# Signed packages, against stock openssl as the independent side: packages signed with `openssl
# pkeyutl` install on a build with a public key built in (patch_apply_signed, a test build of the same
# sources); packages from `patch_pack --sign` verify with `openssl pkeyutl -verify` and `sha256sum -c`;
# and every way a package can fail its signature or its manifest is refused before anything is
# decrypted.

load helpers

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there (PATCH_APPLY_SIGNED)"
  mkdir -m 0700 sentinel
  put_encrypted sentinel/conf 'outside the package'
  SENTINEL_SUM=$(tree_checksum sentinel)
}

teardown() {
  common_teardown
}

apply_signed() {
  $PATCH_RUNNER "$PATCH_APPLY_SIGNED" "$@"
}

pack() {
  $PATCH_RUNNER "$PATCH_PACK" "$@"
}

# make_manifest <pkg>: the manifest as a maker's build server writes it, with sha256sum.
make_manifest() {
  (cd "$1/patch_data" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r sha256sum --) >"$1/manifest"
}

# sign_manifest <pkg> [private key]: manifest.sig, with stock openssl.
sign_manifest() {
  openssl pkeyutl -sign -rawin -inkey "${2:-$TEST_SIGN_KEY}" -in "$1/manifest" -out "$1/manifest.sig"
}

# make_signed_package: pkg.d, signed, with a patch entry that leaves a canary, reached through the link
# pkg (the run removes the link, and pkg.d stays to be looked at).
make_signed_package() {
  mkdir -p pkg.d/patch_data/sub
  put_encrypted pkg.d/patch_data/conf 'configuration'
  put_encrypted pkg.d/patch_data/sub/data 'more data'
  # Large enough to be decrypted while the check hashes them (each waits under a temporary name, which
  # the directory's listing may show before or after the file).
  if [ ! -f big.enc ]; then
    head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >big.plain
    encrypt <big.plain >big.enc
  fi
  local i
  for i in 1 2 3 4; do cp big.enc "pkg.d/patch_data/sub/big$i"; done
  put_entry pkg.d "#!/bin/sh
touch '$WORK/canary'"
  make_manifest pkg.d
  sign_manifest pkg.d
  ln -s pkg.d pkg
}

# nothing_decrypted: every file below pkg.d/patch_data is still a ciphertext openssl decrypts.
nothing_decrypted() {
  local file
  while IFS= read -r -d '' file; do
    decrypt_check "$file" || { echo "$file was decrypted" >&2; return 1; }
  done < <(find pkg.d/patch_data -type f -print0)
}

@test "a package signed with openssl pkeyutl installs on a build that requires signatures" {
  local i
  make_signed_package

  run --separate-stderr apply_signed pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  [ -e canary ]
  expect_eq "decrypted" "configuration" "$(cat pkg.d/patch_data/conf)"
  expect_eq "decrypted" "more data" "$(cat pkg.d/patch_data/sub/data)"
  for i in 1 2 3 4; do cmp big.plain "pkg.d/patch_data/sub/big$i"; done
  no_temp_files pkg.d
  [ ! -L pkg ]
}

@test "the build that requires signatures says so, with the public key's id" {
  local id
  id=$(openssl pkey -pubin -in "$TEST_VERIFY_KEY" -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16)
  run --separate-stderr apply_signed --version
  [ "$status" -eq 0 ]
  expect_eq "last line" "signatures: required, public key id $id" "${lines[2]}"
}

# The refusals. Each case spoils the signed package pkg.d in one way.
spoil_no_manifest() { rm pkg.d/manifest pkg.d/manifest.sig; }
spoil_no_signature() { rm pkg.d/manifest.sig; }
spoil_wrong_key() {
  openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null
  sign_manifest pkg.d other.pem
}
spoil_byte_in_file() {
  # Another valid ciphertext of the same length: only the hash can tell.
  printf 'configuratioN' | encrypt >pkg.d/patch_data/conf
}
spoil_byte_in_manifest() { sed -i '1s/^./0/;1s/^0\(.\)/1\1/' pkg.d/manifest; }
spoil_byte_in_signature() { flip_bits pkg.d/manifest.sig 10 1; }
spoil_extra_file() { put_encrypted pkg.d/patch_data/extra 'not listed'; }
spoil_missing_file() { rm pkg.d/patch_data/sub/data; }
spoil_link() { ln -s "$WORK/sentinel/conf" pkg.d/patch_data/link; }
spoil_link_listed() {
  # Listed (sha256sum follows it) and signed: a link still has no place in a signed package.
  ln -s ../../sentinel/conf pkg.d/patch_data/link
  (cd pkg.d/patch_data && find . \( -type f -o -type l \) -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0r sha256sum --) >pkg.d/manifest
  sign_manifest pkg.d
}

@test "refusals: nothing outside changes, nothing is decrypted, the entry does not run, exit status 4" {
  local case reason key_id
  key_id=$(openssl pkey -pubin -in "$TEST_VERIFY_KEY" -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16)
  while IFS='|' read -r case reason; do
    rm -rf pkg pkg.d canary
    make_signed_package
    "spoil_$case"

    run --separate-stderr apply_signed pkg

    expect_eq "exit status ($case)" 4 "$status"
    expect_eq "stdout ($case)" "" "$output"
    expect_eq "stderr ($case)" "Refusing package pkg: $reason" "$stderr"
    nothing_decrypted
    no_temp_files pkg.d
    [ ! -e canary ]
    [ ! -L pkg ]
    expect_eq "sentinel ($case)" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
  done <<EOF
no_manifest|pkg/manifest is missing; this build installs signed packages only
no_signature|pkg/manifest.sig is missing; this build installs signed packages only
wrong_key|the signature pkg/manifest.sig does not verify pkg/manifest with key id $key_id
byte_in_file|pkg/patch_data/conf does not match its hash in pkg/manifest
byte_in_manifest|the signature pkg/manifest.sig does not verify pkg/manifest with key id $key_id
byte_in_signature|the signature pkg/manifest.sig does not verify pkg/manifest with key id $key_id
extra_file|pkg/patch_data/extra is not listed in pkg/manifest
missing_file|pkg/patch_data/sub/data is listed in pkg/manifest but missing
link|pkg/patch_data/link is a symbolic link; a package with a manifest holds only directories and regular files
link_listed|pkg/patch_data/link is a symbolic link; a package with a manifest holds only directories and regular files
EOF
}

@test "a file swapped between the check and its decryption is not put in place, and the entry does not run" {
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  make_signed_package
  printf 'swapped in' | encrypt >swapped
  # After the decryption's listing of patch_data (the check's was the first), another ciphertext.
  local -a shim=(RACE_SHIM_LISTED=/pkg.d/patch_data RACE_SHIM_NTH=2 "RACE_SHIM_MARK=$WORK/race.acted"
    "RACE_SHIM_RUN=cp '$WORK/swapped' '$WORK/pkg.d/patch_data/conf.new' && mv '$WORK/pkg.d/patch_data/conf.new' '$WORK/pkg.d/patch_data/conf'"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    run --separate-stderr env "${shim[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$RACE_SHIM" "$PATCH_APPLY_SIGNED" pkg
  else
    run --separate-stderr env "${shim[@]}" "LD_PRELOAD=$RACE_SHIM" $PATCH_RUNNER "$PATCH_APPLY_SIGNED" pkg
  fi

  [ -e race.acted ]
  [ "$status" -eq 1 ]
  expect_match stdout "^pkg/patch_data/conf changed after the manifest was checked$" "$output"
  expect_match stdout "^Decrypt fail pkg/patch_data/conf$" "$output"
  expect_eq "last stderr line" "$(not_run_line 1)" "${stderr_lines[${#stderr_lines[@]} - 1]}"
  cmp swapped pkg.d/patch_data/conf
  [ ! -e canary ]
}

@test "without a built-in key a manifest that is there is checked, a package without one installs" {
  make_signed_package
  rm pkg.d/manifest.sig
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  [ -e canary ]

  rm -rf pkg pkg.d canary
  make_signed_package
  spoil_byte_in_file
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 4 ]
  expect_eq stderr "Refusing package pkg: pkg/patch_data/conf does not match its hash in pkg/manifest" "$stderr"
  nothing_decrypted
  [ ! -e canary ]
}

# make_source <dir>: a plaintext tree with names sha256sum writes in its escaped form.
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
}

@test "patch_pack --sign: openssl pkeyutl -verify and sha256sum -c accept its package, both tools install it" {
  make_plain_source src

  run --separate-stderr pack --sign "$TEST_SIGN_KEY" src pkg
  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"

  run openssl pkeyutl -verify -pubin -inkey "$TEST_VERIFY_KEY" -rawin -in pkg/manifest -sigfile pkg/manifest.sig
  [ "$status" -eq 0 ]
  (cd pkg/patch_data && sha256sum --strict -c ../manifest >/dev/null)
  # Sorted by the bytes of the whole path ("a.b" before "a/b"), escaped where sha256sum escapes.
  expect_eq "manifest paths" "a.b
a/b
\\back\\\\slash
\\new\\nline
patch
sub/one" "$(sed -E 's/^(\\?)[0-9a-f]{64}  /\1/' pkg/manifest)"
  [ "$(stat -c %s pkg/manifest.sig)" -eq 64 ]

  run --separate-stderr pack --verify --key "$TEST_VERIFY_KEY" pkg
  [ "$status" -eq 0 ]
  expect_match "--verify" "manifest signed with public key id" "$output"
  run --separate-stderr $PATCH_RUNNER "$PATCH_PACK_SIGNED" --verify pkg
  [ "$status" -eq 0 ]

  run --separate-stderr apply_signed pkg
  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  [ -e canary ]
}

@test "patch_pack --sign refuses a source with a link; --verify --key names what is wrong" {
  make_plain_source src
  ln -s sub/one src/link
  run --separate-stderr pack --sign "$TEST_SIGN_KEY" src pkg
  [ "$status" -eq 1 ]
  expect_eq stderr "patch_pack: src/link: symbolic link: a signed package holds only directories and regular files" "$stderr"
  [ ! -e pkg ]
  rm src/link

  run --separate-stderr pack --sign "$TEST_SIGN_KEY" src pkg
  [ "$status" -eq 0 ]
  printf 'x' | encrypt >pkg/patch_data/extra
  rm pkg/patch_data/a.b
  run --separate-stderr pack --verify --key "$TEST_VERIFY_KEY" pkg
  [ "$status" -eq 1 ]
  expect_eq stdout "pkg/patch_data/extra: not listed in pkg/manifest
pkg/patch_data/a.b: listed in pkg/manifest but missing" "$output"

  # Without a signature, and against the built-in key.
  rm pkg/manifest.sig
  run --separate-stderr $PATCH_RUNNER "$PATCH_PACK_SIGNED" --verify pkg
  [ "$status" -eq 1 ]
  expect_match stdout "^pkg/manifest.sig: missing: the package is not signed$" "$output"
}

@test "PATCH_VERIFY_KEY that is not an Ed25519 public key stops the configure step" {
  command -v cmake >/dev/null || skip "cmake is not here"
  local source=$BATS_TEST_DIRNAME/..
  printf 'not a key\n' >garbage.pem
  openssl genpkey -algorithm ed448 2>/dev/null | openssl pkey -pubout -out ed448.pem
  local key
  for key in garbage.pem ed448.pem "$TEST_SIGN_KEY" missing.pem; do
    run cmake -S "$source" -B "build-$(basename "$key")" -DPATCH_BUILD_TESTS=OFF "-DPATCH_VERIFY_KEY=$key"
    [ "$status" -ne 0 ] || { echo "configured with $key" >&2; return 1; }
    # CMake wraps its error text wherever the path ends: read it as one line.
    expect_match "configure with $key" "PATCH_VERIFY_KEY: .* is not an Ed25519 public key" "$(tr -s ' \n' ' ' <<<"$output")"
  done
  run cmake -S "$source" -B build-good -DPATCH_BUILD_TESTS=OFF "-DPATCH_VERIFY_KEY=$TEST_VERIFY_KEY"
  [ "$status" -eq 0 ]
  grep -q "verify_key_built_in = true" build-good/generated/patch_verify_key/verify_key.h
}
