#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the project needs from Debian's packages, in layers. Does nothing when all is present.
# Needs Debian 12 (bookworm) or a later Debian: apt, dpkg, and root or sudo (the build needs CMake 3.25
# and GCC 12 or Clang 14).
#   scripts/install-deps.sh build    compiler, cmake, OpenSSL 3 headers and the openssl tool (the demo)
#   scripts/install-deps.sh test     build + what the test suite runs (scripts/test.sh)
#   scripts/install-deps.sh ci       test + valgrind, clang and its fuzzing runtime, benchmarks, ccache
#                                    (.ci/run)
#   scripts/install-deps.sh armhf    test + the arm-linux-gnueabihf cross toolchain, libssl for armhf,
#                                    qemu-user
#   scripts/install-deps.sh cache    ccache alone (.ci/run installs it before its first step)
#   scripts/install-deps.sh deb      build + what the Debian packages need (scripts/package.sh): lintian,
#                                    and dpkg-shlibdeps (dpkg-dev) with file and objdump for CPack
# Several layers may be given; without one, `build`. `--list LAYER` prints a layer's packages and
# installs nothing (the README lists them for other systems).
set -euo pipefail

build=(cmake g++ make libssl-dev openssl)
test=(googletest libgtest-dev bats python3 util-linux coreutils e2fsprogs binutils xxd)
ci=(valgrind clang libclang-rt-14-dev libbenchmark-dev time)
# The compiler cache: in the ci layer, and alone, since .ci/run compiles through it from its first step on.
cache=(ccache)
# The armhf runtime for qemu-arm: libc, libstdc++ and libcrypto all from the multiarch packages.
armhf=(g++-arm-linux-gnueabihf libssl-dev:armhf qemu-user libc6:armhf libstdc++6:armhf)
deb=(lintian dpkg-dev file binutils)

packages_of() {
  case $1 in
    build) echo "${build[@]}" ;;
    test) echo "${build[@]}" "${test[@]}" ;;
    ci) echo "${build[@]}" "${test[@]}" "${ci[@]}" "${cache[@]}" ;;
    armhf) echo "${build[@]}" "${test[@]}" "${armhf[@]}" ;;
    deb) echo "${build[@]}" "${deb[@]}" ;;
    cache) echo "${cache[@]}" ;;
    *)
      echo "install-deps.sh: unknown layer '$1' (build, test, ci, armhf, deb, cache)" >&2
      exit 2
      ;;
  esac
}

if [ "${1:-}" = --list ]; then
  packages_of "${2:-build}" | tr ' ' '\n'
  exit 0
fi

layers=("$@")
[ ${#layers[@]} -gt 0 ] || layers=(build)
wanted=()
for layer in "${layers[@]}"; do
  read -r -a some <<<"$(packages_of "$layer")"
  wanted+=("${some[@]}")
done

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps.sh: needs apt and dpkg (Debian or Ubuntu); elsewhere install the equivalents of:" >&2
  printf '  %s\n' "${wanted[@]}" >&2
  exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
native_arch=$(dpkg --print-architecture)

for pkg in "${wanted[@]}"; do
  if [ "$pkg" != "${pkg%:armhf}" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
  fi
done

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
