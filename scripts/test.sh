#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds patch_apply and runs every test (unit and black-box) under ctest.
#   scripts/test.sh            native build in build/
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/ (with PATCH_APPLY_JOBS=4 in CI)
#   scripts/test.sh armhf      32-bit ARM cross build in build-armhf/, tests run under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
case $preset in
  armhf) scripts/install-deps.sh armhf ;;
  default) scripts/install-deps.sh test ;;
  *) scripts/install-deps.sh ci ;;
esac
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
