#!/usr/bin/env bash
# Builds the Debian packages (patch-apply and patch-pack, one per install component) in a Release build
# without tests, unpacks each into a scratch root and runs the tools from there: the fields of each
# package, the files each holds (the installer's package holds no packer), the key id in the
# descriptions against one computed here with the openssl tool, and a pack, verify and install of the
# bundled example with the unpacked binaries.
#   scripts/package.sh           native packages, in build-deb/
#   scripts/package.sh armhf     armhf packages (cross build), in build-deb-armhf/, run under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-native}
case $target in
  native)
    scripts/install-deps.sh test
    build=build-deb
    arch=$(dpkg --print-architecture)
    toolchain=()
    runner=()
    ;;
  armhf)
    scripts/install-deps.sh armhf
    build=build-deb-armhf
    arch=armhf
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
    runner=(qemu-arm -L /)
    ;;
  *)
    echo "usage: scripts/package.sh [armhf]" >&2
    exit 2
    ;;
esac

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPATCH_BUILD_TESTS=OFF -DPATCH_WERROR=ON \
  "${toolchain[@]}" >/dev/null
cmake --build "$build" -j2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)

key=$(sed -n 's/^PATCH_KEY_HEX:[A-Z]*=//p' "$build/CMakeCache.txt")
iv=$(sed -n 's/^PATCH_IV_HEX:[A-Z]*=//p' "$build/CMakeCache.txt")
key_id=$(printf '%s%s' "$key" "$iv" | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/patch-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for component in apply pack; do
  deb=$build/patch-${component}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "$deb was not built (found: $(ls "$build"/*.deb 2>/dev/null))"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
  [ "$(dpkg-deb -f "$deb" Package)" = "patch-$component" ] || fail "$deb: wrong package name"
  dpkg-deb -f "$deb" Description | grep -q "key id $key_id" || fail "$deb: the description lacks key id $key_id"
  dpkg-deb -x "$deb" "$scratch/$component"
  dpkg-deb -x "$deb" "$scratch/root"
  echo "$deb: $(dpkg-deb -f "$deb" Description | head -n 1)"
done

# Each package holds its own tool and manual page only.
[ "$(cd "$scratch/apply" && find . -type f | LC_ALL=C sort)" = "./usr/bin/patch_apply
./usr/share/man/man1/patch_apply.1" ] || fail "patch-apply holds: $(cd "$scratch/apply" && find . -type f)"
[ "$(cd "$scratch/pack" && find . -type f | LC_ALL=C sort)" = "./usr/bin/patch_pack
./usr/share/man/man1/patch_pack.1" ] || fail "patch-pack holds: $(cd "$scratch/pack" && find . -type f)"

bin=$scratch/root/usr/bin
for tool in patch_apply patch_pack; do
  "${runner[@]}" "$bin/$tool" --version | grep -qx "key id: $key_id" ||
    fail "the installed $tool does not say key id $key_id"
done
work=$scratch/work
mkdir "$work"
"${runner[@]}" "$bin/patch_pack" examples/demo-source "$work/package" >/dev/null
"${runner[@]}" "$bin/patch_pack" --verify "$work/package" >/dev/null
PATCH_DEMO_TARGET=$work/installed "${runner[@]}" "$bin/patch_apply" "$work/package" >/dev/null
[ ! -e "$work/package" ] || fail "the installed patch_apply left the package behind"
cmp examples/demo-source/config/demo.conf "$work/installed/config/demo.conf" ||
  fail "the installed tools did not round-trip the example"
echo "package.sh: $arch packages built, unpacked and run (key id $key_id)"
