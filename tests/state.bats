#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The state the device keeps of an install (the state directory: the journal, the lock, the outcomes)
# and what a package can and cannot make the installer believe: records and markers planted in a
# package, links at the installer's names, a new package at the path of an interrupted one, a lost
# state directory, an install run again after it completed.

load helpers

setup() {
  common_setup
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  mkdir -p plain/sub
  printf 'top\n' >plain/top.txt
  printf 'in a directory\n' >plain/sub/file
  head -c 70000 /dev/urandom >plain/sub/large.bin
  # The entry copies the tree it was run over, and says that it ran.
  printf '#!/bin/sh\nrm -rf "$INSTALLED"\ncp -a "$(dirname "$0")" "$INSTALLED"\necho ran >>"$INSTALLED.ran"\n' >plain/patch
  chmod 0755 plain/patch
  export INSTALLED=$WORK/installed
  printf 'outside the package\n' >outside.txt
  OUTSIDE_SUM=$(sha256sum outside.txt)
}

teardown() {
  common_teardown
}

# make_package [dir] [plain-dir]: an unsigned package from plain/ (or the given tree).
make_package() {
  local dir=${1:-pkg}
  rm -rf "$dir" "$INSTALLED" "$INSTALLED.ran"
  encrypt_tree "${2:-plain}" "$dir/patch_data"
}

# make_signed [dir] [version]: the same, packed and signed by patch_pack (the test key).
make_signed() {
  local dir=${1:-pkg}
  rm -rf "$dir" "$INSTALLED" "$INSTALLED.ran"
  $PATCH_RUNNER "${PATCH_PACK_SIGNED:-$PATCH_PACK}" --sign "$TEST_SIGN_KEY" --package-version "${2:-1.0}" plain "$dir" \
    >/dev/null
}

# crashed <tool> <kind> <k> [args...]: the tool on pkg, killed right before the k-th call of <kind>.
crashed() {
  local tool=$1 kind=$2 at=$3
  shift 3
  [ -f "${CRASH_SHIM:-}" ] || skip "the crash shim is not built (CRASH_SHIM)"
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    env CRASH_SHIM_KIND="$kind" CRASH_SHIM_AT="$at" CRASH_SHIM_COUNT="$WORK/calls.count" \
      $PATCH_RUNNER -E "LD_PRELOAD=$CRASH_SHIM" "$tool" "$@" pkg
  else
    env CRASH_SHIM_KIND="$kind" CRASH_SHIM_AT="$at" CRASH_SHIM_COUNT="$WORK/calls.count" \
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
      env LD_PRELOAD="$CRASH_SHIM" $PATCH_RUNNER "$tool" "$@" pkg
  fi
}

# record_line <body>: a line of the earlier format's record, with its check.
record_line() {
  printf '%s %s\n' "$(printf '%s' "$1" | sha256sum | cut -c1-8)" "$1"
}

# entry_ran: whether the package's entry (or the attacker's) ran.
entry_ran() {
  [ -e "$INSTALLED.ran" ] || [ -e attacker_ran ]
}

@test "a record planted in a package is never believed: the package is kept and nothing of it runs" {
  local build what
  for build in unsigned signed; do
    for what in "entry started" "plain digest"; do
      if [ "$build" = signed ]; then
        [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there"
        make_signed
        TOOL=$PATCH_APPLY_SIGNED
      else
        make_package
        TOOL=$PATCH_APPLY
      fi
      # The deliverer's own plaintext entry, and a record of an interrupted install that excuses it.
      printf '#!/bin/sh\ntouch "%s/attacker_ran"\n' "$WORK" >pkg/patch_data/patch
      {
        record_line "patch_apply-progress 1"
        case $what in
          "entry started") record_line "entry started" ;;
          *) record_line "plain $(sha256sum <pkg/patch_data/patch | cut -d' ' -f1) patch" ;;
        esac
      } >pkg/.patch_apply.progress
      local before
      before=$(tree_checksum pkg)

      for action in --check ""; do
        run --separate-stderr $PATCH_RUNNER "$TOOL" --status-fd 3 $action pkg 3>status.txt
        [ "$status" -eq 1 ] || { echo "$build, $what, ${action:-install}: status $status: $stderr" >&2; return 1; }
        expect_eq "stderr ($build, $what)" "Package pkg holds .patch_apply.progress, the record of an installer of an earlier format, which this one does not believe; it is kept: finish it with that installer, or remove the record" "$stderr"
        expect_eq "status ($build, $what)" "removed kept
