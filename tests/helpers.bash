# SPDX-License-Identifier: MIT
# Shared set-up of the black-box tests: every test gets a fresh directory as its working directory,
# fixtures are encrypted with the openssl command line tool, and the installer runs as
# `$PATCH_RUNNER "$PATCH_APPLY" ...` (an empty runner vanishes).

bats_require_minimum_version 1.5.0

# Defaults for running bats by hand against a local build.
: "${PATCH_APPLY:=/tmp/build-bbtests/patch_apply}"
: "${PATCH_KEY_HEX:=9f8121c2baa1dd80b2b8fa8b613170ffe857a8c5ddf32d4c407dc8cd3019707e}"
: "${PATCH_IV_HEX:=cf04653f4b67207bd5dd1f614af9c4ac}"
: "${PATCH_RUNNER:=}"

# A key that is not the package key.
OTHER_KEY_HEX=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
# The unprivileged user (and group) some tests run as.
NOBODY_ID=65534

common_setup() {
  if [ ! -x "$PATCH_APPLY" ]; then
    echo "patch_apply not found at $PATCH_APPLY (set PATCH_APPLY or build /tmp/build-bbtests)" >&2
    return 1
  fi
  # Not BATS_TEST_TMPDIR: that lies below a 0700 directory, and some tests run the tool as another user.
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/patch_apply_bb.XXXXXX")
  chmod 0755 "$WORK"
  cd "$WORK"
  # Each test keeps the installer's journal, lock and outcomes in a state directory of its own, beside
  # the working directory (made by the first run); the unprivileged user has another (need_nobody).
  export PATCH_APPLY_STATE_DIR=$WORK.state
  # Under scripts/valgrind.sh, each process's report is named by this test's directory and its id.
  export PATCH_VALGRIND_TAG=${WORK##*/}
}

common_teardown() {
  cd /
  [ -n "${WORK:-}" ] || return 0
  # A test that made something immutable may have stopped before undoing it.
  rm -rf "$WORK" 2>/dev/null || { chattr -R -i "$WORK" 2>/dev/null; rm -rf "$WORK"; }
  rm -rf "$WORK.state"
}

# kill_points <n>: the calls to kill a tool at (tests/shim/crash_shim.cpp), of its n calls of a kind:
# all of them; under a sanitizer (the asan and tsan test presets set $PATCH_TEST_STRIDE) every so many
# and the last, a stride prime to the few calls of one kind a step makes, so that each of them is met
# over the steps; under a runner (qemu) the first, the middle one and the last.
kill_points() {
  local n=$1 k
  if [ -n "$PATCH_RUNNER" ] && [ "$n" -gt 3 ]; then
    for k in 1 $(((n + 1) / 2)) "$n"; do echo "$k"; done | sort -nu
  else
    { seq 1 "${PATCH_TEST_STRIDE:-1}" "$n"; echo "$n"; } | sort -nu
  fi
}

run_tool() {
  $PATCH_RUNNER "$PATCH_APPLY" "$@"
}

# encrypt [key-hex]: standard input's plaintext to standard output's ciphertext, package IV.
encrypt() {
  openssl enc -aes-256-cbc -K "${1:-$PATCH_KEY_HEX}" -iv "$PATCH_IV_HEX"
}

# decrypt_check <file>: succeeds when openssl decrypts the file with the package key and IV.
decrypt_check() {
  openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$1" -out /dev/null 2>/dev/null
}

# put_encrypted <path> <text> [mode]: writes the ciphertext of <text>, creating parent directories.
put_encrypted() {
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" | encrypt >"$1"
  chmod "${3:-0644}" "$1"
}

# flip_bits <file> <offset> <mask>: XORs the byte at <offset> with <mask> (1 to 255), so that it is
# sure to change, whatever it was.
flip_bits() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ $3)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# put_entry <package-dir> <script>: the package's patch entry, encrypted, mode 0755.
put_entry() {
  put_encrypted "$1/patch_data/patch" "$2" 0755
}

# encrypt_tree <plain-dir> <cipher-dir>: mirrors the directories and regular files of the plaintext
# tree, every file encrypted, modes kept.
encrypt_tree() {
  local src=$1 dst=$2 rel
  mkdir -p "$dst"
  while IFS= read -r -d '' rel; do
    mkdir -p "$dst/$rel"
    chmod --reference="$src/$rel" "$dst/$rel"
  done < <(cd "$src" && find . -mindepth 1 -type d -printf '%P\0')
  while IFS= read -r -d '' rel; do
    encrypt <"$src/$rel" >"$dst/$rel"
    chmod --reference="$src/$rel" "$dst/$rel"
  done < <(cd "$src" && find . -type f -printf '%P\0')
}

