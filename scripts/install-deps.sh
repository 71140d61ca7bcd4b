#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Does nothing when all is present.
#   scripts/install-deps.sh          native build, tests, sanitizers, fuzzing, benchmarks
#   scripts/install-deps.sh armhf    also the arm-linux-gnueabihf cross toolchain, libssl for armhf, qemu-user
set -euo pipefail

native=(cmake g++ make libssl-dev openssl googletest libgtest-dev libbenchmark-dev bats
        util-linux coreutils time python3 e2fsprogs valgrind clang libclang-rt-14-dev binutils attr)
# The armhf runtime for qemu-arm: libc, libstdc++ and libcrypto all from the multiarch packages.
armhf=(g++-arm-linux-gnueabihf libssl-dev:armhf qemu-user libc6:armhf libstdc++6:armhf)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
native_arch=$(dpkg --print-architecture)

wanted=("${native[@]}")
if [ "${1:-}" = armhf ]; then
  wanted+=("${armhf[@]}")
  foreign=$(dpkg --print-foreign-architectures)
  if ! grep -qx armhf <<<"$foreign"; then
    $sudo dpkg --add-architecture armhf
  fi
fi

# A name without ":arch" means the native build of the package (or its architecture-independent one).
# Once libssl-dev:armhf is in, plain "libssl-dev" matches both, so each installed instance is checked.
installed() {
  local name=${1%%:*} arch=$native_arch
  [ "$name" = "$1" ] || arch=${1#*:}
  local instances
  instances=$(dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null || true)
  grep -qxE "installed ($arch|all)" <<<"$instances"
}

missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
