#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Runs interrupted at every step that changes what is on disk: a test-only preloaded library
# (tests/shim/crash_shim.cpp) kills the installer with SIGKILL, as a watchdog or a power cut would end
# it, right before the k-th write, write of the record, exchange, removal, flush, or start of the patch
# entry, for every k (or stops it with SIGTERM, as a service manager would, which its handler takes).
# Afterwards every file of the package is its ciphertext or its whole plaintext, and the same command
# finishes the install: exit status 0, the entry run over the whole plaintext tree, the package gone.
# Under a sanitizer every seventh k of each kind is tried, under a runner (qemu) the first, the middle one
# and the last (kill_points, helpers.bash).

load helpers

setup() {
  common_setup
  [ -f "${CRASH_SHIM:-}" ] || skip "the crash shim is not built (CRASH_SHIM)"
  mkdir -p plain/sub/deeper
  printf 'top\n' >plain/top.txt
  printf 'in a directory\n' >plain/sub/file
  head -c 300000 /dev/urandom >plain/sub/deeper/several_chunks.bin
  head -c 17 /dev/urandom >plain/sub/odd
  # The entry copies the tree it was run over (again, when it is run again).
  printf '#!/bin/sh\nchmod -R u+w "$INSTALLED" 2>/dev/null\nrm -rf "$INSTALLED"\ncp -a "$(dirname "$0")" "$INSTALLED"\n' >plain/patch
  chmod 0755 plain/patch
  export INSTALLED=$WORK/installed
  mkdir -m 0700 "$PATCH_APPLY_STATE_DIR"
}

teardown() {
  cd /
  if [ -n "${WORK:-}" ] && mountpoint -q "$WORK/small" 2>/dev/null; then umount "$WORK/small"; fi
  common_teardown
}

