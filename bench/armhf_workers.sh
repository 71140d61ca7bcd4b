#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf (32-bit ARM) patch_apply under qemu-arm, where the cipher costs what it costs on a device
# core without crypto extensions: one large file decrypted with one thread (PATCH_APPLY_JOBS=1) and with
# two workers (PATCH_APPLY_JOBS=2), interleaved. Prints a markdown table with medians, the speed-up and
# its target (at least 1.7 x with 2 host cores), and the peak resident memory.
#
#   BENCH_ARMHF_MIB  plaintext size in MiB (default 256)
#   BENCH_RUNS       timed runs of each (default 5)
#   PATCH_APPLY      the armhf installer (default build-armhf/patch_apply, built with the armhf preset
#                    when missing)
#   PATCH_RUNNER     the emulator (default "scripts/qemu-run.sh -L /": qemu-arm with a time limit per run,
#                    QEMU_RUN_TIMEOUT seconds (default 300), as in cmake/arm-linux-gnueabihf.cmake)
# and PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
PATCH_APPLY=${PATCH_APPLY:-$repo/build-armhf/patch_apply}
PATCH_RUNNER=${PATCH_RUNNER:-$repo/scripts/qemu-run.sh -L /}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$repo/bench/lib.sh"

size_mib=${BENCH_ARMHF_MIB:-256}
require_whole_number BENCH_ARMHF_MIB "$size_mib"
require_whole_number BENCH_RUNS "$BENCH_RUNS"
require_tools openssl "${PATCH_RUNNER%% *}"
if [[ ! -e $PATCH_APPLY ]]; then
  [[ $PATCH_APPLY == "$repo/build-armhf/patch_apply" ]] || die "PATCH_APPLY=$PATCH_APPLY does not exist"
  log "building $PATCH_APPLY (cmake --preset armhf)"
  (cd "$repo" && cmake --preset armhf >&2 && cmake --build --preset armhf --target patch_apply >&2)
fi
load_key
make_work_dir
W=$BENCH_WORK
require_free_space $((3 * size_mib * MIB + 64 * MIB))

log "armhf_workers: making a ${size_mib} MiB ciphertext in $W"
make_ciphertext $((size_mib * MIB)) "$W/big.enc" 11
make_entry "$W/entry.enc"

run_with() { # JOBS
  rm -rf "$W/pkg"
  mkdir -p "$W/pkg/patch_data"
  cp "$W/big.enc" "$W/pkg/patch_data/big"
  cp -p "$W/entry.enc" "$W/pkg/patch_data/patch"
  settle_cache "$W/pkg"
  # shellcheck disable=SC2086 # the runner is a command line
  PATCH_APPLY_JOBS=$1 timed $PATCH_RUNNER "$PATCH_APPLY" "$W/pkg"
  [[ ! -s $BENCH_WORK/.command_output ]] || die "patch_apply printed: $(head -c 2000 "$BENCH_WORK/.command_output")"
  [[ ! -e $W/pkg ]] || die "patch_apply left the package behind"
}

one_t=() one_m=() two_t=() two_m=()
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "armhf_workers: run $run of $BENCH_RUNS"
  run_with 1
  one_t+=("$TIME_S") one_m+=("$RSS_KIB")
  run_with 2
  two_t+=("$TIME_S") two_m+=("$RSS_KIB")
done

one=$(median "${one_t[@]}")
two=$(median "${two_t[@]}")
speedup=$(ratio "$one" "$two")
echo "### armhf under qemu-arm: one ${size_mib} MiB file, one thread against two workers"
echo
printf -- '- patch_apply: `%s` run by `%s`; %s host cores; fixtures in `%s` (%s)\n' "$PATCH_APPLY" "$PATCH_RUNNER" \
  "$(nproc)" "$W" "$(findmnt -n -o FSTYPE -T "$W" | head -n 1)"
printf -- '- timed runs per setting: %s, interleaved; wall clock; peak RSS of qemu-arm and the emulated tool\n' "$BENCH_RUNS"
echo
echo '| PATCH_APPLY_JOBS | median s | min s | max s | MiB/s (median) | peak RSS MiB |'
echo '|---:|---:|---:|---:|---:|---:|'
printf '| 1 | %.2f | %.2f | %.2f | %s | %s |\n' "$one" "$(minimum "${one_t[@]}")" "$(maximum "${one_t[@]}")" \
  "$(calc "$size_mib / $one" 0)" "$(calc "$(maximum "${one_m[@]}") / 1024" 1)"
printf '| 2 | %.2f | %.2f | %.2f | %s | %s |\n' "$two" "$(minimum "${two_t[@]}")" "$(maximum "${two_t[@]}")" \
  "$(calc "$size_mib / $two" 0)" "$(calc "$(maximum "${two_m[@]}") / 1024" 1)"
echo
echo '| ratio of medians | value | target | verdict |'
echo '|---|---:|---|---|'
echo "| 1 thread / 2 workers | $speedup | >= 1.7 | $(verdict "$speedup" '>= 1.7') |"
echo
