#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# scripts/qemu-run.sh, the emulator of cross builds (ctest runs this file only when there is one): a run
# that ends hands back its output and exit status at once; a run that hangs is ended at the limit with
# its command named, and nothing of it is left running.

load ../helpers

setup() {
  common_setup
}

teardown() {
  common_teardown
}

@test "a run that ends: its output and exit status, and nothing waits for the time limit" {
  local started=$SECONDS
  # The pipe ends when the run does: the watchdog keeps no copy of it open.
  run --separate-stderr bash -c 'QEMU_RUN_TIMEOUT=60 $1 "$2" --version | cat' _ "$PATCH_RUNNER" "$PATCH_APPLY"
  [ "$status" -eq 0 ]
  expect_match "version" "^key id: [0-9a-f]{16}$" "$output"
  [ $((SECONDS - started)) -lt 30 ]
  run $PATCH_RUNNER "$PATCH_APPLY" --no-such-option
  [ "$status" -eq 2 ]
}

@test "a run past QEMU_RUN_TIMEOUT: named on standard error, killed with its patch entry, exit status 137" {
  mkdir -p pkg/patch_data
  put_entry pkg $'#!/bin/sh\necho $$ >entry.pid\nexec sleep 120\n'
  local started=$SECONDS
  QEMU_RUN_TIMEOUT=3 run --separate-stderr $PATCH_RUNNER "$PATCH_APPLY" pkg
  [ "$status" -eq 137 ]
  expect_match "stderr" "^qemu-run: .*qemu-arm .*/patch_apply pkg timed out after 3 s$" "$stderr"
  [ $((SECONDS - started)) -lt 60 ]
  # The entry (a host program started by the emulated tool) went with it.
  [ -s entry.pid ]
  local pid
  pid=$(cat entry.pid)
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}
