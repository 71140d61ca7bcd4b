#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One large file: patch_apply decrypting a package that holds it, against `openssl enc -d` of the same
# ciphertext and against `cp` of it, interleaved (patch_apply, openssl, cp, patch_apply, ...), every
# input written back and read into the page cache before its timed run. Prints markdown tables: median,
# minimum and maximum time, throughput, peak resident memory, and the ratios to the targets.
#
#   BENCH_SIZE_MIB   plaintext size in MiB (default 1024)
#   BENCH_RUNS       timed runs of each command (default 5)
#   BENCH_VERIFY     1 (default): one untimed run first whose patch entry checks the plaintext
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
#
# The package also holds a patch entry that does nothing, so patch_apply's time is the whole installer:
# decrypt, rename, run the entry through /bin/sh, remove the package (which unlinks the plaintext; the
# last table row times that unlink on its own). cp takes BENCH_CP_OPTS (see bench/lib.sh): on ext4 a
# plain cp copies in the kernel (copy_file_range), with --reflink=never it reads and writes 128 KiB
# chunks like patch_apply.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

size_mib=${BENCH_SIZE_MIB:-1024}
verify=${BENCH_VERIFY:-1}
require_whole_number BENCH_SIZE_MIB "$size_mib"
require_whole_number BENCH_RUNS "$BENCH_RUNS"
((size_mib > 0 && BENCH_RUNS > 0)) || die "BENCH_SIZE_MIB and BENCH_RUNS must be at least 1"
require_tools openssl cp sha256sum findmnt
ensure_patch_apply
load_key
make_work_dir
choose_cp_options

size=$((size_mib * MIB))
# The master ciphertext, the package's copy of it and the plaintext beside it during the rename.
require_free_space $((3 * size + 64 * MIB))

W=$BENCH_WORK
log "large_file: making a ${size_mib} MiB ciphertext in $W"
make_ciphertext "$size" "$W/master.enc" 1
make_entry "$W/entry.enc"

prepare_package() { # ENTRY
  rm -rf "$W/pkg"
  mkdir -p "$W/pkg/patch_data"
  cp --reflink=auto "$W/master.enc" "$W/pkg/patch_data/big"
  cp -p "$1" "$W/pkg/patch_data/patch"
}

if [[ $verify == 1 ]]; then
  log "large_file: checking patch_apply's plaintext against openssl's"
  expected=$(openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$W/master.enc" | sha256sum)
  make_entry "$W/check_entry.enc" "sha256sum < '$W/pkg/patch_data/big' > '$W/check'"
  prepare_package "$W/check_entry.enc"
  timed_patch_apply "$W/pkg"
  [[ $(cat "$W/check") == "$expected" ]] || die "patch_apply's plaintext differs from openssl's"
fi

pa_t=() pa_m=() os_t=() os_m=() cp_t=() cp_m=() rm_t=() rm_m=()
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "large_file: run $run of $BENCH_RUNS"
  prepare_package "$W/entry.enc"
  settle_cache "$W/pkg"
  timed_patch_apply "$W/pkg"
  pa_t+=("$TIME_S") pa_m+=("$RSS_KIB")

  settle_cache "$W/master.enc"
  timed openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$W/master.enc" -out "$W/out"
  os_t+=("$TIME_S") os_m+=("$RSS_KIB")
  (($(stat -c %s "$W/out") == size)) || die "openssl's output has the wrong size"
  rm -f "$W/out"

  settle_cache "$W/master.enc"
  timed cp "${CP_OPTS[@]}" "$W/master.enc" "$W/out"
  cp_t+=("$TIME_S") cp_m+=("$RSS_KIB")
  sync
  timed rm -f "$W/out"
  rm_t+=("$TIME_S") rm_m+=("$RSS_KIB")
done

row() { # LABEL TIMES_ARRAY RSS_ARRAY
  local -n times=$2 rss=$3
  local med
  med=$(median "${times[@]}")
  printf '| %s | %.3f | %.3f | %.3f | %s | %s |\n' "$1" "$med" "$(minimum "${times[@]}")" \
    "$(maximum "${times[@]}")" "$(calc "$size_mib / $med" 0)" "$(calc "$(maximum "${rss[@]}") / 1024" 1)"
}

pa=$(median "${pa_t[@]}")
os=$(median "${os_t[@]}")
cpm=$(median "${cp_t[@]}")
pa_cp=$(ratio "$pa" "$cpm")
pa_os=$(ratio "$pa" "$os")
pa_cp_rm=$(ratio "$pa" "$(calc "$cpm + $(median "${rm_t[@]}")" 6)")

echo "### Large file: one ${size_mib} MiB file"
echo
describe_setup
echo
echo '| command | median s | min s | max s | MiB/s (median) | peak RSS MiB (max of runs) |'
echo '|---|---:|---:|---:|---:|---:|'
row 'patch_apply (decrypt + entry + package removal)' pa_t pa_m
row 'openssl enc -d -aes-256-cbc' os_t os_m
row "cp${CP_OPTS[*]:+ ${CP_OPTS[*]}}" cp_t cp_m
row 'rm -f of the copy (info: part of patch_apply'"'"'s time)' rm_t rm_m
echo
echo '| ratio of medians | value | target | verdict |'
echo '|---|---:|---|---|'
echo "| patch_apply / cp | $pa_cp | <= 1.15 | $(verdict "$pa_cp" '<= 1.15') |"
echo "| patch_apply / openssl enc -d | $pa_os | < 1.00 | $(verdict "$pa_os" '< 1') |"
echo "| patch_apply / (cp + rm -f), info | $pa_cp_rm | | |"
pa_peak=$(calc "$(maximum "${pa_m[@]}") / 1024" 1)
echo "| patch_apply peak RSS MiB | $pa_peak | <= 16 | $(verdict "$pa_peak" '<= 16') |"
echo
