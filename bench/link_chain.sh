#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a chain of links costs the installer, against the chain's length: a package whose links l1 ..
# ln each hold a text of BENCH_LINK_TEXT bytes (d/../ again and again, default 4000) leading to the next,
# the last to a file. Every link is an entry of the tree, and each entry's lookup follows the rest of
# the chain, so the whole run grows with the square of the chain's length; one lookup grows with the
# length of the texts it follows (each link's text goes on from where the lookup is). Runs with openat2
# and with the component walk (the test-only race shim's RACE_SHIM_NO_OPENAT2, beside PATCH_APPLY or
# RACE_SHIM). Prints a markdown table of medians.
#
#   BENCH_LINKS       the chain lengths (default "10 20 40")
#   BENCH_LINK_TEXT, BENCH_RUNS (3 here)
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

lengths=${BENCH_LINKS:-10 20 40}
text_bytes=${BENCH_LINK_TEXT:-4000}
BENCH_RUNS=${BENCH_RUNS:-3}
require_whole_number BENCH_LINK_TEXT "$text_bytes"
require_tools openssl
ensure_patch_apply
load_key
RACE_SHIM=${RACE_SHIM:-$(dirname "$PATCH_APPLY")/librace_shim.so}
make_work_dir
W=$BENCH_WORK

text=$(printf 'd/../%.0s' $(seq 1 $((text_bytes / 5))))
make_chain() { # N DIR
  mkdir -p "$2/patch_data/d"
  make_ciphertext 100 "$2/patch_data/d/file" 1
  make_entry "$2/patch_data/patch"
  ln -s "${text}d/file" "$2/patch_data/l$1"
  local i
  for ((i = $1 - 1; i >= 1; i--)); do ln -s "${text}l$((i + 1))" "$2/patch_data/l$i"; done
}

echo "## A chain of links"
echo
echo "- each link's text: $text_bytes bytes; times are wall clock, medians of $BENCH_RUNS runs"
echo
echo '| links | links followed in all | seconds, openat2 | seconds, component walk | ms per link followed, openat2 |'
echo '|---:|---:|---:|---:|---:|'
for n in $lengths; do
  require_whole_number BENCH_LINKS "$n"
  make_chain "$n" "$W/chain-$n"
  declare -a kernel=() walk=()
  for ((run = 1; run <= BENCH_RUNS; run++)); do
    rm -rf "$W/pkg" && cp -a "$W/chain-$n" "$W/pkg"
    timed_patch_apply "$W/pkg"
    kernel+=("$TIME_S")
    if [[ -f $RACE_SHIM ]]; then
      rm -rf "$W/pkg" && cp -a "$W/chain-$n" "$W/pkg"
      timed env RACE_SHIM_NO_OPENAT2=1 LD_PRELOAD="$RACE_SHIM" "$PATCH_APPLY" "$W/pkg"
      walk+=("$TIME_S")
    fi
  done
  k=$(median "${kernel[@]}")
  w=-
  [[ ${#walk[@]} -eq 0 ]] || w=$(median "${walk[@]}")
  followed=$((n * (n + 1) / 2))
  echo "| $n | $followed | $k | $w | $(calc "1000 * $k / $followed" 2) |"
  rm -rf "$W/chain-$n"
done
echo
