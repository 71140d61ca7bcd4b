# SPDX-License-Identifier: MIT
# Shared by the benchmark scripts in bench/ (sourced, not run).
#
# Environment (all optional):
#   PATCH_APPLY     the installer to measure (default build/patch_apply; built with the default preset
#                   when that path is missing)
#   PATCH_KEY_HEX, PATCH_IV_HEX
#                   the key and IV the binary was built with (default: from the CMakeCache.txt beside
#                   the binary, else the development values)
#   BENCH_TMPDIR    where the fixtures go (default $TMPDIR or /tmp); must be a disk file system, the
#                   files are kept in its page cache while timing
#   BENCH_RUNS      timed runs of each command (default 5)
#   BENCH_CP_OPTS   options for the cp baselines (default none, except --reflink=never on btrfs, xfs,
#                   bcachefs and zfs, where plain cp may clone the file instead of copying it)
#   BENCH_DROP_CACHES
#                   1 (the default as root): before each timed command, the clean page cache is dropped
#                   and its inputs read again, so that every command starts from the same memory. On a
#                   virtual machine that hands free memory back to its host (free page reporting), the
#                   first touch of memory freed a few seconds before costs a fault in the host: without
#                   this, which command paid for it depended on what the commands before it had freed.
#                   0: the cache is only written back.

# shellcheck shell=bash disable=SC2034,SC2016 # globals set for the scripts; backticks are markdown
export LC_ALL=C

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(dirname "$BENCH_DIR")
PATCH_APPLY=${PATCH_APPLY:-$REPO_ROOT/build/patch_apply}
BENCH_RUNS=${BENCH_RUNS:-5}
if [[ -w /proc/sys/vm/drop_caches ]]; then BENCH_DROP_CACHES=${BENCH_DROP_CACHES:-1}; else BENCH_DROP_CACHES=0; fi
MIB=1048576

