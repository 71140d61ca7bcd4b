#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the black-box suite with every run of the tools under valgrind memcheck: no invalid access, no
# use of an uninitialised value and no definite leak may show. Reports go to build/valgrind-logs, one
# file per process. It runs the binaries of the suite's own build (the default preset, which the README's
# test command builds): after that command it compiles nothing.
#
# A run of a tool costs about half a second under valgrind whatever it does (its start-up: the
# libraries' code translated and instrumented), so the suite's cost is its number of runs. Valgrind takes
# the suites of what the installer does with a package: decryption, signed packages and their attacks
# (what is read from a package the deliverer wrote), the sequence, the device's file systems. The others
# run the same paths again many times over, or the packer on a maker's machine, and are left to the
# sanitizer builds, which run the whole suite: interrupt.bats and the kill loop of state.bats cut the
# installer at step after step and run it again (a killed run is never checked for leaks), outcome.bats
# ends a run in every way it can end, progress.bats follows the status stream, agent.bats drives
# installs from the example agent. Inlined frames are not named in a report (--read-inline-info=no: a
# fifth of the start-up), its function and line still are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh ci
logs=$PWD/build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
chmod 1777 "$logs"  # the unprivileged runs write there too
runner="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --read-inline-info=no"
# One file per process, named by the test's own directory and the process id: process ids wrap (32768
# of them, with the other CI lanes running), and a root run's report must neither be overwritten by a
# later run with the same id nor keep an unprivileged run from writing its own.
runner+=" --show-leak-kinds=definite --log-file=$logs/%q{PATCH_VALGRIND_TAG}.%p.log"
cmake --preset default >/dev/null
cmake --build --preset default
status=0
PATCH_RUNNER=$runner ctest --test-dir build -R '^blackbox\.(decrypt|signed|apply|filesystems)$' --output-on-failure -j2 \
  --timeout 1800 || status=$?
runs=$(find "$logs" -name '*.log' | wc -l)
# Errors come as "==pid==" lines. valgrind's own notes ("--pid--") are not errors: this valgrind does
# not know openat2 (it answers ENOSYS, and the tools take their component walk, so the whole suite
# runs that walk here).
reports=$(grep -lE '^==[0-9]+==' "$logs"/*.log 2>/dev/null | sort || true)
if [ -n "$reports" ]; then
  echo "valgrind found errors:"
  for report in $reports; do cat "$report"; done
  status=1
fi
echo "valgrind: $runs runs of the tools checked, $(wc -w <<<"$reports") with errors"
exit "$status"
