#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Round trip of one file larger than 2 GiB through the armhf (32-bit) patch_apply under qemu-arm: the
# 64-bit file offsets at work. Opt-in, not part of ctest or CI: it writes about three times the file
# size to disk and takes minutes.
#
#   bench/armhf_large_file.sh
#
# Environment (all optional):
#   ARMHF_SIZE      plaintext size in bytes (default 2254857830, 2.1 GiB: past 2^31 and not a whole
#                   number of AES blocks, so the padding is checked too)
#   PATCH_APPLY     the armhf installer (default build-armhf/patch_apply, built with the armhf preset
#                   when missing)
#   PATCH_PACK      the armhf packer to encrypt with (default build-armhf/patch_pack when it exists;
#                   otherwise `openssl enc -aes-256-cbc` encrypts)
#   PATCH_RUNNER    the emulator command (default "scripts/qemu-run.sh -L /": qemu-arm with a time limit
#                   per run, as in cmake/arm-linux-gnueabihf.cmake)
#   QEMU_RUN_TIMEOUT  that limit in seconds (default here 3600: one run packs or installs the whole file)
#   PATCH_KEY_HEX, PATCH_IV_HEX   the binary's key and IV (default: from its CMakeCache.txt)
#   BENCH_TMPDIR    where the files go (default $TMPDIR or /tmp)
#
# The plaintext is an AES-CTR key stream over zeros (fast, incompressible). Its SHA-256 is taken while
# it is written; the package's patch entry takes the SHA-256 and size of the decrypted file before
# patch_apply removes the package. Prints the elapsed times; exits 1 on any mismatch.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
size=${ARMHF_SIZE:-2254857830}
PATCH_APPLY=${PATCH_APPLY:-$repo/build-armhf/patch_apply}
PATCH_PACK=${PATCH_PACK:-$repo/build-armhf/patch_pack}
PATCH_RUNNER=${PATCH_RUNNER:-$repo/scripts/qemu-run.sh -L /}
export QEMU_RUN_TIMEOUT=${QEMU_RUN_TIMEOUT:-3600}

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"  # log, die, load_key; keeps the PATCH_APPLY set above
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

if [[ ! $size =~ ^[0-9]+$ ]] || ((size == 0)); then
  die "ARMHF_SIZE must be a positive whole number, not '$size'"
fi
for tool in openssl sha256sum ${PATCH_RUNNER%% *}; do
  command -v "$tool" >/dev/null || die "$tool is needed (scripts/install-deps.sh armhf)"
done
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is needed (scripts/install-deps.sh)"
if [[ ! -e $PATCH_APPLY ]]; then
  [[ $PATCH_APPLY == "$repo/build-armhf/patch_apply" ]] || die "PATCH_APPLY=$PATCH_APPLY does not exist"
  log "building $PATCH_APPLY (cmake --preset armhf)"
  (cd "$repo" && cmake --preset armhf >&2 && cmake --build --preset armhf --target patch_apply >&2)
fi
load_key
use_pack=0
[[ -x $PATCH_PACK ]] && use_pack=1

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/armhf-large.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# openssl: ciphertext + plaintext beside it during the rename; patch_pack also keeps the source tree.
needed=$(((2 + use_pack) * size + 64 * 1048576))
avail=$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')
((avail >= needed)) || die "need $((needed >> 20)) MiB free in $work, only $((avail >> 20)) MiB there"

entry="echo \"\$EPOCHREALTIME\" > '$work/entry.start'
sha256sum < '$work/pkg/patch_data/big' > '$work/got.sha256'
stat -c %s '$work/pkg/patch_data/big' > '$work/got.size'"
# plaintext COMMAND...: pipes the plaintext into COMMAND, its SHA-256 into want.sha256.
plaintext() {
  mkfifo "$work/plain.fifo"
  sha256sum < "$work/plain.fifo" > "$work/want.sha256" &
  local sum_pid=$!
  head -c "$size" /dev/zero |
    openssl enc -aes-256-ctr -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
      -iv 000000000000000000000000000000a5 |
    tee "$work/plain.fifo" | "$@"
  wait "$sum_pid"
  rm -f "$work/plain.fifo"
}
encrypt() { openssl enc -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" "$@"; }

log "plaintext: $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.2f", s / 2^30 }') GiB) in $work"
t0=$EPOCHREALTIME
if ((use_pack)); then
  encryptor="patch_pack ($PATCH_RUNNER $PATCH_PACK)"
  mkdir "$work/src"
  plaintext dd of="$work/src/big" bs=1M status=none
  printf '#!/bin/bash\n%s\n' "$entry" > "$work/src/patch"
  chmod 755 "$work/src/patch"
  gen_s=$(seconds_since "$t0")
  t1=$EPOCHREALTIME
  # shellcheck disable=SC2086 # the runner is a command line: empty or several words
  $PATCH_RUNNER "$PATCH_PACK" "$work/src" "$work/pkg" || die "patch_pack failed"
  rm -rf "$work/src"
  enc_s=$(seconds_since "$t1")
else
  encryptor="openssl enc -aes-256-cbc"
  mkdir -p "$work/pkg/patch_data"
  plaintext encrypt -out "$work/pkg/patch_data/big"
  printf '#!/bin/bash\n%s\n' "$entry" | encrypt -out "$work/pkg/patch_data/patch"
  chmod 755 "$work/pkg/patch_data/patch"
  gen_s=$(seconds_since "$t0")
  enc_s="(with the generation)"
fi
cipher_size=$(stat -c %s "$work/pkg/patch_data/big")
((cipher_size == size + 16 - size % 16)) || die "ciphertext has $cipher_size bytes for $size of plaintext"

log "installing with $PATCH_RUNNER $PATCH_APPLY"
t2=$EPOCHREALTIME
status=0
# shellcheck disable=SC2086
/usr/bin/time -f '%M' -o "$work/rss" $PATCH_RUNNER "$PATCH_APPLY" "$work/pkg" > "$work/out" 2>&1 || status=$?
t3=$EPOCHREALTIME
apply_s=$(awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.1f", b - a }')

((status == 0)) || die "patch_apply exited with $status: $(head -c 2000 "$work/out")"
[[ ! -s $work/out ]] || die "patch_apply printed: $(head -c 2000 "$work/out")"
[[ ! -e $work/pkg ]] || die "patch_apply left the package behind"
[[ -s $work/got.sha256 ]] || die "the patch entry did not run"
decrypt_s=$(awk -v a="$t2" -v b="$(cat "$work/entry.start")" 'BEGIN { printf "%.1f", b - a }')
got_size=$(cat "$work/got.size")
((got_size == size)) || die "decrypted file has $got_size bytes, want $size"
[[ $(cat "$work/got.sha256") == "$(cat "$work/want.sha256")" ]] ||
  die "SHA-256 differs: got $(cat "$work/got.sha256"), want $(cat "$work/want.sha256")"

echo "armhf large file round trip: PASSED"
echo "  plaintext          $size bytes, sha256 $(cut -d' ' -f1 "$work/want.sha256")"
echo "  encrypted with     $encryptor"
echo "  generate           ${gen_s} s"
echo "  encrypt            ${enc_s}$([[ $enc_s == "("* ]] || echo ' s')"
echo "  patch_apply total  ${apply_s} s (decryption and patch entry start after ${decrypt_s} s; the rest is"
echo "                     the entry's sha256sum and the package removal)"
echo "  peak RSS           $(tail -n 1 "$work/rss" | awk '{ printf "%.1f", $1 / 1024 }') MiB (qemu-arm and the emulated patch_apply)"
echo "  whole script       $(seconds_since "$t0") s"