# tree_listing <dir>: every entry below <dir> with its type, mode, owner and link target, sorted.
tree_listing() {
  (cd "$1" && find . -mindepth 1 -printf '%P %y %m %U:%G %l\n' | LC_ALL=C sort)
}

# tree_checksum <dir>: one hash over the listing and the contents of every regular file.
tree_checksum() {
  {
    tree_listing "$1"
    (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
  } | sha256sum | cut -d' ' -f1
}

# no_temp_files <dir>: fails, naming them, when decryption left temporary files behind.
no_temp_files() {
  local left
  left=$(find "$1" -name '.patch_tmp.*')
  [ -z "$left" ] || { echo "temporary files left: $left" >&2; return 1; }
}

# expect_eq <what> <expected> <actual>: equality with both values shown on failure.
expect_eq() {
  if [ "$2" != "$3" ]; then
    printf '%s differs\n--- expected:\n%s\n--- got:\n%s\n' "$1" "$2" "$3" >&2
    return 1
  fi
}

# expect_match <what> <extended-regex> <text>: <text> has a line matching the pattern.
expect_match() {
  if ! grep -Eq -- "$2" <<<"$3"; then
    printf '%s has no line matching /%s/; got:\n%s\n' "$1" "$2" "$3" >&2
    return 1
  fi
}

# not_run_line <n>: the refusal to run the entry after <n> failed files.
not_run_line() {
  local files=files
  [ "$1" -ne 1 ] || files=file
  printf '%s %s of the package could not be decrypted; not running the patch entry' "$1" "$files"
}

# key_id_of <key-hex> <iv-hex>: the first 8 bytes of SHA-256 over the key and IV bytes, in hex.
key_id_of() {
  printf '%s%s' "$1" "$2" | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16
}

# One line as ERR_print_errors prints it: "<thread id>:error:<code>:<library>:<function>:<reason>:...".
OPENSSL_ERROR_LINE='^[0-9A-F]+:error:[0-9A-F]+:'

# as_nobody <command...>: runs the command as the unprivileged user, no supplementary groups, with the
# state directory that user owns.
as_nobody() {
  PATCH_APPLY_STATE_DIR=$NOBODY_STATE setpriv --reuid="$NOBODY_ID" --regid="$NOBODY_ID" --clear-groups "$@"
}

# The unprivileged user's state directory (need_nobody makes it).
NOBODY_STATE=/nonexistent

# need_nobody: skips the test when the unprivileged user cannot be used here, and sets NOBODY_TOOL to a
# copy of the installer that user can execute.
need_nobody() {
  as_nobody true 2>/dev/null || skip "cannot switch to uid $NOBODY_ID with setpriv (not root?)"
  as_nobody test -x "$WORK" || skip "uid $NOBODY_ID cannot reach $WORK"
  mkdir -p "$WORK/bin"
  cp "$PATCH_APPLY" "$WORK/bin/patch_apply"
  chmod 0755 "$WORK/bin/patch_apply"
  NOBODY_TOOL=$WORK/bin/patch_apply
  NOBODY_STATE=$WORK/state-nobody
  mkdir -p "$NOBODY_STATE"
  chown "$NOBODY_ID:$NOBODY_ID" "$NOBODY_STATE"
  chmod 0700 "$NOBODY_STATE"
}

# run_tool_as_nobody <args...>
run_tool_as_nobody() {
  as_nobody $PATCH_RUNNER "$NOBODY_TOOL" "$@"
}

# development_line: the last line of --version for a build with the source's own development key and IV
# (the values the build's CMake files give), empty for a build with a key of its own.
development_line() {
  local lists=("$BATS_TEST_DIRNAME/../CMakeLists.txt" "$BATS_TEST_DIRNAME/../cmake/KeyMaterial.cmake") dev_key dev_iv
  dev_key=$(cat "${lists[@]}" 2>/dev/null | sed -n 's/^set(patch_development_key "\([0-9a-f]*\)")$/\1/p')
  dev_iv=$(cat "${lists[@]}" 2>/dev/null | sed -n 's/^set(patch_development_iv "\([0-9a-f]*\)")$/\1/p')
  if [ "${PATCH_KEY_HEX,,}" = "$dev_key" ] || [ "${PATCH_IV_HEX,,}" = "$dev_iv" ]; then
    printf 'development key: the source'\''s own key and IV, known to anyone; for tests only, never for a device'
  fi
}

# preloaded <shim> <tool> [args...]: runs the tool (under $PATCH_RUNNER) with the test shim preloaded
# into it, not into the runner (qemu-user takes it with -E); the shim's settings come from the caller's
# environment.
preloaded() {
  local shim=$1
  shift
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    $PATCH_RUNNER -E "LD_PRELOAD=$shim" "$@"
  else
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD=$shim $PATCH_RUNNER "$@"
  fi
}
