#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the given ELF executables carry the hardening a root tool ships with (cmake/Hardening.cmake):
# a position-independent executable, full RELRO (a GNU_RELRO segment and BIND_NOW), a stack that is not
# executable, and, where they run on glibc, the stack protector (__stack_chk_fail) and fortified calls
# (__*_chk). Reads the files with readelf only, so it checks a cross build's binaries as well.
#   scripts/check-hardening.sh <binary>...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 <binary>..." >&2; exit 2; }
command -v readelf >/dev/null || { echo "check-hardening.sh: readelf (binutils) is needed" >&2; exit 2; }
failed=0
for binary in "$@"; do
  problems=()
  header=$(readelf -h "$binary")
  dynamic=$(readelf -d "$binary")
  segments=$(readelf -lW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || problems+=("not a position-independent executable")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no GNU_RELRO segment")
  grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <<<"$dynamic" || problems+=("not bound at start (no BIND_NOW)")
  if grep -E 'GNU_STACK' <<<"$segments" | grep -q 'RWE'; then problems+=("an executable stack"); fi
  if grep -q 'Shared library: \[libc.so.6\]' <<<"$dynamic"; then
    grep -q '__stack_chk_fail' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
    grep -Eq ' __[a-z0-9_]+_chk(@|$| )' <<<"$symbols" || problems+=("no fortified calls (__*_chk)")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$binary: hardened (PIE, full RELRO, no executable stack$(grep -q 'libc.so.6' <<<"$dynamic" && echo ', stack protector, fortified calls'))"
  else
    for problem in "${problems[@]}"; do echo "$binary: $problem" >&2; done
    failed=1
  fi
done
exit "$failed"
