#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scaling with the file size: patch_apply on a package holding one file of each size, plus a package
# holding only its patch entry (the fixed cost of a run: start-up, key material, crypto library, the
# entry's shell, removal). Sizes are interleaved run by run, every input written back and read into the
# page cache first. Prints a markdown table of time, time per MiB (also net of the fixed cost) and peak
# resident memory per size, so that linear time and flat memory can be seen.
#
#   BENCH_SIZES_MIB  plaintext sizes in MiB (default "1 16 256 1024")
#   BENCH_RUNS       timed runs at each size (default 5)
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

read -r -a sizes <<<"${BENCH_SIZES_MIB:-1 16 256 1024}"
((${#sizes[@]} > 0)) || die "BENCH_SIZES_MIB lists no size"
total_mib=0 largest_mib=0
for size_mib in "${sizes[@]}"; do
  require_whole_number "BENCH_SIZES_MIB entry" "$size_mib"
  ((size_mib > 0)) || die "BENCH_SIZES_MIB entries must be at least 1"
  total_mib=$((total_mib + size_mib))
  ((size_mib <= largest_mib)) || largest_mib=$size_mib
done
require_whole_number BENCH_RUNS "$BENCH_RUNS"
((BENCH_RUNS > 0)) || die "BENCH_RUNS must be at least 1"
require_tools openssl cp findmnt
ensure_patch_apply
load_key
make_work_dir

# Every master ciphertext, and the package's copy of the largest with its plaintext beside it.
require_free_space $(((total_mib + 2 * largest_mib) * MIB + 64 * MIB))

W=$BENCH_WORK
for size_mib in "${sizes[@]}"; do
  [[ -e $W/master_$size_mib.enc ]] && continue
  log "scaling: making a $size_mib MiB ciphertext in $W"
  make_ciphertext $((size_mib * MIB)) "$W/master_$size_mib.enc" "$size_mib"
done
make_entry "$W/entry.enc"

prepare_package() { # SIZE_MIB, or 0 for the entry alone
  rm -rf "$W/pkg"
  mkdir -p "$W/pkg/patch_data"
  if (($1 > 0)); then cp --reflink=auto "$W/master_$1.enc" "$W/pkg/patch_data/file"; fi
  cp -p "$W/entry.enc" "$W/pkg/patch_data/patch"
}

declare -A times rss
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "scaling: run $run of $BENCH_RUNS"
  for size_mib in 0 "${sizes[@]}"; do
    prepare_package "$size_mib"
    settle_cache "$W/pkg"
    timed_patch_apply "$W/pkg"
    times[$size_mib]+="$TIME_S " rss[$size_mib]+="$RSS_KIB "
  done
done

# The runs of one size, as an array.
runs_of() { # ARRAY_NAME SIZE
  local -n table=$1
  read -r -a RUNS <<<"${table[$2]}"
}

runs_of times 0
fixed=$(median "${RUNS[@]}")
runs_of rss 0
fixed_rss=$(maximum "${RUNS[@]}")
echo "### Scaling: patch_apply on one file of ${sizes[*]} MiB"
echo
describe_setup
echo "- fixed cost (package holding only the patch entry): median $(calc "$fixed" 3) s, peak RSS $(calc "$fixed_rss / 1024" 1) MiB"
echo
echo '| size MiB | median s | ms per MiB | net ms per MiB (minus fixed cost) | MiB/s | peak RSS MiB (max of runs) |'
echo '|---:|---:|---:|---:|---:|---:|'
peaks=()
for size_mib in "${sizes[@]}"; do
  runs_of times "$size_mib"
  med=$(median "${RUNS[@]}")
  runs_of rss "$size_mib"
  peak=$(maximum "${RUNS[@]}")
  peaks+=("$peak")
  printf '| %s | %.3f | %s | %s | %s | %s |\n' "$size_mib" "$med" "$(calc "$med * 1000 / $size_mib" 3)" \
    "$(calc "($med - $fixed) * 1000 / $size_mib" 3)" "$(calc "$size_mib / $med" 0)" "$(calc "$peak / 1024" 1)"
done
highest=$(calc "$(maximum "${peaks[@]}") / 1024" 1)
spread=$(calc "($(maximum "${peaks[@]}") - $(minimum "${peaks[@]}")) / 1024" 1)
echo
echo '| check | value | target | verdict |'
echo '|---|---:|---|---|'
echo "| highest peak RSS MiB | $highest | <= 16 at every size | $(verdict "$highest" '<= 16') |"
echo "| peak RSS spread across sizes MiB | $spread | flat (< 1) | $(verdict "$spread" '< 1') |"
echo
