#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Black-box tests of patch_pack: packages checked against the openssl command line tool (every file it
# writes must decrypt with `openssl enc -d`, and trees encrypted with `openssl enc` must pass --verify),
# round trips through patch_apply, the refusals (nothing may be left behind), --verify's report, the
# command line, terminating signals and the installed files.

load helpers
load listing_shim

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  if [ ! -x "$PATCH_PACK" ]; then
    echo "patch_pack not found at $PATCH_PACK (set PATCH_PACK)" >&2
    return 1
  fi
}

teardown() {
  common_teardown
}

pack() {
  $PATCH_RUNNER "$PATCH_PACK" "$@"
}

# make_source <dir>: a plaintext tree with what a package may hold: the patch entry, empty and
# block-edge sizes, a file larger than two read chunks, hidden entries, set-ID, sticky and read-only
# modes, a name with spaces, and links to a file, to a directory and up to the root.
make_source() {
  local s=$1
  mkdir -p "$s/sub/deeper" "$s/readonly" "$s/.hidden_dir"
  printf '#!/bin/sh\necho "entry ran"\n' >"$s/patch"
  chmod 0755 "$s/patch"
  : >"$s/empty"
  printf '%015d' 7 >"$s/fifteen"
  head -c 16 /dev/urandom >"$s/sixteen"
  head -c 17 /dev/urandom >"$s/seventeen"
  head -c $((300 * 1024 + 3)) /dev/urandom >"$s/sub/big"
  echo "hidden text" >"$s/.hidden"
  echo "inner text" >"$s/sub/deeper/inner"
  chmod 0640 "$s/sub/deeper/inner"
  echo "spaced" >"$s/sub/with space"
  printf '#!/bin/sh\necho tool\n' >"$s/setuid_tool"
  chmod 4755 "$s/setuid_tool"
  echo "kept" >"$s/.hidden_dir/kept"
  chmod 1750 "$s/.hidden_dir"
  chmod 0750 "$s/sub"
  echo "read only" >"$s/readonly/file"
  chmod 0444 "$s/readonly/file"
  chmod 0555 "$s/readonly"
  ln -s sub/deeper/inner "$s/link_to_file"
  ln -s sub "$s/link_to_dir"
  ln -s ../.. "$s/sub/deeper/to_root"
  chmod 0751 "$s"
}

# same_bytes <plain> <cipher>: openssl decrypts <cipher> to exactly the bytes of <plain>.
same_bytes() {
  openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$2" -out "$WORK/decrypted" ||
    { echo "openssl cannot decrypt $2" >&2; return 1; }
  cmp "$1" "$WORK/decrypted" || { echo "$2 does not decrypt to $1" >&2; return 1; }
}

# only_entries <dir> <names...>: <dir> holds exactly these names (nothing left beside them).
only_entries() {
  local dir=$1
  shift
  expect_eq "entries of $dir" "$(printf '%s\n' "$@" | LC_ALL=C sort)" "$(ls -A "$dir" | LC_ALL=C sort)"
}

# has_line <what> <line> <text>: <text> has exactly this line.
has_line() {
  grep -qxF -- "$2" <<<"$3" || { printf '%s has no line "%s"; got:\n%s\n' "$1" "$2" "$3" >&2; return 1; }
}

# encrypt_with_other_key <plain-file> <out>: ciphertext under a key that is not the package key, and
# one that openssl itself cannot decrypt with the package key (a wrong key gives valid padding now and
# then; the plaintext is varied until it does not).
encrypt_with_other_key() {
  local i
  for i in 1 2 3 4 5 6 7 8; do
    { cat "$1"; printf '%d' "$i"; } | encrypt "$OTHER_KEY_HEX" >"$2"
    decrypt_check "$2" || return 0
  done
  echo "no wrong-key fixture found" >&2
  return 1
}

