#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What durability costs: on an ext4 made with plain mkfs.ext4 and mounted with default options
# (loop-mounted), and on a tmpfs, interleaved runs of
#
#   one large file (BENCH_DURABLE_MIB, default 256):
#     patch_apply; the same on the file system filled so that the file has no room for a copy (it
#     moves into a new file as its ciphertext is freed, chunk by chunk: the cost of that route against
#     the staged one); the same with every flush made a no-op (the test-only crash shim preloaded with
#     CRASH_SHIM_NO_FLUSH=1: what the run costs without durability); writing the same data durably once
#     with a user-space copy, `dd bs=128K` + `sync` (cp would copy inside the kernel)
#   many small files (BENCH_FILES x BENCH_FILE_BYTES in BENCH_DIRS, default 10000 x 4096 in 100):
#     the same, with `cp -a` + `sync` of the tree as the durable copy
#
# patch_apply's run includes its entry (which does nothing) and the removal of the package; it runs with
# its default workers. Prints markdown tables with medians (wall clock, and the CPU time of the command and
# its children: user + system), the ratios to the targets (patch_apply within 1.3 times the durable
# copy; peak RSS within 16 MiB) and the cost of durability. Needs root (mount,
# losetup) and the crash shim (a build with the tests: libcrash_shim.so beside PATCH_APPLY, or
# CRASH_SHIM).
#
#   BENCH_DURABLE_MIB, BENCH_DURABLE_LEFT_MIB (the room left for the moved run, default 8), BENCH_FILES,
#   BENCH_DIRS, BENCH_FILE_BYTES, BENCH_RUNS (5)
#   BENCH_DURABLE_FS   the file systems (default "ext4 tmpfs")
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

big_mib=${BENCH_DURABLE_MIB:-256}
left_mib=${BENCH_DURABLE_LEFT_MIB:-8}
files=${BENCH_FILES:-10000}
dirs=${BENCH_DIRS:-100}
file_bytes=${BENCH_FILE_BYTES:-4096}
file_systems=${BENCH_DURABLE_FS:-ext4 tmpfs}
for setting in BENCH_DURABLE_MIB:$big_mib BENCH_DURABLE_LEFT_MIB:$left_mib BENCH_FILES:$files BENCH_DIRS:$dirs BENCH_FILE_BYTES:$file_bytes \
  BENCH_RUNS:$BENCH_RUNS; do
  require_whole_number "${setting%%:*}" "${setting#*:}"
done
require_tools openssl cp dd findmnt mount umount
[[ $(id -u) -eq 0 ]] || die "durable.sh mounts file systems: run it as root"
ensure_patch_apply
load_key
CRASH_SHIM=${CRASH_SHIM:-$(dirname "$PATCH_APPLY")/libcrash_shim.so}
[[ -f $CRASH_SHIM ]] || die "the crash shim $CRASH_SHIM is not built (a build with the tests makes it)"
make_work_dir
W=$BENCH_WORK
require_free_space $((4 * big_mib * MIB + 2048 * MIB))

log "durable: making the fixtures in $W"
make_ciphertext $((big_mib * MIB)) "$W/big.enc" 11
make_entry "$W/entry.enc"
mkdir -p "$W/many"
make_file_tree "$W/many" "$files" "$dirs" "$file_bytes" 500

mount_fs() { # NAME DIR
  mkdir -p "$2"
  case $1 in
    tmpfs) mount -t tmpfs -o size=$((3 * big_mib + 1024))m tmpfs "$2" 2>/dev/null || return 1 ;;
    ext4)
      truncate -s $((3 * big_mib + 1024))M "$W/ext4.img"
      mkfs.ext4 -q -F "$W/ext4.img" >/dev/null 2>&1 && mount -o loop "$W/ext4.img" "$2" 2>/dev/null || return 1
      ;;
  esac
  track_mount "$2"
}

# The package of a kind at $M/pkg, on disk and in the page cache, with a moment for the file system's
# own work to end.
prepare() { # KIND
  rm -rf "$M/pkg"
  mkdir -p "$M/pkg/patch_data"
  if [[ $1 == big ]]; then cp "$W/big.enc" "$M/pkg/patch_data/big"; else cp -a "$W/many/." "$M/pkg/patch_data/"; fi
  cp -p "$W/entry.enc" "$M/pkg/patch_data/patch"
  settle_cache "$M/pkg"
  sleep 0.5
}

run_one() { # KIND COMMAND
  local kind=$1
  case $2 in
    pa)
      prepare "$kind"
      timed_patch_apply "$M/pkg"
      ;;
    moved)
      prepare "$kind"
      # Filled up to a little room (BENCH_DURABLE_LEFT_MIB, default 8) beside the package.
      local avail
      avail=$(($(stat -f -c '%a * %S' "$M")))
      if ((avail > left_mib * MIB)); then fallocate -l $((avail - left_mib * MIB)) "$M/filler"; fi
      sync
      timed_patch_apply "$M/pkg" " into a new file as its ciphertext is freed: no room for a copy "
      grep -q " into a new file " "$BENCH_WORK/.command_output" || die "the file was not moved: the filler left room"
      rm -f "$M/filler"
      sync
      ;;
    noflush)
      prepare "$kind"
      timed env CRASH_SHIM_NO_FLUSH=1 LD_PRELOAD="$CRASH_SHIM" "$PATCH_APPLY" "$M/pkg"
      sync
      ;;
    copy)
      rm -rf "$M/copy"
      if [[ $kind == big ]]; then
        settle_cache "$W/big.enc"
        sleep 0.5
        timed sh -c 'dd if="$1" of="$2" bs=128K status=none && sync' _ "$W/big.enc" "$M/copy"
      else
        settle_cache "$W/many"
        sleep 0.5
        timed sh -c 'cp -a "$1" "$2" && sync' _ "$W/many" "$M/copy"
      fi
      rm -rf "$M/copy"
      sync
      ;;
  esac
  T[$kind.$2]+=" $TIME_S"
  RSS[$kind.$2]+=" $RSS_KIB"
  CPU[$kind.$2]+=" $CPU_S"
}