done 1 state" "$(cat status.txt)"
        expect_eq "package ($build, $what)" "$before" "$(tree_checksum pkg)"
        ! entry_ran
      done
    done
  done
}

@test "a marker planted in a package, or one a lost state directory left, is believed only for an unchanged signed package" {
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there"
  local case
  while IFS='|' read -r case build change expected; do
    rm -rf pkg attacker_ran
    if [ "$build" = signed ]; then make_signed; TOOL=$PATCH_APPLY_SIGNED; else make_package; TOOL=$PATCH_APPLY; fi
    printf 'patch_apply-package %s\n' "$(openssl rand -hex 16)" >pkg/.patch_apply.id
    chmod 0600 pkg/.patch_apply.id
    case $change in
      entry) printf '#!/bin/sh\ntouch "%s/attacker_ran"\n' "$WORK" >pkg/patch_data/patch ;;
      plain) cp plain/top.txt pkg/patch_data/top.txt ;;
    esac
    local before
    before=$(tree_checksum pkg)

    run --separate-stderr $PATCH_RUNNER "$TOOL" pkg

    [ "$status" -eq "$expected" ] || { echo "$case: status $status: $stderr" >&2; return 1; }
    if [ "$expected" -eq 0 ]; then
      diff -r plain "$INSTALLED"
      [ ! -e pkg ]
    else
      expect_eq "stderr ($case)" "Package pkg was begun by an install this device has no journal of (pkg/.patch_apply.id); it is kept: 'patch_apply --forget' lets the next run install it afresh" "$stderr"
      expect_eq "package ($case)" "$before" "$(tree_checksum pkg)"
      ! entry_ran
    fi
  done <<'EOF_CASES'
signed, every file its ciphertext|signed|none|0
signed, the entry replaced|signed|entry|1
signed, a file already plaintext|signed|plain|1
unsigned, unchanged|unsigned|none|1
EOF_CASES
}

@test "links planted at the installer's names, or a file linked from outside, write nothing outside the package" {
  need_nobody
  local name
  for name in .patch_apply.id .patch_apply.staging .patch_apply.chunk0 .patch_tmp.aaaaaa; do
    make_package
    ln outside.txt "pkg/$name"
    run --separate-stderr run_tool pkg
    [ "$status" -le 1 ] || { echo "$name: status $status: $stderr" >&2; return 1; }
    expect_eq "outside ($name)" "$OUTSIDE_SUM" "$(sha256sum outside.txt)"
  done
  make_package
  ln -s "$WORK" pkg/.patch_apply.staging
  run --separate-stderr run_tool pkg
  [ "$status" -le 5 ]
  expect_eq "outside (a link to a directory)" "$OUTSIDE_SUM" "$(sha256sum outside.txt)"
  [ -e "$WORK/outside.txt" ]

  # Decrypted where it is (a directory the unprivileged run may not write), a file with a name outside
  # the package is not written through it.
  make_package
  cp pkg/patch_data/top.txt outside.txt
  OUTSIDE_SUM=$(sha256sum outside.txt)
  rm pkg/patch_data/top.txt
  ln outside.txt pkg/patch_data/top.txt
  chown -R "$NOBODY_ID:$NOBODY_ID" pkg outside.txt
  chmod 0555 pkg/patch_data
  run --separate-stderr run_tool_as_nobody pkg
  chmod 0755 pkg/patch_data

  [ "$status" -eq 1 ]
  expect_match stdout "^pkg/patch_data/top.txt has a name outside the package; it is not written$" "$output"
  expect_eq "outside (in place)" "$OUTSIDE_SUM" "$(sha256sum outside.txt)"
  ! entry_ran
}

@test "a new package at the path of an interrupted one installs as itself" {
  make_package
  run crashed "$PATCH_APPLY" exchange 2
  [ "$status" -eq 137 ]
  # The agent gives up on it and delivers another package at the same path.
  mkdir other
  printf 'another release\n' >other/top.txt
  cp plain/patch other/patch
  make_package pkg other

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ] || { echo "status $status: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  diff -r other "$INSTALLED"
  [ ! -e pkg ]
}