@test "every file patch_pack writes decrypts with openssl to the source bytes; tree, modes and links kept" {
  make_source src
  run --separate-stderr pack src pkg
  [ "$status" -eq 0 ]
  expect_eq "stdout" "" "$output"
  expect_eq "stderr" "" "$stderr"

  only_entries . src pkg
  only_entries pkg metadata patch_data
  expect_eq "tree" "$(tree_listing src)" "$(tree_listing pkg/patch_data)"
  expect_eq "root mode" "$(stat -c %a src)" "$(stat -c %a pkg/patch_data)"
  local rel
  while IFS= read -r -d '' rel; do
    same_bytes "src/$rel" "pkg/patch_data/$rel"
  done < <(cd src && find . -type f -printf '%P\0')
  # Ciphertext, not plaintext: whole blocks, and the text is not there.
  [ "$(stat -c %s pkg/patch_data/empty)" -eq 16 ]
  [ "$(stat -c %s pkg/patch_data/sixteen)" -eq 32 ]
  ! grep -rqs "hidden text" pkg
  no_temp_files pkg

  run --separate-stderr pack --verify pkg
  [ "$status" -eq 0 ]
  expect_eq "verify stdout" "pkg/patch_data: all $(find src -type f | wc -l) files decrypt with valid padding; patch entry present" "$output"
  expect_eq "verify stderr" "" "$stderr"
}

@test "a tree encrypted file by file with openssl passes --verify" {
  make_source plain
  encrypt_tree plain pkg/patch_data
  ln -s sub/deeper/inner pkg/patch_data/link_to_file
  run --separate-stderr pack --verify pkg
  [ "$status" -eq 0 ]
  expect_eq "stdout" "pkg/patch_data: all $(find plain -type f | wc -l) files decrypt with valid padding; patch entry present" "$output"
  expect_eq "stderr" "" "$stderr"
}

@test "pack then patch_apply gives back the source tree exactly and runs its entry" {
  make_source src
  # The entry copies the decrypted tree aside before patch_apply removes the package.
  printf '#!/bin/sh\ncp -a "$(dirname "$0")" "$SNAPSHOT"\necho "entry ran"\n' >src/patch
  chmod 0755 src/patch
  run pack src pkg
  [ "$status" -eq 0 ]

  export SNAPSHOT=$WORK/snapshot
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ]
  expect_eq "apply stdout" "entry ran" "$output"
  expect_eq "apply stderr" "" "$stderr"
  [ ! -e pkg ]
  expect_eq "tree and contents" "$(tree_checksum src)" "$(tree_checksum snapshot)"
  expect_eq "root mode" "$(stat -c %a src)" "$(stat -c %a snapshot)"
}

@test "the bundled demo source packs, verifies and installs" {
  run --separate-stderr pack "$BATS_TEST_DIRNAME/../examples/demo-source" pkg
  [ "$status" -eq 0 ]
  expect_eq "stderr" "" "$stderr"
  run pack --verify pkg
  [ "$status" -eq 0 ]
  PATCH_DEMO_TARGET=$WORK/target run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 0 ]
  expect_match "entry output" "^demo patch: installed into $WORK/target$" "$output"
  expect_match "report" "^bin/hello says: Hello from the demo package$" "$(cat target/INSTALLED)"
  [ -x target/bin/hello ]
  [ -f target/.release ]
  [ ! -e pkg ]
}

# refusal_fixture <case>: turns a valid source "src" in the current directory into the case's fixture.
refusal_fixture() {
  case $1 in
  missing-source) rm -rf src ;;
  source-is-a-file) rm -rf src && echo x >src ;;
  no-patch-entry) rm src/patch ;;
  patch-entry-is-a-directory) rm src/patch && mkdir src/patch ;;
  patch-entry-is-a-link) mv src/patch src/real_patch && ln -s real_patch src/patch ;;
  named-pipe) mkfifo src/sub/pipe ;;
  socket) python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' src/sub/sock ;;
  link-climbing-out) mkdir outside && ln -s ../../outside src/sub/out ;;
  link-out-and-back-in) ln -s ../src/file src/back ;;
  absolute-link-into-the-tree) ln -s "$PWD/src/file" src/abs ;;
  dangling-link) ln -s nothing src/dangling ;;
  link-loop) ln -s loop_b src/loop_a && ln -s loop_a src/loop_b ;;
  destination-not-empty) mkdir pkg && echo keep >pkg/keep ;;
  destination-is-a-file) echo keep >pkg ;;
  destination-is-a-link-to-an-empty-dir) mkdir empty && ln -s empty pkg ;;
  destination-inside-source) ;;
  source-inside-destination) mkdir outer && mv src outer/src ;;
  destination-directory-missing) ;;
  destination-ends-in-dot) mkdir pkg ;;
  esac
}

