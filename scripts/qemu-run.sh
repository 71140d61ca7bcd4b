#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program under qemu-user with a time limit, so that a run that hangs under the emulator fails
# with its command named instead of holding up the caller (ctest, bats, CI) until the caller's own limit.
# cmake/arm-linux-gnueabihf.cmake makes it the CMAKE_CROSSCOMPILING_EMULATOR (ctest, the unit tests'
# discovery, the black-box tests through PATCH_RUNNER); scripts/package.sh and bench/ use it too.
#
#   scripts/qemu-run.sh [qemu-arm options] <program> [arguments]
#       e.g. scripts/qemu-run.sh -L / build-armhf/patch_apply --version
#
# Environment:
#   QEMU_RUN_TIMEOUT    seconds one run may take (default 300: a single run of the tools or of one unit
#                       test takes seconds under qemu-arm; the limit bounds each run, not a whole suite)
#   QEMU_RUN_EMULATOR   the emulator (default qemu-arm)
#
# A run past the limit: "qemu-run: <command> timed out after N s" on standard error, then the emulator
# and everything below it (a forked child stuck before its exec holds the caller's pipes open too) are
# killed with SIGKILL, so the caller sees exit status 137 (-9 in Python).
#
# The emulator takes this script's process id (exec): a signal sent to the run reaches the emulator
# itself, the exit status is the emulator's own, and the process group stays the caller's. The limit is
# kept by a watchdog, a child process that the kernel kills the moment the emulator ends (its
# parent-death signal, util-linux setpriv), so it never outlives a run nor keeps its output open.
set -euo pipefail

limit=${QEMU_RUN_TIMEOUT:-300}
emulator=${QEMU_RUN_EMULATOR:-qemu-arm}
if [[ ! $limit =~ ^[1-9][0-9]{0,5}$ ]]; then
  echo "qemu-run: QEMU_RUN_TIMEOUT must be a whole number of seconds (1 to 999999), not '$limit'" >&2
  exit 2
fi
if [ $# -eq 0 ]; then
  echo "usage: scripts/qemu-run.sh [qemu options] <program> [arguments]" >&2
  exit 2
fi

# Run as "bash -c" by the watchdog: $1 the emulator's process id, $2 the limit, $3 the command text.
# shellcheck disable=SC2016 # expanded by the watchdog's shell
watchdog='
parent=$1 limit=$2 command=$3
# The parent-death signal was set before this shell started: if the parent is still the emulator, the
# signal is armed; if not, the run has ended already.
[ "$PPID" = "$parent" ] || exit 0
setpriv --pdeathsig KILL -- sleep "$limit" </dev/null >/dev/null 2>&1 &
wait "$!" || exit 0
echo "qemu-run: $command timed out after $limit s" >&2
# Stop the emulator (no more forks or reaping), then kill its descendants and itself. The process tree
# is read from /proc/<pid>/stat (field 4, after the command name in parentheses, is the parent).
kill -STOP "$parent" 2>/dev/null || exit 0
tree=("$parent")
for ((i = 0; i < ${#tree[@]}; i++)); do
  for stat in /proc/[0-9]*/stat; do
    read -r line <"$stat" 2>/dev/null || continue
    read -r _ ppid _ <<<"${line##*) }"
    pid=${stat#/proc/}
    pid=${pid%/stat}
    [ "$ppid" = "${tree[i]}" ] && [ "$pid" != "$BASHPID" ] && tree+=("$pid")
  done
done
for ((i = ${#tree[@]} - 1; i >= 0; i--)); do
  kill -KILL "${tree[i]}" 2>/dev/null || true
done
'
printf -v command '%q ' "$emulator" "$@"
setpriv --pdeathsig KILL -- bash -c "$watchdog" qemu-run "$$" "$limit" "${command% }" </dev/null >/dev/null &
exec "$emulator" "$@"