@test "a new package at the path of an install cut in its removal installs as itself, its entry once" {
  # Killed at the first name the removal takes away: the entry has ended, the package is still there.
  make_package
  run crashed "$PATCH_APPLY" unlink 0
  local count k
  count=$(cat calls.count)
  for ((k = 1; k <= count; k++)); do
    make_package
    run crashed "$PATCH_APPLY" unlink "$k"
    [ "$status" -eq 137 ]
    if [ -e "$INSTALLED.ran" ] && [ -e pkg/.patch_apply.id ]; then break; fi
  done
  [ "$k" -le "$count" ] || { echo "no kill between the entry and the removal" >&2; return 1; }
  rm -rf pkg "$INSTALLED.ran"
  mkdir other
  printf 'another release\n' >other/top.txt
  cp plain/patch other/patch
  make_package pkg other

  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 0 ] || { echo "status $status: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  diff -r other "$INSTALLED"
  expect_eq "the entry's runs" ran "$(cat "$INSTALLED.ran")"
  # The status stream speaks of this run's package only: one entry line.
  expect_eq "entry lines" "entry 0 exit 0" "$(grep '^entry ' status.txt)"
  [ ! -e pkg ]
}

@test "an interrupted entry whose package was replaced keeps the new one until --forget" {
  make_package
  run crashed "$PATCH_APPLY" spawn 1
  [ "$status" -eq 137 ]
  mkdir other
  printf 'another release\n' >other/top.txt
  cp plain/patch other/patch
  make_package pkg other
  local before
  before=$(tree_checksum pkg)

  run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt

  [ "$status" -eq 1 ]
  expect_eq stderr "The install at $WORK/pkg was cut short while its patch entry ran, and the package there is no longer that one; it is kept: 'patch_apply --forget pkg' drops that install's journal" "$stderr"
  expect_eq "status" "removed kept
done 1 state" "$(cat status.txt)"
  expect_eq "package" "$before" "$(tree_checksum pkg)"
  # --check says the same.
  run --separate-stderr run_tool --check pkg
  [ "$status" -eq 1 ]

  run --separate-stderr run_tool --forget pkg
  [ "$status" -eq 0 ]
  expect_eq "forget" "The interrupted install at $WORK/pkg is forgotten: the next run installs the package there afresh" "$stderr"
  run --separate-stderr run_tool --forget pkg
  [ "$status" -eq 3 ]
  run --separate-stderr run_tool pkg
  [ "$status" -eq 0 ]
  diff -r other "$INSTALLED"
}

@test "a lost state directory: nothing half installed is taken for a package, an unchanged signed one installs" {
  # Some files already hold their plaintext: the package is kept, the entry does not run.
  make_package
  run crashed "$PATCH_APPLY" exchange 3
  [ "$status" -eq 137 ]
  rm -rf "$PATCH_APPLY_STATE_DIR"
  local before
  before=$(tree_checksum pkg)
  run --separate-stderr run_tool pkg
  [ "$status" -eq 1 ]
  expect_match stderr "has no journal of" "$stderr"
  expect_eq "package" "$before" "$(tree_checksum pkg)"
  ! entry_ran

  # Signed, cut before any file was exchanged (the first rename made the marker): every file is its
  # ciphertext, and it installs afresh.
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there"
  make_signed
  run crashed "$PATCH_APPLY_SIGNED" exchange 2
  [ "$status" -eq 137 ]
  [ -e pkg/.patch_apply.id ]
  rm -rf "$PATCH_APPLY_STATE_DIR"
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY_SIGNED" pkg
  [ "$status" -eq 0 ] || { echo "status $status: $stderr" >&2; return 1; }
  expect_eq stderr "" "$stderr"
  diff -r plain "$INSTALLED"
  [ ! -e pkg ]
}