# make_package [owner]: pkg/patch_data from plain/, and cipher/, the ciphertexts as they were. With
# $LINKED ("<path> <other path>"), the second path is another name of the first's ciphertext.
make_package() {
  rm -rf pkg cipher "$INSTALLED" "$PATCH_APPLY_STATE_DIR"/* "$NOBODY_STATE"/*
  # The ciphertexts of plain/ as it is now, made once: a test makes the package anew for every step.
  local made
  made=$(cd plain && find . -printf '%P %y %m %s %T@\n' | LC_ALL=C sort | sha256sum)
  if [ "$made" != "${ENCRYPTED_FROM:-}" ]; then
    rm -rf "$WORK/encrypted"
    encrypt_tree plain "$WORK/encrypted"
    ENCRYPTED_FROM=$made
  fi
  mkdir pkg
  cp -a "$WORK/encrypted" pkg/patch_data
  if [ -n "${LINKED:-}" ]; then
    ln -f "pkg/patch_data/${LINKED% *}" "pkg/patch_data/${LINKED#* }"
  fi
  cp -a pkg/patch_data cipher
  if [ -n "${1:-}" ]; then
    chown -R "$1:$1" pkg
  fi
}

# crashed <kind> <k> [user switch...]: the installer on pkg (or $PACKAGE), killed right before the
# k-th call of <kind> (0: never) by SIGKILL (or by the signal numbered $SIGNAL); the number of such
# calls goes to calls.count.
crashed() {
  local kind=$1 at=$2
  shift 2
  local -a settings=(CRASH_SHIM_KIND="$kind" CRASH_SHIM_AT="$at" CRASH_SHIM_COUNT="$WORK/calls.count"
    CRASH_SHIM_SIGNAL="${SIGNAL:-9}"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    env "${settings[@]}" "$@" $PATCH_RUNNER -E "LD_PRELOAD=$CRASH_SHIM" "$TOOL" "${PACKAGE:-pkg}"
  else
    env "${settings[@]}" "$@" env LD_PRELOAD="$CRASH_SHIM" $PATCH_RUNNER "$TOOL" "${PACKAGE:-pkg}"
  fi
}

# every_file_whole: each file of the package is its ciphertext or its plaintext, nothing between (or
# gone: the removal had begun), but for those below $IN_PLACE, which are decrypted where they are and
# may be cut anywhere in between, and, with $MOVING, for one file at most (under each of its names): the
# one being moved into a new file, whose ciphertext is freed as it goes. (One hash of every file, in one
# process: the check runs after every kill.)
every_file_whole() {
  local -a rels
  local -A sum
  local hash path rel inode neither=
  mapfile -d '' rels < <(cd plain && find . -type f -printf '%P\0')
  while read -r hash path; do
    sum[$path]=$hash
  done < <(sha256sum -- "${rels[@]/#/plain/}" "${rels[@]/#/cipher/}" "${rels[@]/#/pkg/patch_data/}" 2>/dev/null)
  for rel in "${rels[@]}"; do
    [ -n "${sum[pkg/patch_data/$rel]:-}" ] || continue
    [ -z "${IN_PLACE:-}" ] || [[ $rel != "$IN_PLACE"/* ]] || continue
    [ "${sum[pkg/patch_data/$rel]}" = "${sum[plain/$rel]}" ] || [ "${sum[pkg/patch_data/$rel]}" = "${sum[cipher/$rel]}" ] || {
      inode=$(stat -c %i "pkg/patch_data/$rel")
      [ -n "${MOVING:-}" ] && [ "${neither:-$inode}" = "$inode" ] ||
        { echo "$rel is neither its ciphertext nor its plaintext" >&2; return 1; }
      neither=$inode
    }
  done
}

# interrupt_everywhere <kinds> [user switch...]: for each kind and each k, a crash and the run that
# finishes.
interrupt_everywhere() {
  local kinds=$1 kind k count
  shift
  for kind in $kinds; do
    make_package "${OWNER:-}"
    rm -f "$WORK/calls.count"
    run crashed "$kind" 0 "$@"
    [ "$status" -eq 0 ] || { echo "an undisturbed run ($kind): status $status: $output $stderr" >&2; return 1; }
    count=$(cat "$WORK/calls.count")
    [ "$count" -ge 1 ] || { echo "no call of kind $kind" >&2; return 1; }
    for k in $(kill_points "$count"); do
      make_package "${OWNER:-}"
      run --separate-stderr crashed "$kind" "$k" "$@"
      [ "$status" -eq $((128 + ${SIGNAL:-9})) ] ||
        { echo "$kind $k of $count: status $status, not killed: $stderr" >&2; return 1; }
      if [ -d pkg/patch_data ]; then
        every_file_whole || { echo "after $kind $k of $count" >&2; return 1; }
      fi
      if [ "${SIGNAL:-9}" -ne 9 ] && [ -e pkg ]; then
        # Its handler removed what was the run's own and of no use to the next run.
        no_temp_files pkg || { echo "after signal $SIGNAL at $kind $k of $count" >&2; return 1; }
        [ ! -e pkg/.patch_apply.staging ] ||
          { echo "signal $SIGNAL at $kind $k of $count: the staging directory was left" >&2; return 1; }
      fi
      local gone=false
      if [ ! -e pkg ] || [ -z "$(ls -A pkg)" ]; then gone=true; fi

      run --separate-stderr "$@" $PATCH_RUNNER "$TOOL" pkg

      if $gone && [ "$status" -eq 3 ]; then
        # Killed after the journal of the complete install went: the run again finds no package, and
        # names the install that was there.
        expect_match "$kind $k of $count, no package left" "^The last install at $PWD/pkg was install 1 .*exit status 0$" "$stderr"
        diff -r plain "$INSTALLED"
        continue
      fi
      # Anywhere else, also after the last of the package went (the journal says the entry ended), the
      # same command finishes the install.
      [ "$status" -eq 0 ] || { echo "$kind $k of $count, run again: status $status: $output $stderr" >&2; return 1; }
      installed_whole || { echo "after $kind $k of $count, run again" >&2; return 1; }
    done
  done
}

# installed_whole: after the run that finished an install, no journal is left in $STATE and its
# outcomes count one install, the package is gone (run as $OWNER, its directory that user may not write
# is not), and the entry installed the whole plaintext tree, with its modes, and the names of $LINKED as
# one file.
installed_whole() {
  local journals state=${STATE:-$PATCH_APPLY_STATE_DIR}
  journals=$(find "$state" -name '*.journal*')
  [ -z "$journals" ] || { echo "a journal is left after the install ended" >&2; return 1; }
  expect_eq "the outcomes kept" "patch_apply-history 1 2" "$(head -n 1 "$state/installed")" || return 1
  [ -n "${OWNER:-}" ] || [ ! -e pkg ] || { echo "the package is still there" >&2; return 1; }
  diff -r plain "$INSTALLED" || { echo "the entry did not install the tree" >&2; return 1; }
  if [ -n "${LINKED:-}" ]; then
    [ "$INSTALLED/${LINKED% *}" -ef "$INSTALLED/${LINKED#* }" ] || { echo "two names of one file hold two files" >&2; return 1; }
  fi
  expect_eq "modes" "$(cd plain && find . -mindepth 1 -printf '%P %y %m\n' | LC_ALL=C sort)" \
    "$(cd "$INSTALLED" && find . -mindepth 1 -printf '%P %y %m\n' | LC_ALL=C sort)"
}

@test "killed at any write, record, exchange, removal, flush or start of the entry, the same command finishes" {
  TOOL=$PATCH_APPLY
  # Two names of one file, in two directories: whichever of them a kill leaves holding the plaintext,
  # they end as one file.
  ln plain/sub/file plain/top_link
  LINKED="sub/file top_link"
  interrupt_everywhere "write record exchange unlink flush spawn"
}

@test "stopped by SIGTERM at any step, it leaves none of its temporary files and the same command finishes" {
  TOOL=$PATCH_APPLY
  SIGNAL=15 interrupt_everywhere "mkdir write exchange unlink flush"
}

@test "a file decrypted where it is, killed at any of its steps, is finished by the same command" {
  need_nobody
  TOOL=$NOBODY_TOOL
  OWNER=$NOBODY_ID
  chown "$NOBODY_ID:$NOBODY_ID" .
  # A directory the unprivileged run may not write: its files are decrypted where they are.
  chmod 0555 plain/sub/deeper
  IN_PLACE=sub/deeper
  STATE=$NOBODY_STATE interrupt_everywhere "write record flush" env PATCH_APPLY_STATE_DIR="$NOBODY_STATE" setpriv --reuid="$NOBODY_ID" --regid="$NOBODY_ID" --clear-groups
  chmod 0755 plain/sub/deeper
}

@test "without room for a copy, files moved into new files, killed at any of their steps, are finished by the same command" {
  TOOL=$PATCH_APPLY
  # A small file system holding the package, the plaintexts and the ciphertexts as they were: no room
  # for a copy of any file beside the package, room for a chunk at a time. The largest file has a second
  # name in another directory, which moves with it.
  mkdir small
  mount -t tmpfs -o size=1100k,mode=0755 tmpfs small 2>/dev/null || skip "cannot mount a small tmpfs here"
  ln plain/sub/deeper/several_chunks.bin plain/sub/also_chunks.bin
  cp -a plain small/
  cd small
  LINKED="sub/deeper/several_chunks.bin sub/also_chunks.bin"
  make_package
  run --separate-stderr crashed write 0
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  # Each file moved, none written where it is; the package's own inode of the entry is not what ran.
  expect_match stdout "^Decrypting pkg/patch_data/sub/(deeper/several|also)_chunks.bin into a new file as its ciphertext is freed: no room for a copy \(28:No space left on device\)$" "$output"
  [[ $output != *"where it is"* ]]
  diff -r plain "$INSTALLED"
  # Both names hold the one new file.
  expect_eq "names of the moved file" "$(stat -c %i "$INSTALLED/sub/deeper/several_chunks.bin")" "$(stat -c %i "$INSTALLED/sub/also_chunks.bin")"
  # The file being moved is cut anywhere between its chunks: neither ciphertext nor plaintext at its
  # names, which the journal knows; every other file is one or the other.
  MOVING=1 interrupt_everywhere "mkdir write record exchange unlink flush"
  cd "$WORK"
}

@test "a second run while another installs is refused at once, naming what the first installs, and changes nothing" {
  make_package
  local before
  before=$(tree_checksum pkg)
  # flock(1) holds the state directory's lock while it runs the second run, as a first run does, which
  # says there which package it installs.
  printf '/data/updates/first\n' >"$PATCH_APPLY_STATE_DIR/lock"
  run --separate-stderr flock "$PATCH_APPLY_STATE_DIR/lock" $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 1 ]
  expect_eq stderr "pkg is left as it is: another run is installing /data/updates/first ($PATCH_APPLY_STATE_DIR/lock)" "$stderr"
  expect_eq stdout "" "$output"
  expect_eq "status stream" "removed kept
done 1 locked" "$(cat status.txt)"
  expect_eq "package" "$before" "$(tree_checksum pkg)"
}

@test "a lock on the package directory, which anyone who can open it may take, holds no install off" {
  make_package
  # flock(1) holds a lock on the package directory, as a deliverer who can open it could.
  run --separate-stderr flock pkg $PATCH_RUNNER "$PATCH_APPLY" pkg

  [ "$status" -eq 0 ]
  diff -r plain "$INSTALLED"
  [ ! -e pkg ]
}

@test "the run that finishes an interrupted install says so, on stderr and first on the status stream" {
  TOOL=$PATCH_APPLY
  make_package
  run crashed spawn 1
  [ "$status" -eq 137 ]

  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 0 ]
  expect_eq stderr "Resuming the interrupted install of pkg" "$stderr"
  # The entry had started: every check is made again (each file holds the plaintext the journal binds
  # to it), then the entry is run again, over the tree as it is.
  expect_eq "files on the status stream" 5 "$(grep -c '^file pkg/patch_data/.* ok$' status.txt)"
  expect_eq "status stream" "resume
phase check
start 5 300141 unsigned $(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")
phase decrypt
phase entry
phase flush
entry 0 exit 0
phase remove
removed ok
done 0 installed" "$(grep -v '^file \|^bytes ' status.txt)"
  diff -r plain "$INSTALLED"
}

@test "killed in the middle of handing over the entry's command, none of it runs; the same command runs the entry" {
  TOOL=$PATCH_APPLY
  make_package
  # The command is exec and the entry's quoted path, exec './it'\''s/patch_data/patch': its first
  # thirteen bytes, exec './it'\', are a whole command that runs another file, ./it'.
  mv pkg "it's"
  printf '#!/bin/sh\ntouch "%s/outside_ran"\n' "$PWD" >"it'"
  chmod 0755 "it'"
  local first="exec './it'\\'"

  # run waits for the launcher too: it holds the same standard output.
  PACKAGE="./it's" CRASH_SHIM_SEND_BYTES=${#first} run crashed spawn 1

  [ "$status" -eq 137 ]
  [ ! -e outside_ran ]
  [ ! -e "$INSTALLED" ]
  run --separate-stderr run_tool "./it's"
  [ "$status" -eq 0 ]
  expect_match stderr "^Resuming the interrupted install of " "$stderr"
  diff -r plain "$INSTALLED"
  [ ! -e outside_ran ]
  [ ! -e "it's" ]
}

@test "as root, an interrupted install is resumed only in a package nobody else could change" {
  TOOL=$PATCH_APPLY
  local what
  for what in "group-writable directory" "file of another user"; do
    make_package
    run crashed spawn 1
    [ "$status" -eq 137 ]
    case $what in
      group-writable*) chmod g+w pkg/patch_data/sub; chgrp "$NOBODY_ID" pkg/patch_data/sub ;;
      file*) chown "$NOBODY_ID" pkg/patch_data/top.txt ;;
    esac
    local before
    before=$(tree_checksum pkg)

    run --separate-stderr run_tool pkg

    [ "$status" -eq 1 ]
    expect_match "stderr ($what)" "^Package pkg could be changed by another user \(pkg/patch_data/(sub|top.txt)\); nothing was decrypted$" "$stderr"
    expect_eq "package ($what)" "$before" "$(tree_checksum pkg)"
    [ ! -e "$INSTALLED" ] || [ "$(cat "$INSTALLED/top.txt" 2>/dev/null)" = top ]
  done
}

# wait_for <file>: until <file> is there, at most 20 s.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ ! -e "$1" ] || return 0
    sleep 0.1
  done
  echo "$1 did not appear" >&2
  return 1
}

# ended_within <pid> <seconds>: whether the process ended within that time (else it is killed).
ended_within() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  echo "process $1 did not end within $2 s" >&2
  return 1
}

@test "SIGTERM while the entry runs goes to the entry: the run waits for it, says how it ended, then ends by the signal" {
  mkdir -p pkg/patch_data
  # On its first run the entry records its process, waits, and takes SIGTERM: it notes that the
  # installer's lock is still held, and exits 3. Run again, it finishes.
  put_entry pkg "#!/bin/sh
if [ ! -e '$WORK/entry.pid' ]; then
  trap 'flock -n \"$PATCH_APPLY_STATE_DIR/lock\" true && echo free >\"$WORK/entry.lock\" || echo held >\"$WORK/entry.lock\"; kill \$sleeper; exit 3' TERM
  sleep 30 &
  sleeper=\$!
  echo \$\$ >'$WORK/entry.pid.tmp' && mv '$WORK/entry.pid.tmp' '$WORK/entry.pid'
  wait \$sleeper
fi
echo finished >>'$WORK/entry.finished'"
  $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>status.txt >run.out 2>run.err &
  local tool=$!
  wait_for entry.pid

  kill -TERM "$tool"
  local status=0
  wait "$tool" || status=$?

  expect_eq "exit" TERM "$(kill -l "$status")"
  # The entry took it, while the lock was held, and ended (its own sleep did not run out).
  expect_eq "the lock while the entry ended" held "$(cat entry.lock)"
  [ ! -e entry.finished ]
  ! kill -0 "$(cat entry.pid)" 2>/dev/null
  expect_eq "the status stream's end" "phase entry
entry 3 exit 3
done 143 signal" "$(tail -n 3 status.txt)"
  expect_eq "done lines" 1 "$(grep -c '^done ' status.txt)"
  expect_eq stderr "" "$(cat run.err)"
  # The lock is free, and the journal says the entry did not end: the package is kept, and the same
  # command runs the entry again and finishes the install.
  flock -n "$PATCH_APPLY_STATE_DIR/lock" true
  [ -d pkg/patch_data ]
  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt
  [ "$status" -eq 0 ]
  expect_eq stderr "Resuming the interrupted install of pkg" "$stderr"
  expect_eq "entry runs" finished "$(cat entry.finished)"
  expect_eq "done line" "done 0 installed" "$(tail -n 1 status.txt)"
  [ ! -e pkg ]
}

@test "SIGTERM in the middle of a large file's decryption ends the status stream with one done line" {
  head -c 3000000 /dev/urandom >plain/sub/large.bin
  TOOL=$PATCH_APPLY
  make_package
  rm -f calls.count
  run crashed write 0 PATCH_APPLY_STATUS_FD=3 3>/dev/null
  [ "$status" -eq 0 ]
  local count k
  count=$(cat calls.count)
  [ "$count" -ge 20 ]
  for k in $((count / 3)) $((count / 2)) $((2 * count / 3)); do
    make_package
    SIGNAL=15 run crashed write "$k" PATCH_APPLY_STATUS_FD=3 3>status.txt

    expect_eq "exit (write $k of $count)" TERM "$(kill -l "$status")"
    expect_eq "last line (write $k of $count)" "done 143 signal" "$(tail -n 1 status.txt)"
    expect_eq "done lines (write $k of $count)" 1 "$(grep -c '^done ' status.txt)"
    # Whole lines only: none empty, none cut, the last one ended.
    [ -z "$(grep -n '^$' status.txt)" ]
    [ -z "$(tail -c 1 status.txt | tr -d '\n')" ]
    [ -z "$(grep -vE '^(phase|start|bytes|file|progress|resume|entry|removed|done) ' status.txt)" ]
    every_file_whole
    no_temp_files pkg
  done
}

@test "a status reader that stalls does not hold up the end of a run that a signal stops" {
  make_package
  # A pipe that nobody reads, full: the run's first line waits for room that never comes.
  mkfifo status.fifo
  exec 4<>status.fifo
  python3 -c '
import fcntl, os
flags = fcntl.fcntl(4, fcntl.F_GETFL)
fcntl.fcntl(4, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(4, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(4, fcntl.F_SETFL, flags)'
  $PATCH_RUNNER "$PATCH_APPLY" --status-fd 3 pkg 3>&4 >run.out 2>run.err &
  local tool=$! i
  # Until it waits in the write (where the kernel says so).
  for ((i = 0; i < 100; i++)); do
    [[ $(cat "/proc/$tool/wchan" 2>/dev/null) != *pipe_write* ]] || break
    sleep 0.1
  done

  kill -TERM "$tool"
  ended_within "$tool" 20
  local status=0
  wait "$tool" || status=$?
  exec 4>&-

  expect_eq "exit" TERM "$(kill -l "$status")"
  # Nothing of the package was changed yet.
  diff -r cipher pkg/patch_data
  [ ! -e pkg/.patch_apply.staging ]
}
