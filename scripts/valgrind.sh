#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the black-box suite with every run of the tools under valgrind memcheck: no invalid access and
# no definite leak may show. Reports go to build-valgrind/valgrind-logs, one file per process.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh ci
logs=$PWD/build-valgrind/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
chmod 1777 "$logs"  # the unprivileged runs write there too
runner="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite"
runner+=" --show-leak-kinds=definite --log-file=$logs/%p.log"
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATCH_WERROR=ON "-DPATCH_TEST_RUNNER=$runner" >/dev/null
cmake --build build-valgrind -j2
status=0
ctest --test-dir build-valgrind -R '^blackbox\.' --output-on-failure -j2 || status=$?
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
