#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A device root as an overlay: the package on an overlay whose upper layer is an ext4 of its own (made
# with plain mkfs.ext4, default mount options, loop-mounted) and whose lower layer is another file system
# (tmpfs), against the same package on that ext4 alone; interleaved runs of each:
#
#   overlay    the package written through the overlay (its files in the upper layer)
#   lower      the package in the lower layer, seen through the overlay (each plaintext is renamed
#              over its ciphertext: nothing is copied up)
#   alone      the package on the upper layer's ext4, outside the overlay
#
# for one large file (BENCH_DURABLE_MIB, default 256) and many small files (BENCH_FILES x BENCH_FILE_BYTES
# in BENCH_DIRS, default 10000 x 4096 in 100). Prints markdown tables of medians and the ratios to the
# target (the overlay within 1.3 times the file system alone). Needs root (mount, losetup).
#
#   BENCH_DURABLE_MIB, BENCH_FILES, BENCH_DIRS, BENCH_FILE_BYTES, BENCH_RUNS (5)
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

big_mib=${BENCH_DURABLE_MIB:-256}
files=${BENCH_FILES:-10000}
dirs=${BENCH_DIRS:-100}
file_bytes=${BENCH_FILE_BYTES:-4096}
for setting in BENCH_DURABLE_MIB:$big_mib BENCH_FILES:$files BENCH_DIRS:$dirs BENCH_FILE_BYTES:$file_bytes \
  BENCH_RUNS:$BENCH_RUNS; do
  require_whole_number "${setting%%:*}" "${setting#*:}"
done
require_tools openssl cp findmnt mount umount mkfs.ext4
[[ $(id -u) -eq 0 ]] || die "overlay.sh mounts file systems: run it as root"
ensure_patch_apply
load_key
make_work_dir
W=$BENCH_WORK
require_free_space $((6 * big_mib * MIB + 2048 * MIB))

log "overlay: making the fixtures in $W"
make_ciphertext $((big_mib * MIB)) "$W/big.enc" 13
make_entry "$W/entry.enc"
mkdir -p "$W/many"
make_file_tree "$W/many" "$files" "$dirs" "$file_bytes" 700

mkdir -p "$W/lower" "$W/upper" "$W/root"
mount -t tmpfs -o size=$((2 * big_mib + 1024))m tmpfs "$W/lower" || die "cannot mount a tmpfs"
track_mount "$W/lower"
truncate -s $((4 * big_mib + 2048))M "$W/upper.img"
mkfs.ext4 -q -F "$W/upper.img" >/dev/null 2>&1 && mount -o loop "$W/upper.img" "$W/upper" || die "cannot make an ext4"
track_mount "$W/upper"
mkdir -p "$W/upper/data" "$W/upper/work" "$W/upper/alone"
mount -t overlay -o "lowerdir=$W/lower,upperdir=$W/upper/data,workdir=$W/upper/work" overlay "$W/root" ||
  die "cannot mount an overlay"
track_mount "$W/root"
# The installer's state directory on the data partition, as on a device.
export PATCH_APPLY_STATE_DIR=$W/upper/state
mkdir -m 0700 "$PATCH_APPLY_STATE_DIR"

# fill <dir> <kind>: the package of that kind at <dir>/pkg.
fill() {
  mkdir -p "$1/pkg/patch_data"
  if [[ $2 == big ]]; then cp "$W/big.enc" "$1/pkg/patch_data/big"; else cp -a "$W/many/." "$1/pkg/patch_data/"; fi
  cp -p "$W/entry.enc" "$1/pkg/patch_data/patch"
}

declare -A T
run_one() { # KIND PLACE
  local at
  case $2 in
    overlay) at=$W/root ;;
    lower) at=$W/root ;;
    alone) at=$W/upper/alone ;;
  esac
  # What a run before left in the lower layer goes with a remount of the overlay.
  rm -rf "$W/root/pkg" "$W/upper/alone/pkg"
  if [[ $2 == lower ]]; then
    umount "$W/root"
    rm -rf "$W/lower/pkg" "$W/upper/data/pkg"
    fill "$W/lower" "$1"
    mount -t overlay -o "lowerdir=$W/lower,upperdir=$W/upper/data,workdir=$W/upper/work" overlay "$W/root"
  else
    fill "$at" "$1"
  fi
  settle_cache "$at/pkg"
  sleep 0.5
  timed_patch_apply "$at/pkg"
  T[$1.$2]+=" $TIME_S"
}

places=(overlay lower alone)
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "overlay: run $run of $BENCH_RUNS"
  for kind in big many; do
    for ((c = 0; c < ${#places[@]}; c++)); do run_one "$kind" "${places[(c + run - 1) % ${#places[@]}]}"; done
  done
done

spread() { printf '%.3f (%.3f-%.3f)' "$(median ${T[$1]})" "$(minimum ${T[$1]})" "$(maximum ${T[$1]})"; }
echo "### An overlay with its upper layer on ext4 (default options), lower on tmpfs"
echo
describe_setup
echo
echo '| package | large: median s (min-max) | many: median s (min-max) |'
echo '|---|---:|---:|'
echo "| in the upper layer, through the overlay | $(spread big.overlay) | $(spread many.overlay) |"
echo "| in the lower layer, through the overlay | $(spread big.lower) | $(spread many.lower) |"
echo "| on the upper layer's ext4 alone | $(spread big.alone) | $(spread many.alone) |"
echo
echo '| ratio of medians | value | target | verdict |'
echo '|---|---:|---|---|'
for kind in big many; do
  for place in overlay lower; do
    value=$(ratio "$(median ${T[$kind.$place]})" "$(median ${T[$kind.alone]})")
    echo "| $kind, $place / alone | $value | <= 1.3 | $(verdict "$value" '<= 1.3') |"
  done
done
