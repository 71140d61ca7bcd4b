#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks and prints their results as markdown on standard output (progress on standard
# error): bench/run_all.sh > results.md
#
#   bench/run_all.sh [large] [many] [scaling] [chunk] [scale]    a subset, in this order; default all five
#
# The parts read their settings from the environment (see each script and bench/lib.sh): PATCH_APPLY,
# BENCH_TMPDIR, BENCH_RUNS, BENCH_SIZE_MIB, BENCH_FILES, BENCH_DIRS, BENCH_FILE_BYTES,
# BENCH_OPENSSL_FILES, BENCH_SIZES_MIB, BENCH_CP_OPTS, and for scale (bench/scale.sh: needs root, and
# patch_pack and patch_apply_signed beside PATCH_APPLY) BENCH_SCALE_FILES and the other BENCH_SCALE_*
# settings, PATCH_PACK, PATCH_APPLY_SIGNED, BENCH_SIGN_KEY. The chunk size benchmark runs when it has been built
# (cmake -DPATCH_BUILD_BENCH=ON): CHUNK_SIZE_BENCH is its path (default: beside PATCH_APPLY),
# CHUNK_BENCH_MIB its file size and CHUNK_BENCH_ARGS extra Google Benchmark options.
#
# A smoke run with small sizes:
#   BENCH_RUNS=2 BENCH_SIZE_MIB=16 BENCH_FILES=200 BENCH_DIRS=10 BENCH_OPENSSL_FILES=50 \
#   BENCH_SIZES_MIB="1 4 16" CHUNK_BENCH_MIB=16 CHUNK_BENCH_ARGS=--benchmark_min_time=0.05 \
#   BENCH_SCALE_FILES="1000 3000" bench/run_all.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

parts=("$@")
((${#parts[@]} > 0)) || parts=(large many scaling chunk scale)
for part in "${parts[@]}"; do
  case $part in large | many | scaling | chunk | scale) ;; *) die "unknown part '$part' (large, many, scaling, chunk, scale)" ;; esac
done
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

ensure_patch_apply
export PATCH_APPLY
CHUNK_SIZE_BENCH=${CHUNK_SIZE_BENCH:-$(dirname "$PATCH_APPLY")/chunk_size_bench}
build_cache=$(dirname "$PATCH_APPLY")/CMakeCache.txt

echo "## Benchmark results"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit: $(git -C "$REPO_ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "- machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory, kernel $(uname -r)"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- build type: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_cache" 2>/dev/null || echo '?'); $(openssl version); $(cp --version | head -n 1)"
echo

if wants large; then "$BENCH_DIR/large_file.sh"; fi
if wants many; then "$BENCH_DIR/many_files.sh"; fi
if wants scaling; then "$BENCH_DIR/scaling.sh"; fi

if wants chunk; then
  echo "### Decryption core per chunk size (chunk_size_bench)"
  echo
fi
if wants chunk && [[ ! -x $CHUNK_SIZE_BENCH ]]; then
  echo "Not run: $CHUNK_SIZE_BENCH is not built (configure with -DPATCH_BUILD_BENCH=ON, build target chunk_size_bench)."
  echo
elif wants chunk; then
  log "chunk_size_bench: running $CHUNK_SIZE_BENCH"
  echo "- file: ${CHUNK_BENCH_MIB:-64} MiB in the page cache of ${BENCH_TMPDIR:-${TMPDIR:-/tmp}}; times are wall clock per file; options: \`${CHUNK_BENCH_ARGS:-none}\`"
  echo
  echo '| benchmark | chunk KiB | ms per file | MiB/s | read+write calls per file |'
  echo '|---|---:|---:|---:|---:|'
  # shellcheck disable=SC2086 # CHUNK_BENCH_ARGS is a list of options
  TMPDIR=${BENCH_TMPDIR:-${TMPDIR:-/tmp}} "$CHUNK_SIZE_BENCH" --benchmark_format=csv ${CHUNK_BENCH_ARGS:-} 2>/dev/null | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); column[$i] = i }; next }
    {
      for (i = 1; i <= NF; i++) gsub(/"/, "", $i)
      name = $column["name"]; sub(/\/real_time$/, "", name)
      chunk = name; if (!sub(/.*\/chunk:/, "", chunk)) { chunk = $column["label"]; sub(/^chunk /, "", chunk) }
      sub(/\/chunk:.*/, "", name); sub(/^BM_/, "", name)
      if ($column["error_occurred"] != "") { printf "| %s | %d | failed: %s | | |\n", name, chunk / 1024, $column["error_message"]; next }
      calls = ("rw_calls" in column) ? $column["rw_calls"] : ""
      printf "| %s | %d | %.2f | %.0f | %s |\n", name, chunk / 1024, $column["real_time"], $column["bytes_per_second"] / 1048576, calls
    }'
  echo
fi

if wants scale; then
  if [[ $(id -u) -eq 0 ]]; then
    "$BENCH_DIR/scale.sh"
  else
    echo "### Scale (bench/scale.sh)"
    echo
    echo "Not run: it mounts tmpfs file systems, run it as root."
    echo
  fi
fi
