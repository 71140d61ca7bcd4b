#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (decryption, shell quoting, the manifest reader) with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for a bounded time, from a seed corpus made with the openssl command line tool.
#   scripts/fuzz.sh [seconds-per-target]     (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
scripts/install-deps.sh ci
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

key=$(sed -n 's/^PATCH_KEY_HEX:STRING=//p' build-fuzz/CMakeCache.txt)
iv=$(sed -n 's/^PATCH_IV_HEX:STRING=//p' build-fuzz/CMakeCache.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/decrypt" "$work/quote" "$work/manifest"
for size in 0 1 15 16 17 31 32 100 5000; do
  head -c "$size" /dev/urandom | openssl enc -aes-256-cbc -K "$key" -iv "$iv" -out "$work/decrypt/valid$size"
  head -c "$size" /dev/urandom > "$work/decrypt/random$size"
done
printf '%s' "pkg dir/with 'quotes' \$(x) \`y\` ;z" > "$work/quote/special"
printf 'line\nbreak' > "$work/quote/newline"
# Manifests as sha256sum writes them, escaped names included.
mkdir -p "$work/tree/sub"
printf a >"$work/tree/plain"
printf b >"$work/tree/sub/in dir"
printf c >"$work/tree/back\\slash"
printf d >"$work/tree/new
line"
(cd "$work/tree" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum --) >"$work/manifest/tree"
printf '%s  %s\n' "$(printf x | sha256sum | cut -c1-64)" patch >"$work/manifest/one"

# The decryption's own failure messages (one or two per input) go to the log, not the console.
run_target() {
  local target=$1 corpus=$2
  if ! "build-fuzz/$target" -max_total_time="$seconds" -close_fd_mask=1 "$corpus" >"$work/$target.log" 2>&1; then
    grep -v -e ':error:' "$work/$target.log" | tail -n 80
    echo "fuzzing: $target found a fault (crash input saved in the working directory)"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$work/$target.log" | sed "s/^/$target: /"
}
run_target decrypt_fuzz "$work/decrypt"
run_target shell_quote_fuzz "$work/quote"
run_target manifest_fuzz "$work/manifest"
echo "fuzzing: all three targets ran ${seconds}s each without a finding"
