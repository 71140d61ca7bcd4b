#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project the way packagers do: every CMake build type with gcc, tests off, each from a fresh
# build directory with plain `cmake -S . -B` (no preset) and -DPATCH_WERROR=ON, so that a warning in the
# project's own code fails here and nowhere else; with clang, RelWithDebInfo with the tests on (the tools
# with them). gcc's warnings come from its optimiser's analysis as well, and differ from one optimisation
# level to the next; clang's come from its front end, which sees the build types alike but for NDEBUG
# (no code here asserts) and the fortified headers (not in Debug, as gcc's Debug build and the sanitizer
# builds see them), so its other builds would check again what RelWithDebInfo does. The tests' own code is compiled with warnings as errors by gcc in every other step (the
# suite at -O2 with debug info, the sanitizer builds at -O0, the armhf cross build): building it again for
# each build type cost more than half the matrix's time (about 1,200 of 2,000 CPU-seconds).
#   scripts/build-matrix.sh                 the whole matrix (logs in build-matrix/)
#   scripts/build-matrix.sh g++ Release     one compiler, one build type (tests off)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh ci

compilers=(g++ clang++)
types=(Debug Release RelWithDebInfo MinSizeRel)
[ $# -lt 1 ] || compilers=("$1")
[ $# -lt 2 ] || types=("$2")

mkdir -p build-matrix
# With ccache (the ci layer has it) a build takes from the cache what another compiled with the same
# flags: the tests-off build of clang RelWithDebInfo takes the tests-on build's objects, gcc's
# RelWithDebInfo the suite's. Under .ci/run the cache is the run's own (CCACHE_DIR, fresh each run),
# which the suite's build and the packages share; alone, the matrix makes a fresh one. Every build is
# still configured and linked in an empty directory, with warnings as errors (a compile that fails is
# never cached). The build directories sit beside build/ (build-matrix-<compiler>-<type>-tests-<on|off>):
# paths are taken relative to the checkout, so objects match across directories of the same depth.
# GoogleTest is the distribution's built library (PATCH_SYSTEM_GTEST): its compile is not this
# project's to check.
launcher=()
if command -v ccache >/dev/null; then
  if [ -z "${CCACHE_DIR:-}" ]; then
    export CCACHE_DIR=$PWD/build-matrix/ccache
    rm -rf "$CCACHE_DIR"
  fi
  # The matrix's own hits and misses, apart from those of steps running beside it.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_STATSLOG=$PWD/build-matrix/ccache-stats.log
  rm -f "$CCACHE_STATSLOG"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
failed=()
for compiler in "${compilers[@]}"; do
  for type in "${types[@]}"; do
    builds=(OFF)
    if [ $# -eq 0 ] && [ "$compiler" = clang++ ]; then
      [ "$type" = RelWithDebInfo ] || continue
      builds=(ON)
    fi
    for tests in "${builds[@]}"; do
      name=gcc
      [ "$compiler" = g++ ] || name=clang
      dir=build-matrix-$name-$type-tests-${tests,,}
      log=build-matrix/${dir#build-matrix-}.log
      rm -rf "$dir"
      if cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
          -DPATCH_BUILD_TESTS="$tests" -DPATCH_SYSTEM_GTEST=ON -DPATCH_WERROR=ON "${launcher[@]}" >"$log" 2>&1 &&
        cmake --build "$dir" -j2 >>"$log" 2>&1; then
        echo "ok      $compiler $type tests $tests"
        rm -rf "$dir"  # keeps the disk use of the matrix to one build at a time
      else
        echo "FAILED  $compiler $type tests $tests (log: $log)"
        tail -n 30 "$log"
        failed+=("$compiler $type tests $tests")
      fi
    done
  done
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "build matrix: ${#failed[@]} failed: ${failed[*]}"
  exit 1
fi
[ ${#launcher[@]} -eq 0 ] || ccache --show-log-stats | grep -E '^  (Hits|Misses):' | sed 's/^ */ccache: /'
echo "build matrix: all builds passed"