@test "a completed install run again names what was installed; with --expect-version it is done" {
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there"
  make_signed pkg 1.2
  run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY_SIGNED" pkg
  [ "$status" -eq 0 ]
  rm -f "$INSTALLED.ran"

  while IFS='|' read -r case option expected word; do
    run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY_SIGNED" --status-fd 3 $option pkg 3>status.txt
    [ "$status" -eq "$expected" ] || { echo "$case: status $status: $stderr" >&2; return 1; }
    expect_eq "status ($case)" "last-installed 1.2 1 0
removed none
done $expected $word" "$(cat status.txt)"
    if [ "$expected" -eq 0 ]; then
      expect_eq "stderr ($case)" "" "$stderr"
    else
      expect_match "stderr ($case)" "^The last install at $WORK/pkg was install 1 of this device, at [0-9T:Z-]+: version 1.2, exit status 0$" "$stderr"
    fi
    ! entry_ran
  done <<'EOF_CASES'
again|--entry-status|3|not-a-package
expecting that version|--expect-version 1.2|0|already-installed
expecting another|--expect-version 1.3|3|not-a-package
EOF_CASES
}

@test "killed at any removal of a name, the same command finishes with 0, and knows the install afterwards" {
  [ -x "${PATCH_APPLY_SIGNED:-}" ] || skip "the test build with a built-in key is not there"
  make_signed pkg 2.0
  run crashed "$PATCH_APPLY_SIGNED" unlink 0
  local count
  count=$(cat calls.count)
  [ "$count" -ge 8 ]
  for k in $(kill_points "$count"); do
    make_signed pkg 2.0
    run crashed "$PATCH_APPLY_SIGNED" unlink "$k"
    [ "$status" -eq 137 ] || { echo "unlink $k: status $status" >&2; return 1; }
    run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY_SIGNED" pkg
    [ "$status" -eq 0 ] || { echo "unlink $k of $count, run again: status $status: $stderr" >&2; return 1; }
    [ ! -e pkg ]
    diff -r plain "$INSTALLED"
    run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY_SIGNED" --expect-version 2.0 pkg
    [ "$status" -eq 0 ] || { echo "unlink $k of $count, expecting 2.0: status $status: $stderr" >&2; return 1; }
  done
}

@test "the state directory: another user's is refused, one that cannot be made is a fault, tmpfs is named, --check makes none" {
  make_package
  local before
  before=$(tree_checksum pkg)

  # Writable by a group: refused, naming it; the package untouched.
  mkdir -m 0770 shared_state
  run --separate-stderr run_tool --state-dir shared_state pkg
  [ "$status" -eq 1 ]
  expect_eq stderr "The state directory shared_state could be changed by another user, or is not this user's directory (shared_state); nothing was done" "$stderr"
  expect_eq "package" "$before" "$(tree_checksum pkg)"

  # Below a directory that is missing: a fault of the system (a file system not mounted).
  run --separate-stderr run_tool --state-dir "$WORK/not_mounted/patch_apply" pkg
  [ "$status" -eq 5 ]
  expect_eq stderr "The state directory $WORK/not_mounted/patch_apply cannot be used (2:No such file or directory); nothing was done: run the same command again once it can" "$stderr"
  expect_eq "package" "$before" "$(tree_checksum pkg)"

  # --check never makes one, and checks all the same.
  run --separate-stderr run_tool --check --state-dir "$WORK/fresh_state" pkg
  [ "$status" -eq 0 ]
  [ ! -e "$WORK/fresh_state" ]

  # On tmpfs: named, and the install goes on.
  if mkdir tmpfs_state && mount -t tmpfs -o size=1m tmpfs tmpfs_state 2>/dev/null; then
    run --separate-stderr run_tool --state-dir "$WORK/tmpfs_state/patch_apply" pkg
    umount tmpfs_state
    [ "$status" -eq 0 ]
    expect_eq stderr "patch_apply: warning: the state directory $WORK/tmpfs_state/patch_apply is on tmpfs: an install cut short by a power loss cannot be finished from it" "$stderr"
  fi
}

@test "a damaged journal is refused and the package kept" {
  make_package
  run crashed "$PATCH_APPLY" exchange 2
  [ "$status" -eq 137 ]
  local journal
  journal=$(find "$PATCH_APPLY_STATE_DIR" -name '*.journal')
  [ -n "$journal" ]
  # A line before the last, changed.
  sed -i '2s/package/packagE/' "$journal"
  local before
  before=$(tree_checksum pkg)

  run --separate-stderr run_tool pkg

  [ "$status" -eq 1 ]
  expect_eq stderr "The journal $journal is damaged; the package is kept" "$stderr"
  expect_eq "package" "$before" "$(tree_checksum pkg)"
}
