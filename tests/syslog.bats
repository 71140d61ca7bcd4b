#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# --syslog: one line per run to syslog(3). A test-only preloaded library (tests/shim/syslog_shim.cpp)
# takes the place of syslog(3) and writes each message, with what openlog was given, to the file that
# SYSLOG_SHIM_FILE names: no syslog daemon is needed, and the system log is left alone.

load helpers

setup() {
  common_setup
  [ -f "${SYSLOG_SHIM:-}" ] || skip "the syslog shim is not built (SYSLOG_SHIM)"
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  mkdir -p plain
  printf '#!/bin/sh\ntrue\n' >plain/patch
  chmod 0755 plain/patch
  $PATCH_RUNNER "$PATCH_PACK" --package-version 2.0-3 plain pkg >/dev/null
}

teardown() {
  common_teardown
}

# logged <args...>: the installer with the syslog shim, its lines going to syslog.txt; in a subshell
# (run, or a background job), which becomes the installer's process.
logged() {
  local -a settings=(SYSLOG_SHIM_FILE="$WORK/syslog.txt"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    exec env "${settings[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$SYSLOG_SHIM" "$PATCH_APPLY" "$@"
  else
    exec env "${settings[@]}" LD_PRELOAD="$SYSLOG_SHIM" $PATCH_RUNNER "$PATCH_APPLY" "$@"
  fi
}

@test "--syslog: one line for an install, at info, under the tool's name with its process id, facility daemon" {
  run --separate-stderr logged --syslog pkg

  [ "$status" -eq 0 ]
  [ ! -e pkg ]
  # LOG_PID is 1, LOG_DAEMON 24, LOG_INFO 6.
  expect_eq "syslog" "patch_apply option 1 facility 24 priority 6 package $(pwd -P)/pkg done 0 installed version 2.0-3" \
    "$(cat syslog.txt)"
}

@test "--syslog: a refused package is one line at warning; without --syslog there is none" {
  run --separate-stderr logged --min-version 3.0 pkg
  [ "$status" -eq 4 ]
  [ ! -e syslog.txt ]
  $PATCH_RUNNER "$PATCH_PACK" --package-version 2.0-3 plain pkg >/dev/null

  run --separate-stderr logged --syslog --min-version 3.0 pkg

  [ "$status" -eq 4 ]
  # LOG_WARNING is 4.
  expect_eq "syslog" "patch_apply option 1 facility 24 priority 4 package $(pwd -P)/pkg done 4 version version 2.0-3" \
    "$(cat syslog.txt)"
}

@test "--syslog: a run a signal ends logs nothing" {
  printf '#!/bin/sh\necho $$ >"%s/entry.pid.tmp" && mv "%s/entry.pid.tmp" "%s/entry.pid"\nsleep 30 & wait $!\n' \
    "$WORK" "$WORK" "$WORK" >plain/patch
  $PATCH_RUNNER "$PATCH_PACK" --force plain pkg >/dev/null
  logged --syslog --status-fd 3 pkg 3>status.txt >/dev/null 2>&1 &
  local tool=$! i
  for ((i = 0; i < 200; i++)); do
    [ ! -e entry.pid ] || break
    sleep 0.1
  done
  [ -e entry.pid ]

  kill -TERM "$tool"
  local status=0
  wait "$tool" || status=$?

  expect_eq "exit" TERM "$(kill -l "$status")"
  expect_eq "last line" "done 143 signal" "$(tail -n 1 status.txt)"
  [ ! -e syslog.txt ]
}
