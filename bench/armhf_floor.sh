#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One large file on a Cortex-A7 class device, as qemu-arm runs it: the armhf patch_apply with one worker
# against the floor of any durable decryption of that file in place, bench/decrypt_floor.cpp (read,
# decrypt, write a new file beside it, flush it, rename it over the ciphertext, flush the directory),
# interleaved runs of each on the same disk. Under qemu-user both are bound by the emulated cipher, as on
# a device without the ARMv8 crypto extensions. patch_apply's run also holds its checks, its journal, its
# entry (which does nothing) and the removal of the package. Prints a markdown table of medians and the
# ratio to the target (patch_apply within 1.1 times the floor). Not part of ctest or CI.
#
#   bench/armhf_floor.sh
#
#   BENCH_FLOOR_MIB   the file's size in MiB (default 64)
#   BENCH_RUNS        timed runs of each (default 5)
#   PATCH_APPLY       the armhf installer (default build-armhf/patch_apply)
#   DECRYPT_FLOOR     the armhf floor program (default decrypt_floor beside PATCH_APPLY; the armhf build
#                     with the tests makes it)
#   PATCH_RUNNER      the emulator (default "scripts/qemu-run.sh -L /")
#   BENCH_COMPARE     another armhf installer (an earlier build) timed in the same runs, interleaved
# and PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
PATCH_APPLY=${PATCH_APPLY:-$repo/build-armhf/patch_apply}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

mib=${BENCH_FLOOR_MIB:-64}
require_whole_number BENCH_FLOOR_MIB "$mib"
require_whole_number BENCH_RUNS "$BENCH_RUNS"
require_tools openssl
[[ -x $PATCH_APPLY ]] || die "PATCH_APPLY=$PATCH_APPLY is not built (cmake --preset armhf && cmake --build --preset armhf)"
PATCH_APPLY=$(realpath "$PATCH_APPLY")
DECRYPT_FLOOR=${DECRYPT_FLOOR:-$(dirname "$PATCH_APPLY")/decrypt_floor}
[[ -x $DECRYPT_FLOOR ]] || die "DECRYPT_FLOOR=$DECRYPT_FLOOR is not built (a build with the tests makes it)"
read -r -a runner <<<"${PATCH_RUNNER:-$repo/scripts/qemu-run.sh -L /}"
export QEMU_RUN_TIMEOUT=${QEMU_RUN_TIMEOUT:-1800}
load_key
make_work_dir
W=$BENCH_WORK
require_free_space $((3 * mib * MIB + 256 * MIB))
trap 'rm -rf -- "$W"' EXIT
export PATCH_APPLY_STATE_DIR=$W/state
mkdir -m 0700 "$W/state"

log "armhf_floor: making a ${mib} MiB ciphertext in $W"
make_ciphertext $((mib * MIB)) "$W/big.enc" 5
make_entry "$W/entry.enc"

declare -A T RSS
install_with() { # INSTALLER
  rm -rf "$W/pkg"
  mkdir -p "$W/pkg/patch_data"
  cp "$W/big.enc" "$W/pkg/patch_data/big"
  cp -p "$W/entry.enc" "$W/pkg/patch_data/patch"
  settle_cache "$W/pkg"
  sleep 0.5
  PATCH_APPLY_JOBS=1 timed "${runner[@]}" "$1" "$W/pkg"
  [[ ! -s $BENCH_WORK/.command_output && ! -e $W/pkg ]] || die "$1 did not install the package"
}
run_one() { # COMMAND
  case $1 in
    pa) install_with "$PATCH_APPLY" ;;
    compare) install_with "$BENCH_COMPARE" ;;
    floor)
      rm -f "$W/floor.bin"
      cp "$W/big.enc" "$W/floor.bin"
      settle_cache "$W/floor.bin"
      sleep 0.5
      timed "${runner[@]}" "$DECRYPT_FLOOR" "$PATCH_KEY_HEX" "$PATCH_IV_HEX" "$W/floor.bin"
      ;;
  esac
  T[$1]+=" $TIME_S"
  RSS[$1]+=" $RSS_KIB"
}

commands=(pa floor)
if [[ -n ${BENCH_COMPARE:-} ]]; then
  [[ -x $BENCH_COMPARE ]] || die "BENCH_COMPARE=$BENCH_COMPARE is not an executable"
  commands+=(compare)
fi
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "armhf_floor: run $run of $BENCH_RUNS"
  for ((c = 0; c < ${#commands[@]}; c++)); do run_one "${commands[(c + run - 1) % ${#commands[@]}]}"; done
done
# Both ended with the same plaintext.
cmp -s "$W/floor.bin" <(head -c $((mib * MIB)) /dev/zero |
  openssl enc -aes-256-ctr -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f -iv "$(printf '%032x' 5)") ||
  die "the floor program's plaintext is not the plaintext"

spread() { printf '%.3f (%.3f-%.3f)' "$(median ${T[$1]})" "$(minimum ${T[$1]})" "$(maximum ${T[$1]})"; }
value=$(ratio "$(median ${T[pa]})" "$(median ${T[floor]})")
echo "### armhf under qemu-arm: one ${mib} MiB file, one worker"
echo
describe_setup
printf -- '- emulator: `%s`\n' "${runner[*]}"
echo
echo '| command | median s (min-max) | peak RSS MiB |'
echo '|---|---:|---:|'
echo "| patch_apply, PATCH_APPLY_JOBS=1 | $(spread pa) | $(calc "$(maximum ${RSS[pa]}) / 1024" 1) |"
echo "| decrypt_floor: read, decrypt, write, flush, rename | $(spread floor) | $(calc "$(maximum ${RSS[floor]}) / 1024" 1) |"
if [[ -n ${T[compare]:-} ]]; then
  echo "| BENCH_COMPARE \`$BENCH_COMPARE\`, PATCH_APPLY_JOBS=1 | $(spread compare) | $(calc "$(maximum ${RSS[compare]}) / 1024" 1) |"
fi
echo
echo '| ratio of medians | value | target | verdict |'
echo '|---|---:|---|---|'
echo "| patch_apply / decrypt_floor | $value | <= 1.1 | $(verdict "$value" '<= 1.1') |"
if [[ -n ${T[compare]:-} ]]; then
  echo "| BENCH_COMPARE / decrypt_floor | $(ratio "$(median ${T[compare]})" "$(median ${T[floor]})") | | |"
fi