@test "refusals: a clear message, exit status 1, and nothing created or changed" {
  # case | arguments | expected line on standard error
  local cases='
missing-source|src pkg|patch_pack: source src does not exist
source-is-a-file|src pkg|patch_pack: source src is not a directory
no-patch-entry|src pkg|patch_pack: src has no patch entry: src/patch is missing
patch-entry-is-a-directory|src pkg|patch_pack: src/patch: the patch entry must be a regular file
patch-entry-is-a-link|src pkg|patch_pack: src/patch: the patch entry must be a regular file
named-pipe|src pkg|patch_pack: src/sub/pipe: named pipe: only regular files, directories and symbolic links can be packed
socket|src pkg|patch_pack: src/sub/sock: socket: only regular files, directories and symbolic links can be packed
link-climbing-out|src pkg|patch_pack: src/sub/out: link leads outside the source tree
link-out-and-back-in|src pkg|patch_pack: src/back: link leads outside the source tree
absolute-link-into-the-tree|src pkg|patch_pack: src/abs: absolute link: only a relative link stays inside the source tree
dangling-link|src pkg|patch_pack: src/dangling: link leads nowhere (2:No such file or directory)
link-loop|src pkg|patch_pack: src/loop_a: too many levels of symbolic links
destination-not-empty|src pkg|patch_pack: destination pkg exists and is not an empty directory (--force replaces it)
destination-is-a-file|src pkg|patch_pack: destination pkg exists and is not an empty directory (--force replaces it)
destination-is-a-link-to-an-empty-dir|src pkg|patch_pack: destination pkg exists and is not an empty directory (--force replaces it)
destination-inside-source|src src/sub/pkg|patch_pack: destination src/sub/pkg lies inside the source tree src
source-inside-destination|--force outer/src outer|patch_pack: source outer/src lies inside outer, which --force would replace
destination-directory-missing|src nodir/pkg|patch_pack: cannot reach the directory of the destination: nodir (2:No such file or directory)
destination-ends-in-dot|--force src pkg/.|patch_pack: destination '\''pkg/.'\'' must end in a name, not in '\''.'\'', '\''..'\'' or '\''/'\''
'
  local name args expected before
  while IFS='|' read -r name args expected; do
    [ -n "$name" ] || continue
    mkdir "$WORK/$name"
    cd "$WORK/$name"
    mkdir -p src/sub
    printf '#!/bin/sh\n' >src/patch
    chmod 0755 src/patch
    echo data >src/file
    refusal_fixture "$name"
    before=$(tree_checksum .)
    # shellcheck disable=SC2086
    run --separate-stderr pack $args
    [ "$status" -eq 1 ] || { echo "$name: exit status $status" >&2; return 1; }
    expect_eq "$name: stdout" "" "$output"
    has_line "$name: stderr" "$expected" "$stderr"
    expect_eq "$name: files after the run" "$before" "$(tree_checksum .)"
  done <<<"$cases"
}

@test "every problem in the source tree is reported before anything is created" {
  make_source src
  mkfifo src/sub/pipe
  ln -s ../../.. src/sub/deeper/out
  rm src/patch
  run --separate-stderr pack src pkg
  [ "$status" -eq 1 ]
  expect_eq "stderr" "patch_pack: src has no patch entry: src/patch is missing
patch_pack: src/sub/deeper/out: link leads outside the source tree
patch_pack: src/sub/pipe: named pipe: only regular files, directories and symbolic links can be packed" "$stderr"
  only_entries . src
}

@test "files and directories the packer cannot read are refused up front" {
  as_nobody true 2>/dev/null || skip "cannot switch to uid $NOBODY_ID with setpriv (not root?)"
  mkdir bin out src
  cp "$PATCH_PACK" bin/patch_pack
  chmod 0755 bin/patch_pack
  chown "$NOBODY_ID:$NOBODY_ID" out
  printf '#!/bin/sh\n' >src/patch
  chmod 0755 src/patch
  echo secret >src/secret
  chmod 0000 src/secret
  mkdir src/private
  chmod 0700 src/private
  run --separate-stderr as_nobody $PATCH_RUNNER "$WORK/bin/patch_pack" src out/pkg
  [ "$status" -eq 1 ]
  expect_eq "stderr" "patch_pack: src/private: cannot open directory (13:Permission denied)
patch_pack: src/secret: cannot read (13:Permission denied)" "$stderr"
  only_entries out
}

