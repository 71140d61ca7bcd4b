#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Does nothing when all is present.
#   scripts/install-deps.sh          native build, tests, sanitizers, fuzzing, benchmarks
#   scripts/install-deps.sh armhf    also the arm-linux-gnueabihf cross toolchain, libssl for armhf, qemu-user
set -euo pipefail

native=(cmake g++ make libssl-dev openssl googletest libgtest-dev libbenchmark-dev bats
        util-linux coreutils time valgrind clang libclang-rt-14-dev binutils attr)
armhf=(g++-arm-linux-gnueabihf libssl-dev:armhf qemu-user libc6:armhf)

wanted=("${native[@]}")
if [ "${1:-}" = armhf ]; then
  wanted+=("${armhf[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
