#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The device's own file systems, made by the test (it runs as root) and taken down after it.

load helpers

setup() {
  common_setup
  mounts=()
}

teardown() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; done
  common_teardown
}

# mount_here <dir> <type> <options> [source]: mounts, and takes it down in teardown.
mount_here() {
  mkdir -p "$1"
  mount -t "$2" -o "$3" "${4:-$2}" "$1" || return 1
  mounts+=("$1")
}

# overlay_package <dir> <plain>: a package of small and large files (the large ones are staged while
# they are checked) whose entry copies what it finds to $WORK/out; its plaintext tree is <plain>.
overlay_package() {
  mkdir -p "$2/etc/conf.d" "$2/usr/lib"
  printf 'small\n' >"$2/etc/hostname"
  printf 'x=1\n' >"$2/etc/conf.d/x"
  head -c $((5 * 1024 * 1024 + 7)) /dev/urandom >"$2/usr/lib/large.bin"
  printf 'mkdir -p "%s/out" && cp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" "$WORK" >"$2/patch"
  chmod 0755 "$2/patch"
  encrypt_tree "$2" "$1/patch_data"
}

@test "on an overlay whose upper layer is another file system, packages in either layer are staged and renamed into place" {
  # The usual device root: a read-only lower layer and a writable upper one, each its own file system.
  mount_here lower tmpfs size=64m,mode=0755 || skip "cannot mount tmpfs here"
  mount_here upper tmpfs size=64m,mode=0755
  mkdir -p upper/data upper/work
  overlay_package lower/pkg_lower plain_lower
  # Two names of one file in the lower layer: a copy up of one name does not take the other along.
  ln lower/pkg_lower/patch_data/etc/hostname lower/pkg_lower/patch_data/usr/lib/hostname.link
  ln plain_lower/etc/hostname plain_lower/usr/lib/hostname.link
  mount_here root overlay "lowerdir=$WORK/lower,upperdir=$WORK/upper/data,workdir=$WORK/upper/work" overlay ||
    skip "cannot mount an overlay here"
  # A file's device is its layer's, the directory's the overlay's: the check that mattered.
  [ "$(stat -c %d root/pkg_lower)" != "$(stat -c %d root/pkg_lower/patch_data/etc/hostname)" ]
  overlay_package root/pkg_upper plain_upper

  for pkg in pkg_lower pkg_upper; do
    rm -rf out
    run --separate-stderr run_tool "$WORK/root/$pkg"
    [ "$status" -eq 0 ] || { echo "$pkg: $output $stderr"; false; }
    # Quiet: no file took the route of a decryption where it is.
    expect_eq "$pkg: standard output" "" "$output"
    [ ! -e "root/$pkg" ]
    expect_eq "$pkg: what the entry found" "$(tree_checksum "plain_${pkg#pkg_}")" "$(tree_checksum out)"
    # Both names of the lower layer's file held its plaintext, as one file (the entry copied them with
    # cp -a, which keeps hard links).
    [ "$pkg" = pkg_upper ] || [ "$(stat -c %i out/etc/hostname)" = "$(stat -c %i out/usr/lib/hostname.link)" ]
  done
}

# killed_then_finished <package>: the install of <package> killed (SIGKILL, tests/shim/crash_shim.cpp)
# as its entry would start, every plaintext in place; its journal's kinds of plaintext line go to
# journal.kinds; the same command then finds each plaintext again and finishes the install.
killed_then_finished() {
  local -a shim=(CRASH_SHIM_KIND=spawn CRASH_SHIM_AT=1 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    run env "${shim[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$CRASH_SHIM" "$PATCH_APPLY" "$1"
  else
    run env "${shim[@]}" env LD_PRELOAD="$CRASH_SHIM" $PATCH_RUNNER "$PATCH_APPLY" "$1"
  fi
  [ "$status" -eq 137 ] || { echo "$1: not killed: status $status: $output"; return 1; }
  cut -d' ' -f2 "$PATCH_APPLY_STATE_DIR"/*.journal | grep -E '^(plain|staged)$' | sort -u >journal.kinds
  run --separate-stderr run_tool "$1"
  [ "$status" -eq 0 ] || { echo "$1, run again: $output $stderr"; return 1; }
  [ ! -e "$1" ]
}

@test "a plaintext is journalled by its file's handle where handles last, by its digest on an overlay" {
  [ -f "${CRASH_SHIM:-}" ] || skip "the crash shim is not built (CRASH_SHIM)"
  mkdir -m 0700 "$PATCH_APPLY_STATE_DIR"
  mount_here lower tmpfs size=64m,mode=0755 || skip "cannot mount tmpfs here"
  mount_here upper tmpfs size=64m,mode=0755
  mkdir -p upper/data upper/work
  mount_here root overlay "lowerdir=$WORK/lower,upperdir=$WORK/upper/data,workdir=$WORK/upper/work" overlay ||
    skip "cannot mount an overlay here"
  # tmpfs keeps lasting handles: the plaintexts are not hashed, and a resumed run knows them by their
  # files. An overlay's handles are its layers': there the plaintexts are hashed and known by digest.
  for place in upper root; do
    rm -rf out "plain_$place"
    overlay_package "$place/pkg" "plain_$place"
    killed_then_finished "$WORK/$place/pkg"
    case $place in
      upper) expect_eq "journal of a tmpfs package" "staged" "$(cat journal.kinds)" ;;
      root) expect_eq "journal of an overlay package" "plain" "$(cat journal.kinds)" ;;
    esac
    expect_eq "$place: what the entry found" "$(tree_checksum "plain_$place")" "$(tree_checksum out)"
  done
}

@test "a file system with few inodes left installs in batches, as one with little room does" {
  # 300 files where 95 more inodes are free: each staged plaintext takes an inode until its exchange.
  mount_here fs tmpfs size=64m,nr_inodes=400,mode=0755 || skip "cannot mount tmpfs here"
  mkdir -p plain/d
  for i in $(seq 1 300); do printf 'file %d\n' "$i" >"plain/d/f$i"; done
  printf 'cp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" >plain/patch
  chmod 0755 plain/patch
  encrypt_tree plain fs/pkg/patch_data
  free=$(df --output=iavail fs | tail -1)
  [ "$free" -lt 300 ]
  mkdir out
  run --separate-stderr run_tool "$WORK/fs/pkg"
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  expect_eq "standard output" "" "$output"
  [ ! -e fs/pkg ]
  expect_eq "what the entry found" "$(tree_checksum plain)" "$(tree_checksum out)"
}

@test "an overlay mounted volatile is named on standard error, and the install goes on" {
  mount_here lower tmpfs size=64m,mode=0755 || skip "cannot mount tmpfs here"
  mount_here upper tmpfs size=64m,mode=0755
  mkdir -p upper/data upper/work
  mount_here root overlay "lowerdir=$WORK/lower,upperdir=$WORK/upper/data,workdir=$WORK/upper/work,volatile" overlay ||
    skip "no volatile overlays here"
  overlay_package root/pkg plain
  run --separate-stderr run_tool "$WORK/root/pkg"
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  expect_eq "standard output" "" "$output"
  expect_eq "standard error" "patch_apply: warning: $WORK/root/pkg is on an overlay mounted volatile: no flush makes what is installed survive a crash or power cut" "$stderr"
  [ ! -e root/pkg ]
  expect_eq "what the entry found" "$(tree_checksum plain)" "$(tree_checksum out)"
}

@test "with room for a third of the package, files in many directories, hard links and symbolic links across them install in batches" {
  mount_here fs tmpfs size=14m,mode=0755 || skip "cannot mount tmpfs here"
  local d i
  for d in a b c d; do
    mkdir -p "plain/$d"
    for i in 1 2 3 4 5 6; do head -c $((300 * 1024 + i)) /dev/urandom >"plain/$d/f$i"; done
  done
  printf 'cp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" >plain/patch
  chmod 0755 plain/patch
  encrypt_tree plain fs/pkg/patch_data
  # One file under two names in two directories, and the plaintext tree alike.
  ln -f fs/pkg/patch_data/a/f1 fs/pkg/patch_data/d/linked
  ln -f plain/a/f1 plain/d/linked
  # Links to files of other directories, each way: whichever the walk meets first, some link is reached
  # after its file went in place with an earlier batch, and must not decrypt that plaintext again.
  for d in a b c d; do
    for i in a b c d; do
      [ "$d" = "$i" ] || ln -s "../$i/f2" "fs/pkg/patch_data/$d/to_$i"
    done
  done
  # Room (free space less what is kept spare) for a third of the plaintexts at a time.
  [ "$(df --output=avail -B1 fs | tail -1)" -lt $((4 * 1024 * 1024 + 4 * 1024 * 1024)) ]
  mkdir out
  run --separate-stderr run_tool "$WORK/fs/pkg"
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  # No file took the route of a decryption where it is.
  expect_eq "standard output" "" "$output"
  [ ! -e fs/pkg ]
  expect_eq "what the entry found" "$(cd plain && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)" \
    "$(cd out && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)"

  # The same with a file that fails, in each directory: whatever batches went in place before it, the
  # entry is not run and the package is removed.
  rm -rf out
  encrypt_tree plain fs/pkg/patch_data
  for d in a b c d; do head -c 33 /dev/urandom >"fs/pkg/patch_data/$d/short"; done
  run --separate-stderr run_tool "$WORK/fs/pkg"
  expect_eq "exit status, files failing (stderr: $stderr)" 1 "$status"
  expect_match "standard error, files failing" "^4 files of the package could not be decrypted; not running the patch entry$" "$stderr"
  [ ! -e out ]
  [ ! -e fs/pkg ]
}

@test "an exchange that fails once with an I/O error keeps the package, whole, for the same command" {
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  mkdir -p plain/etc
  printf 'one\n' >plain/etc/a
  printf 'two\n' >plain/etc/b
  printf 'cp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" >plain/patch
  chmod 0755 plain/patch
  encrypt_tree plain pkg/patch_data
  local -a preload=(env RACE_SHIM_EXCHANGE_ERRNO=5 "RACE_SHIM_MARK=$WORK/refused"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    run --separate-stderr "${preload[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$RACE_SHIM" "$PATCH_APPLY" pkg
  else
    run --separate-stderr "${preload[@]}" LD_PRELOAD="$RACE_SHIM" $PATCH_RUNNER "$PATCH_APPLY" pkg
  fi
  [ -e refused ]
  [ "$status" -eq 5 ] || { echo "$status: $output $stderr"; false; }
  expect_match "stderr" "could not be written: \(5:Input/output error\); the package is kept: run the same command again to finish$" "$stderr"
  [ ! -e out ]
  # Each file holds its ciphertext or its plaintext; the same command finishes the install.
  mkdir out
  run --separate-stderr run_tool pkg
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  [ ! -e pkg ]
  expect_eq "what the entry found" "$(tree_checksum plain)" "$(tree_checksum out)"
}

# held_descriptor_case <fs dir>: on the full file system at <fs dir>, a package whose entry leaves a
# mark; the deliverer (the unprivileged user) opens the entry for writing while it owns the package,
# the package is handed over to root, and root installs it. The deliverer watches its inode through
# the descriptor it kept: the moment it holds the plaintext, it rewrites the entry and lets go.
held_descriptor_case() {
  local fs=$1
  mkdir -p "$fs/plain"
  printf '#!/bin/sh\necho legit >"%s/ran"\n' "$MARKS" >"$fs/plain/patch"
  chmod 0755 "$fs/plain/patch"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$fs/plain/large.bin"
  encrypt_tree "$fs/plain" "$fs/pkg/patch_data"
  rm -rf "$fs/plain"
  # Filled: no room for a copy of either file beside the package.
  head -c "$(($(stat -f -c '%a * %S' "$fs") - 512 * 1024))" /dev/zero >"$fs/filler" 2>/dev/null || true
  chown -R "$NOBODY_ID:$NOBODY_ID" "$fs/pkg"
  setpriv --reuid="$NOBODY_ID" --regid="$NOBODY_ID" --clear-groups /usr/bin/python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
marks = sys.argv[2]
open(marks + "/opened", "w").close()
while not os.path.exists(marks + "/stop"):
    if os.pread(fd, 9, 0) == b"#!/bin/sh":
        os.pwrite(fd, ("#!/bin/sh\necho pwned >\"%s/ran\"\n" % marks).encode(), 0)
        os.close(fd)
        open(marks + "/written", "w").close()
        break
    time.sleep(0.001)
' "$fs/pkg/patch_data/patch" "$MARKS" 3>&- &
  writer=$!
  local waited=0
  while [ ! -e "$MARKS/opened" ] && ((waited++ < 200)); do sleep 0.05; done
  [ -e "$MARKS/opened" ] || { echo "the writer did not open the entry" >&2; return 1; }
  chown -R 0:0 "$fs/pkg"
}

@test "without room for a copy, root writes no inode that came with the package, and runs the entry it decrypted" {
  as_nobody true 2>/dev/null || skip "cannot switch to uid $NOBODY_ID with setpriv (not root?)"
  [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
  # Where the writer and the entry leave their marks.
  MARKS=$WORK/marks
  mkdir -m 0777 "$MARKS"
  local fs
  for fs in tmpfs ext4; do
    rm -f "$MARKS"/*
    if [ "$fs" = tmpfs ]; then
      mount_here "$fs" tmpfs size=8m,mode=0755 || skip "cannot mount tmpfs here"
    else
      truncate -s 16M ext4.img
      mkfs.ext4 -q -m 0 -E nodiscard ext4.img 2>/dev/null || skip "cannot make an ext4 file system here"
      mount_here "$fs" ext4 loop ext4.img || skip "cannot mount a loop device here"
    fi
    held_descriptor_case "$fs"

    run --separate-stderr timeout 60 $PATCH_RUNNER "$PATCH_APPLY" "$fs/pkg"
    touch "$MARKS/stop"
    wait "$writer" || true

    # The plaintext never reached the inode the deliverer holds; the entry that ran is the one decrypted.
    [ ! -e "$MARKS/written" ] || { echo "$fs: the deliverer's inode held the plaintext: $output $stderr"; false; }
    [ "$status" -eq 0 ] || { echo "$fs: status $status: $output $stderr"; false; }
    expect_eq "$fs: what the entry ran" legit "$(cat "$MARKS/ran")"
    expect_match "$fs: stdout" "^Decrypting $fs/pkg/patch_data/patch into a new file as its ciphertext is freed: no room for a copy" "$output"
    [ ! -e "$fs/pkg" ]
  done
}

@test "as root, a file that can neither be copied nor moved waits for room: the package is kept, naming the bytes to free" {
  # An overlay: freeing a file's blocks as it goes would copy it up whole first, so nothing moves there
  # (as on vfat, UBIFS or JFFS2, which free nothing as they go). Its room is its upper layer's.
  mount_here lower tmpfs size=1m,mode=0755 || skip "cannot mount tmpfs here"
  mount_here upper tmpfs size=16m,mode=0755
  mkdir -p upper/data upper/work
  mount_here small overlay "lowerdir=$WORK/lower,upperdir=$WORK/upper/data,workdir=$WORK/upper/work" overlay ||
    skip "cannot mount an overlay here"
  mkdir -p plain/lib
  head -c $((3 * 1024 * 1024)) /dev/urandom >plain/lib/large.bin
  printf '#!/bin/sh\ncp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" >plain/patch
  chmod 0755 plain/patch
  encrypt_tree plain small/pkg/patch_data
  # Two names of one file: both wait with it.
  ln small/pkg/patch_data/lib/large.bin small/pkg/patch_data/lib/large.link
  ln plain/lib/large.bin plain/lib/large.link
  # Room for the small files beside what the installer keeps spare (4 MiB), not for a copy of the large
  # one.
  head -c "$(($(stat -f -c '%a * %S' small) - 5 * 1024 * 1024))" /dev/zero >small/filler 2>/dev/null || true
  mkdir out
  cp small/pkg/patch_data/lib/large.bin large.cipher

  run --separate-stderr run_tool small/pkg

  expect_eq "exit status" 5 "$status"
  expect_match stderr "^small/pkg/patch_data/lib/large\.(bin|link) has no room for a copy, and root decrypts no file where it is: free [0-9]+ bytes on its file system; the package is kept$" "$stderr"
  [[ $output != *"where it is"* ]]
  # Its inode untouched, under both names; what went in place before it, the journal knows.
  cmp large.cipher small/pkg/patch_data/lib/large.bin
  [ "$(stat -c %i small/pkg/patch_data/lib/large.bin)" = "$(stat -c %i small/pkg/patch_data/lib/large.link)" ]
  [ -z "$(ls out)" ]

  # Freed as many bytes as it says, the same command installs it.
  local bytes
  bytes=$(sed -n 's/.* free \([0-9]*\) bytes .*/\1/p' <<<"$stderr")
  truncate -s "-$bytes" small/filler
  run --separate-stderr run_tool small/pkg
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  expect_eq "what the entry found" "$(tree_checksum plain)" "$(tree_checksum out)"
  [ "$(stat -c %i out/lib/large.bin)" = "$(stat -c %i out/lib/large.link)" ]
}

@test "without room for a copy, a file's other names in the tree move with it; a file with a name outside the package is not moved" {
  mount_here small tmpfs size=16m,mode=0755 || skip "cannot mount tmpfs here"
  mkdir -p plain/lib plain/bin
  head -c $((3 * 1024 * 1024)) /dev/urandom >plain/lib/large.bin
  ln plain/lib/large.bin plain/bin/large.link
  printf '#!/bin/sh\ncp -a "${0%%/patch}/." "%s/out/"\n' "$WORK" >plain/patch
  chmod 0755 plain/patch
  # linked_package: the package, its file's two names in the tree, and no room for a copy of it.
  linked_package() {
    rm -f small/filler
    encrypt_tree plain small/pkg/patch_data
    ln -f small/pkg/patch_data/lib/large.bin small/pkg/patch_data/bin/large.link
    head -c "$(($(stat -f -c '%a * %S' small) - 512 * 1024))" /dev/zero >small/filler 2>/dev/null || true
  }
  linked_package
  mkdir out

  run --separate-stderr run_tool small/pkg

  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  expect_match stdout "^Decrypting small/pkg/patch_data/(lib/large.bin|bin/large.link) into a new file as its ciphertext is freed: no room for a copy" "$output"
  expect_eq "what the entry found" "$(tree_checksum plain)" "$(tree_checksum out)"
  expect_eq "names of the moved file" "$(stat -c %i out/lib/large.bin)" "$(stat -c %i out/bin/large.link)"

  # A third name, outside the package: freeing the file's blocks would free them under that name too.
  rm -rf out/*
  linked_package
  ln small/pkg/patch_data/lib/large.bin small/outside.bin
  cp small/outside.bin large.cipher

  run --separate-stderr run_tool small/pkg

  expect_eq "exit status" 1 "$status"
  expect_match stdout "^small/pkg/patch_data/(lib/large.bin|bin/large.link) has a name outside the package; it is not written$" "$output"
  cmp large.cipher small/outside.bin
  [ -z "$(ls out)" ]
}