@test "a failure while writing the package leaves nothing behind" {
  make_source src
  # Files may grow to 100 KiB only, and the signal that would end the tool is ignored: writing the
  # 300 KiB file fails with EFBIG halfway through the package.
  run --separate-stderr bash -c 'trap "" XFSZ; ulimit -f 100; exec "$@"' _ $PATCH_RUNNER "$PATCH_PACK" src pkg
  [ "$status" -eq 1 ]
  expect_eq "stdout" "" "$output"
  expect_eq "stderr" "fwrite fail (27:File too large)
patch_pack: src/sub/big: cannot encrypt" "$stderr"
  only_entries . src
}

@test "a broken OPENSSL_CONF file: the package is still made and checked, the file's errors shown" {
  make_source src
  printf '[[[ broken\n' >broken.cnf
  OPENSSL_CONF=$WORK/broken.cnf run --separate-stderr pack src pkg
  [ "$status" -eq 0 ]
  same_bytes src/sub/big pkg/patch_data/sub/big
  [ "${#stderr_lines[@]}" -ge 1 ]
  local line
  for line in "${stderr_lines[@]}"; do
    expect_match "stderr" "${OPENSSL_ERROR_LINE}configuration file routines:" "$line"
  done
  OPENSSL_CONF=$WORK/broken.cnf run --separate-stderr pack --verify pkg
  [ "$status" -eq 0 ]
  expect_match "stdout" "^pkg/patch_data: all [0-9]+ files decrypt" "$output"
}

@test "an empty destination directory is used as it is, trailing slashes and all" {
  make_source src
  mkdir pkg
  run --separate-stderr pack src/ pkg/
  [ "$status" -eq 0 ]
  expect_eq "stderr" "" "$stderr"
  only_entries . src pkg
  same_bytes src/sub/big pkg/patch_data/sub/big
}

@test "--force replaces a destination of any kind, and only the link when it is a link" {
  make_source src
  local kind
  for kind in directory file link; do
    rm -rf pkg kept
    case $kind in
    directory) mkdir -p pkg/patch_data/old && echo old >pkg/old ;;
    file) echo old >pkg ;;
    link) mkdir kept && echo old >kept/old && ln -s kept pkg ;;
    esac
    run --separate-stderr pack --force src pkg
    [ "$status" -eq 0 ] || { echo "$kind: $stderr" >&2; return 1; }
    [ -d pkg ] && [ ! -L pkg ]
    only_entries pkg metadata patch_data
    expect_eq "$kind: tree" "$(tree_listing src)" "$(tree_listing pkg/patch_data)"
    if [ "$kind" = link ]; then
      only_entries . src pkg kept
      only_entries kept old
    else
      only_entries . src pkg
    fi
  done
}

@test "a patch entry without an execute bit is packed with a warning" {
  make_source src
  chmod 0644 src/patch
  run --separate-stderr pack src pkg
  [ "$status" -eq 0 ]
  expect_eq "stderr" "patch_pack: warning: src/patch is not executable; patch_apply's shell will not run it" "$stderr"
  [ "$(stat -c %a pkg/patch_data/patch)" = 644 ]
}

@test "sources others may write are packed with a warning, and the package lets no other user write them" {
  make_source src
  chmod 0666 src/empty
  chmod 0775 src/sub/deeper
  chmod 2770 src/fifteen
  run --separate-stderr pack src pkg
  [ "$status" -eq 0 ]
  expect_eq "stderr" "$(printf '%s\n' \
    "patch_pack: warning: src/empty is writable by others; the package does not let others write it" \
    "patch_pack: warning: src/fifteen is writable by its group; the package does not let others write it" \
    "patch_pack: warning: src/sub/deeper is writable by its group; the package does not let others write it" |
    LC_ALL=C sort)" "$(LC_ALL=C sort <<<"$stderr")"
  # Other-write goes; group write stays (a package handed to root is in root's group).
  expect_eq "modes" "664 775 2770" "$(stat -c %a pkg/patch_data/empty pkg/patch_data/sub/deeper pkg/patch_data/fifteen | xargs)"
  grep -qx 'file 0664 16 empty' pkg/metadata
}