declare -A T RSS CPU
med() { if [[ -n ${T[$1]:-} ]]; then median ${T[$1]}; else echo -; fi; }
cpu() { if [[ -n ${CPU[$1]:-} ]]; then median ${CPU[$1]}; else echo -; fi; }
spread() {
  if [[ -z ${T[$1]:-} ]]; then echo -; return; fi
  printf '%.3f (%.3f-%.3f)' "$(median ${T[$1]})" "$(minimum ${T[$1]})" "$(maximum ${T[$1]})"
}
peak() { if [[ -n ${RSS[$1]:-} ]]; then calc "$(maximum ${RSS[$1]}) / 1024" 1; else echo -; fi; }

report_fs() { # DESCRIPTION
  echo "### $1"
  echo
  describe_setup
  echo
  echo '| command | large: median s (min-max) | large: CPU s | large: peak RSS MiB | many: median s (min-max) | many: CPU s | many: peak RSS MiB |'
  echo '|---|---:|---:|---:|---:|---:|---:|'
  echo "| patch_apply | $(spread big.pa) | $(cpu big.pa) | $(peak big.pa) | $(spread many.pa) | $(cpu many.pa) | $(peak many.pa) |"
  echo "| patch_apply, no room for a copy ($left_mib MiB free: moved into a new file) | $(spread big.moved) | $(cpu big.moved) | $(peak big.moved) | | | |"
  echo "| patch_apply, flushes made no-ops | $(spread big.noflush) | $(cpu big.noflush) | | $(spread many.noflush) | $(cpu many.noflush) | |"
  echo "| the same data written durably once: dd bs=128K + sync / cp -a + sync | $(spread big.copy) | $(cpu big.copy) | | $(spread many.copy) | $(cpu many.copy) | |"
  echo
  local big_copy many_copy big_cost many_cost rss
  big_copy=$(ratio "$(med big.pa)" "$(med big.copy)")
  many_copy=$(ratio "$(med many.pa)" "$(med many.copy)")
  big_cost=$(ratio "$(med big.pa)" "$(med big.noflush)")
  many_cost=$(ratio "$(med many.pa)" "$(med many.noflush)")
  rss=$(calc "$(maximum ${RSS[big.pa]:-0} ${RSS[many.pa]:-0} ${RSS[big.moved]:-0}) / 1024" 1)
  echo '| ratio of medians | value | target | verdict |'
  echo '|---|---:|---|---|'
  echo "| large: patch_apply / dd + sync | $big_copy | <= 1.3 | $(verdict "$big_copy" '<= 1.3') |"
  echo "| many: patch_apply / cp -a + sync | $many_copy | <= 1.3 | $(verdict "$many_copy" '<= 1.3') |"
  echo "| large: patch_apply / without its flushes (the cost of durability) | $big_cost | | |"
  echo "| large: no room for a copy (moved) / with room (staged) | $(ratio "$(med big.moved)" "$(med big.pa)") | | |"
  echo "| many: patch_apply / without its flushes (the cost of durability) | $many_cost | | |"
  echo "| patch_apply peak RSS MiB | $rss | <= 16 | $(verdict "$rss" '<= 16') |"
  echo
}

echo "## What durability costs"
echo
echo "- patch_apply workers: ${PATCH_APPLY_JOBS:-the online CPUs ($(nproc))}; large file ${big_mib} MiB; many files: $files x $file_bytes bytes in $dirs directories"
echo
for fs in $file_systems; do
  M=$W/mnt-$fs
  if ! mount_fs "$fs" "$M"; then
    echo "### $fs: not run (cannot make or mount one here)"
    echo
    continue
  fi
  BENCH_WORK=$M  # for describe_setup
  # The installer's state directory where a device keeps it: on the data partition beside the package
  # (ext4); on tmpfs, which survives no power cut, on the disk instead.
  if [[ $fs == tmpfs ]]; then export PATCH_APPLY_STATE_DIR=$W/state; else export PATCH_APPLY_STATE_DIR=$M/state; fi
  T=() RSS=() CPU=()
  for ((run = 1; run <= BENCH_RUNS; run++)); do
    log "durable: $fs, run $run of $BENCH_RUNS"
    for kind in big many; do
      commands=(pa noflush copy)
      [[ $kind != big ]] || commands+=(moved)
      # Interleaved, and each run starts with another command.
      for ((c = 0; c < ${#commands[@]}; c++)); do
        run_one "$kind" "${commands[(c + run - 1) % ${#commands[@]}]}"
      done
    done
  done
  case $fs in
    tmpfs) report_fs "tmpfs" ;;
    ext4) report_fs "ext4, plain mkfs.ext4, default mount options (loop device)" ;;
  esac
  BENCH_WORK=$W
  umount "$M"
  untrack_mount "$M"
done