log() { printf '%s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

require_whole_number() { # NAME VALUE
  [[ $2 =~ ^[0-9]+$ ]] || die "$1 must be a whole number, not '$2'"
}

require_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || die "$tool is needed"; done
  [[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time, Debian package 'time') is needed"
}

# Builds build/patch_apply with the default preset when it is missing; any other PATCH_APPLY must exist.
ensure_patch_apply() {
  if [[ ! -x $PATCH_APPLY ]]; then
    [[ $PATCH_APPLY == "$REPO_ROOT/build/patch_apply" ]] || die "PATCH_APPLY=$PATCH_APPLY is not an executable"
    log "building $PATCH_APPLY (cmake --preset default)"
    (cd "$REPO_ROOT" && cmake --preset default >&2 && cmake --build --preset default --target patch_apply >&2)
  fi
  PATCH_APPLY=$(realpath "$PATCH_APPLY")
}

# The key and IV of the binary under test: explicit settings first, then its build directory's cache.
load_key() {
  local cache
  cache=$(dirname "$PATCH_APPLY")/CMakeCache.txt
  if [[ -f $cache ]]; then
    : "${PATCH_KEY_HEX:=$(sed -n 's/^PATCH_KEY_HEX:[A-Z]*=//p' "$cache")}"
    : "${PATCH_IV_HEX:=$(sed -n 's/^PATCH_IV_HEX:[A-Z]*=//p' "$cache")}"
  fi
  : "${PATCH_KEY_HEX:=9f8121c2baa1dd80b2b8fa8b613170ffe857a8c5ddf32d4c407dc8cd3019707e}"
  : "${PATCH_IV_HEX:=cf04653f4b67207bd5dd1f614af9c4ac}"
  export PATCH_KEY_HEX PATCH_IV_HEX
}

# The file systems a benchmark mounted (track_mount PATH, once each; untrack_mount PATH once the script
# unmounted it itself), unmounted the latest first by unmount_tracked, which the work directory's
# removal calls.
BENCH_MOUNTS=()
track_mount() {
  [[ " ${BENCH_MOUNTS[*]} " == *" $1 "* ]] || BENCH_MOUNTS+=("$1")
}
untrack_mount() {
  local kept=() m
  for m in "${BENCH_MOUNTS[@]}"; do [[ $m == "$1" ]] || kept+=("$m"); done
  BENCH_MOUNTS=("${kept[@]}")
}
unmount_tracked() {
  local i
  for ((i = ${#BENCH_MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${BENCH_MOUNTS[i]}" 2>/dev/null || umount -l "${BENCH_MOUNTS[i]}" 2>/dev/null || true
  done
  BENCH_MOUNTS=()
}
remove_work_dir() {
  unmount_tracked
  rm -rf -- "$BENCH_WORK_MADE"
}

# A fresh work directory (BENCH_WORK), removed however the script ends, with what was mounted in it
# (even where the script points BENCH_WORK elsewhere meanwhile).
make_work_dir() {
  local parent=${BENCH_TMPDIR:-${TMPDIR:-/tmp}}
  BENCH_WORK=$(mktemp -d "$parent/patch-bench.XXXXXX")
  BENCH_WORK_MADE=$BENCH_WORK
  trap remove_work_dir EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}

# Sets CP_OPTS, the options of the cp baselines (after make_work_dir).
choose_cp_options() {
  if [[ -n ${BENCH_CP_OPTS+set} ]]; then
    read -r -a CP_OPTS <<<"$BENCH_CP_OPTS"
    return
  fi
  CP_OPTS=()
  case $(findmnt -n -o FSTYPE -T "$BENCH_WORK" | head -n 1) in
    btrfs | xfs | bcachefs | zfs) CP_OPTS=(--reflink=never) ;;
  esac
}

require_free_space() { # BYTES
  local avail
  avail=$(df -B1 --output=avail "$BENCH_WORK" | tail -n 1 | tr -d ' ')
  ((avail >= $1)) || die "need $(($1 / MIB)) MiB free in $BENCH_WORK, only $((avail / MIB)) MiB there"
}

# make_ciphertext BYTES OUT [SEED]: a package file: BYTES of pseudo-random plaintext (an AES-CTR key
# stream over zeros, different per SEED), encrypted by the openssl command line tool.
make_ciphertext() {
  head -c "$1" /dev/zero |
    openssl enc -aes-256-ctr -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
      -iv "$(printf '%032x' "${3:-0}")" |
    openssl enc -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -out "$2"
}

# make_file_tree DIR FILES DIRS BYTES SEED: FILES package files of BYTES bytes, spread over DIRS
# directories d0000, d0001, ... of DIR as f00000, f00001, ... Every file of a directory holds the same
# ciphertext (one openssl run per directory, SEED + its number, written to all of its files by tee):
# each file is still its own inode, and the cipher's cost does not depend on the bytes.
make_file_tree() {
  local root=$1 files=$2 dirs=$3 bytes=$4 seed=$5 d f dir count names
  local one="$BENCH_WORK/one-directory.enc"
  for ((d = 0; d < dirs; d++)); do
    printf -v dir 'd%04d' "$d"
    count=$((files / dirs + (d < files % dirs ? 1 : 0)))
    mkdir -p "$root/$dir"
    make_ciphertext "$bytes" "$one" $((seed + d))
    names=()
    for ((f = 0; f < count; f++)); do names+=("$root/$dir/$(printf 'f%05d' "$f")"); done
    tee "${names[@]}" <"$one" >/dev/null
  done
  rm -f "$one"
}

# make_entry OUT [COMMAND]: an encrypted, executable patch entry running COMMAND (default: nothing).
make_entry() {
  printf '#!/bin/sh\n%s\n' "${2:-exit 0}" |
    openssl enc -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -out "$1"
  chmod 755 "$1"
}

# Writes back whatever earlier runs left dirty (and drops the clean cache: BENCH_DROP_CACHES), then
# reads the given files or trees so that the timed command finds them in the page cache.
settle_cache() {
  sync
  if [[ $BENCH_DROP_CACHES == 1 ]]; then echo 1 >/proc/sys/vm/drop_caches; fi
  if (($# > 0)); then find "$@" -type f -exec cat {} + >/dev/null; fi
}

# timed COMMAND...: runs COMMAND under GNU time, its output going to $BENCH_WORK/.command_output. Sets
# TIME_S (wall clock, microseconds, taken around GNU time so it includes its fork and exec), RSS_KIB
# (the peak resident set of COMMAND and the children it waited for) and CPU_S (their user and system
# time). A failing command ends the run.
timed() {
  local t0 t1 status=0
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$BENCH_WORK/.command_rss" "$@" >"$BENCH_WORK/.command_output" 2>&1 || status=$?
  t1=$EPOCHREALTIME
  if ((status != 0)); then
    log "command failed with status $status: $*"
    head -c 2000 "$BENCH_WORK/.command_output" >&2
    exit 1
  fi
  TIME_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  local usage
  usage=$(tail -n 1 "$BENCH_WORK/.command_rss")
  RSS_KIB=${usage%% *}
  CPU_S=$(awk '{ printf "%.2f", $2 + $3 }' <<<"$usage")
}

# patch_apply succeeds silently; it exits 0 even when a file fails, so its output is the check.
timed_patch_apply() { # PACKAGE [EXPECTED]: EXPECTED, a pattern every line it prints must match
  timed "$PATCH_APPLY" "$1"
  if [[ -n ${2:-} ]] && ! grep -qv -- "$2" "$BENCH_WORK/.command_output"; then
    :
  elif [[ -s $BENCH_WORK/.command_output ]]; then
    log "patch_apply printed something, so a file was not decrypted:"
    head -c 2000 "$BENCH_WORK/.command_output" >&2
    exit 1
  fi
  [[ ! -e $1 ]] || die "patch_apply left the package $1 behind"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n 1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; } # calc EXPRESSION [DECIMALS]
verdict() { awk -v x="$1" "BEGIN { print (x $2) ? \"met\" : \"NOT met\" }"; } # verdict VALUE 'CONDITION'

# The run's set-up, for the head of each report.
describe_setup() {
  printf -- '- patch_apply: `%s`\n' "$PATCH_APPLY"
  local fs options
  fs=$(findmnt -n -o FSTYPE -T "$BENCH_WORK" | head -n 1)
  options=$(findmnt -n -o OPTIONS -T "$BENCH_WORK" | head -n 1)
  printf -- '- fixtures in: `%s` (%s, `%s`)\n' "$BENCH_WORK" "$fs" "$options"
  if [[ ,$options, == *,discard,* ]]; then
    printf -- '- WARNING: mounted with `discard`: every freed block is discarded on the spot, which charges\n'
    printf -- '  patch_apply (it frees each ciphertext and, with the package, each plaintext) and rm, not cp\n'
  fi
  printf -- '- timed runs per command: %s, interleaved; times are wall clock, peak RSS from GNU time\n' "$BENCH_RUNS"
  if [[ $BENCH_DROP_CACHES == 1 ]]; then
    printf -- '- the clean page cache dropped before each timed command, its inputs read again\n'
  fi
}