@test "--verify names each tampered file with its reason and writes nothing" {
  make_source src
  run pack src pkg
  [ "$status" -eq 0 ]
  truncate -s 17 pkg/patch_data/sixteen
  encrypt_with_other_key src/sub/deeper/inner pkg/patch_data/sub/deeper/inner
  # An empty file is left as it is by the installer (there is nothing to decrypt): no problem.
  : >pkg/patch_data/.hidden
  # A last block whose padding count is 0, which no padding allows, whatever the key.
  { head -c 307200 src/sub/big; printf '%015d\0' 0; } |
    openssl enc -aes-256-cbc -nopad -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" >pkg/patch_data/sub/big
  local before
  before=$(tree_checksum pkg)

  run --separate-stderr pack --verify pkg
  [ "$status" -eq 1 ]
  expect_eq "stdout" "pkg/patch_data/sixteen: length 17 is not a multiple of 16
pkg/patch_data/sub/big: bad padding or wrong key
pkg/patch_data/sub/deeper/inner: bad padding or wrong key" "$output"
  expect_eq "stderr" "patch_pack: pkg failed verification: 3 problems" "$stderr"
  expect_eq "package after --verify" "$before" "$(tree_checksum pkg)"
}

@test "--verify reports a missing patch entry, special files and links leaving the package, without following them" {
  mkdir -p pkg/patch_data/sub outside
  printf 'good\n' | encrypt >pkg/patch_data/sub/good
  printf 'not a ciphertext' >outside/bad
  ln -s ../../outside pkg/patch_data/sub/out
  ln -s ../../../outside/bad pkg/patch_data/out_file
  ln -s sub/good pkg/patch_data/inside
  mkfifo pkg/patch_data/pipe

  run --separate-stderr pack --verify pkg
  [ "$status" -eq 1 ]
  expect_eq "stdout" "pkg/patch_data/out_file: link leads outside the package
pkg/patch_data/pipe: not a regular file
pkg/patch_data/sub/out: link leads outside the package
patch entry pkg/patch_data/patch is missing" "$output"
  expect_eq "stderr" "patch_pack: pkg failed verification: 4 problems" "$stderr"
}

@test "--verify names a file it cannot read" {
  as_nobody true 2>/dev/null || skip "cannot switch to uid $NOBODY_ID with setpriv (not root?)"
  mkdir bin
  cp "$PATCH_PACK" bin/patch_pack
  chmod 0755 bin/patch_pack
  mkdir -p pkg/patch_data
  printf '#!/bin/sh\n' | encrypt >pkg/patch_data/patch
  printf 'kept from others' | encrypt >pkg/patch_data/secret
  chmod 0644 pkg/patch_data/patch
  chmod 0000 pkg/patch_data/secret
  run --separate-stderr as_nobody $PATCH_RUNNER "$WORK/bin/patch_pack" --verify pkg
  [ "$status" -eq 1 ]
  expect_eq "stdout" "pkg/patch_data/secret: cannot read (13:Permission denied)" "$output"
  expect_eq "stderr" "patch_pack: pkg failed verification: 1 problem" "$stderr"
}

@test "--verify names a directory whose listing breaks off: the names it never saw are not passed" {
  [ -f "${LISTING_SHIM:-}" ] || skip "the listing shim is not built (LISTING_SHIM)"
  mkdir -p pkg/patch_data/sub
  printf '#!/bin/sh\n' | encrypt >pkg/patch_data/patch
  local f
  for f in a b c; do printf 'in sub: %s\n' "$f" | encrypt >"pkg/patch_data/sub/$f"; done
  local err
  for err in EIO EUCLEAN; do
    run --separate-stderr with_broken_listing /pkg/patch_data/sub 1 1 "$err" "$PATCH_PACK" --verify pkg
    [ -e listing.broke ]
    [ "$status" -eq 1 ]
    expect_eq "stdout ($err)" "pkg/patch_data/sub: cannot read directory $(errno_words "$err")" "$output"
    expect_eq "stderr ($err)" "patch_pack: pkg failed verification: 1 problem" "$stderr"
  done
}

@test "--verify of a package without a patch tree fails with a message" {
  mkdir pkg
  run --separate-stderr pack --verify pkg
  [ "$status" -eq 1 ]
  expect_eq "stdout" "pkg/patch_data: cannot open directory (2:No such file or directory)" "$output"
  run --separate-stderr pack --verify missing
  [ "$status" -eq 1 ]
  expect_eq "stderr" "patch_pack: cannot open package missing (2:No such file or directory)" "$stderr"
}

@test "--help and --version on standard output, exit 0" {
  run --separate-stderr pack --help
  [ "$status" -eq 0 ]
  expect_eq "stderr" "" "$stderr"
  expect_match "help" "^usage: patch_pack \[--force\] \[--sign <key.pem>\] \[--package-version V\] \[--oldest-installer V\] <source-dir> <package-dir>$" "$output"
  expect_match "help" "^ +patch_pack --verify \[--key <pub.pem>\] <package-dir>$" "$output"
  expect_match "help" "^ +--force " "$output"

  local version
  version=$(sed -n 's/^project(patch_apply VERSION \([0-9.]*\).*/\1/p' "$BATS_TEST_DIRNAME/../CMakeLists.txt")
  [ -n "$version" ]
  run --separate-stderr pack --version
  [ "$status" -eq 0 ]
  local expected
  expected="patch_pack $version
key id: $(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")"
  [ -z "$(development_line)" ] || expected+=$'\n'"$(development_line)"
  expect_eq "version" "$expected" "$output"
  expect_eq "stderr" "" "$stderr"
}

@test "wrong usage: the reason and the usage on standard error, exit 2, nothing created" {
  make_source src
  local args
  while IFS= read -r args; do
    # shellcheck disable=SC2086
    run --separate-stderr pack $args
    [ "$status" -eq 2 ] || { echo "'$args': exit status $status" >&2; return 1; }
    expect_eq "'$args': stdout" "" "$output"
    expect_match "'$args': stderr" "^usage: patch_pack \[--force\] \[--sign <key.pem>\] \[--package-version V\] \[--oldest-installer V\] <source-dir> <package-dir>$" "$stderr"
    expect_match "'$args': stderr" "^patch_pack: " "$stderr"
    only_entries . src
  done <<'EOF'

src
src pkg extra
--verify
--verify pkg extra
--force --verify pkg
--bogus src pkg
-f src pkg
--sign
--sign src pkg
--verify --sign key.pem pkg
--key pub.pem src pkg
--package-version
--package-version v1 src pkg
--verify --package-version 1 pkg
--oldest-installer
--oldest-installer v1 src pkg
--verify --oldest-installer 1.1.0 pkg
EOF
}

@test "SIGTERM, SIGHUP or SIGINT in the middle of a file leave neither package nor temporary files" {
  # Valgrind's leak check counts the buffers of a process that a signal ends mid-function as lost.
  [[ $PATCH_RUNNER != *valgrind* ]] || skip "a run ended by a signal cannot pass valgrind's leak check"
  make_source src
  # Large enough to be caught while it is encrypted (a sparse file costs no disk to read).
  truncate -s 512M src/zz_big
  local sig pid status
  for sig in TERM HUP INT; do
    # A background job starts with SIGINT ignored; the tool must see it as from a terminal.
    env --default-signal=INT $PATCH_RUNNER "$PATCH_PACK" src pkg &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! compgen -G "pkg.tmp.*/patch_data/.patch_tmp.*" >/dev/null; do :; done
    kill -s "$sig" "$pid"
    status=0
    wait "$pid" || status=$?
    expect_eq "$sig: exit status" "$((128 + $(kill -l "$sig")))" "$status"
    only_entries . src
    no_temp_files .
  done
}

@test "cmake --install: the apply and pack components each put one tool and its manual page in place" {
  local build
  build=$(dirname "$PATCH_PACK")
  [ -f "$build/cmake_install.cmake" ] || skip "$PATCH_PACK is not in a CMake build directory"
  run cmake --install "$build" --component apply --prefix "$WORK/device"
  [ "$status" -eq 0 ]
  expect_eq "the apply component" "bin/patch_apply
share/man/man1/patch_apply.1" "$(cd device && find . -type f -printf '%P\n' | LC_ALL=C sort)"
  run cmake --install "$build" --component pack --prefix "$WORK/host"
  [ "$status" -eq 0 ]
  expect_eq "the pack component" "bin/patch_pack
share/man/man1/patch_pack.1" "$(cd host && find . -type f -printf '%P\n' | LC_ALL=C sort)"
  [ -x device/bin/patch_apply ]
  run $PATCH_RUNNER host/bin/patch_pack --version
  [ "$status" -eq 0 ]
  expect_match "installed version" "^patch_pack [0-9]" "$output"
}
