#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (patch-apply-<key id> and patch-pack-<key id>, one per install component) in
# a Release build without tests, checks them with lintian and runs the tools unpacked from them: the
# fields of each package (the key id in its name and description, whether signatures are required,
# Depends with versions), the files each holds (the installer's package holds no packer; gzipped manual
# pages, copyright, changelog), and a pack, verify and install of the bundled example with the unpacked
# binaries.
#
#   scripts/package.sh [armhf] [-D<setting>=<value> ...]
#   scripts/package.sh                      native packages, in build-deb/, development key
#   scripts/package.sh armhf                armhf packages (cross build), in build-deb-armhf/, run under
#                                           qemu-arm (scripts/qemu-run.sh)
#   scripts/package.sh armhf -DPATCH_KEY_FILE=/secure/patch-key.hex -DPATCH_IV_FILE=/secure/patch-iv.hex \
#       -DPATCH_VERIFY_KEY=/path/verify.pem
#                                           a device's key material, given as to cmake
#
# The key settings are cmake's own: every -D argument goes to the configure step as it is (a list of
# verify keys too: -D'PATCH_VERIFY_KEY=a.pem;b.pem'), and relative paths are taken from the directory the
# script is run from. The configure step starts from a fresh cache each run (cmake --fresh), so the key
# of an earlier run never stays in; without -D settings the development key of CMakeLists.txt is used.
# When the build requires signatures, the example is packed unsigned and must be refused (exit status
# 4), unless PATCH_SIGN_KEY names the private key to sign it with (then it must install).
# lintian must report no error and no warning but those lintian_suppressed (below) names with a reason.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
repo=$PWD

target=native
case ${1:-} in
  native | armhf)
    target=$1
    shift
    ;;
esac
settings=()
for arg in "$@"; do
  case $arg in
    -D?*=*) settings+=("$arg") ;;
    *)
      echo "usage: scripts/package.sh [armhf] [-D<setting>=<value> ...]" >&2
      exit 2
      ;;
  esac
done

case $target in
  native)
    scripts/install-deps.sh test deb
    build="build-deb"
    arch=$(dpkg --print-architecture)
    toolchain=()
    runner=()
    ;;
  armhf)
    scripts/install-deps.sh armhf deb
    build="build-deb-armhf"
    arch=armhf
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake")
    runner=("$repo/scripts/qemu-run.sh" -L /)
    ;;
esac

fail() {
  echo "package.sh: $*" >&2
  exit 1
}
field() { dpkg-deb -f "$deb" "$1"; } # a control field of the package $deb

# Tags that may show without failing the run, each with its reason. None so far: add "tag # why".
lintian_suppressed=(
  "non-standard-dir-perm # the state directory (journal, lock, outcomes) is root's alone, 0700"
)

# The changelog's date: the last commit's, so that two runs on one commit make the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && commit_time=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$commit_time
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/patch-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The device build's settings (packaging/device-options.cmake, as the recipes take them), warnings as errors.
(cd "$caller_dir" && cmake --fresh -S "$repo" -B "$repo/$build" -C "$repo/packaging/device-options.cmake" \
  -DPATCH_WERROR=ON "${toolchain[@]}" "${settings[@]}") >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log" >&2; fail "the configure step failed"; }
grep -E '^-- (Key id|Signatures):' "$scratch/configure.log"
# A build with the source's own key and IV says so, everywhere it is named; one with its own, nowhere.
development=false
! grep -q 'DEVELOPMENT key' "$scratch/configure.log" || development=true
cmake --build "$build" -j2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)

# cached <name>: a setting of the build's CMake cache.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# key_hex <hex setting> <file setting>: the hex, from the file the cache names, else from the cache.
key_hex() {
  local file
  file=$(cached "$2")
  if [ -n "$file" ]; then tr -d ' \t\r\n' <"$file"; else cached "$1"; fi
}
key=$(key_hex PATCH_KEY_HEX PATCH_KEY_FILE)
iv=$(key_hex PATCH_IV_HEX PATCH_IV_FILE)
key_id=$(printf '%s%s' "$key" "$iv" | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
verify_keys=$(sed -n 's/^PATCH_VERIFY_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
public_ids=()
IFS=';' read -r -a key_files <<<"$verify_keys"
for key_file in "${key_files[@]}"; do
  public_ids+=("$(openssl pkey -pubin -in "$key_file" -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16)")
done

for component in apply pack; do
  package=patch-$component-$key_id
  deb=$build/${package}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "$deb was not built (found: $(ls "$build"/*.deb 2>/dev/null))"
  [ "$(field Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
  [ "$(field Package)" = "$package" ] || fail "$deb: the package name is not $package"
  if [ "$(field Provides)" != "patch-$component" ] || [ "$(field Conflicts)" != "patch-$component" ]; then
    fail "$deb: does not provide and conflict with patch-$component"
  fi
  description=$(field Description)
  grep -q "key id $key_id" <<<"$description" || fail "$deb: the description lacks key id $key_id"
  if $development; then
    grep -q "development key" <<<"$description" || fail "$deb: the description does not say development key"
  else
    ! grep -q "development key" <<<"$description" || fail "$deb: the description says development key"
  fi
  if [ ${#public_ids[@]} -eq 0 ]; then
    grep -q "Signatures: not required" <<<"$description" || fail "$deb: the description does not say signatures are not required"
  else
    grep -q "Signatures: required" <<<"$description" || fail "$deb: the description does not say signatures are required"
    for id in "${public_ids[@]}"; do
      grep -q "public key id .*$id" <<<"${description//$'\n'/ }" || fail "$deb: the description lacks public key id $id"
    done
  fi
  # Computed by dpkg-shlibdeps: versioned, from the target's own libraries.
  depends=$(field Depends)
  [[ $depends =~ libc6\ \(\>=\ [0-9.]+\) && $depends =~ libssl3[a-z0-9]*\ \(\>=\ 3[0-9.]*\) &&
    $depends =~ libstdc\+\+6\ \(\>=\ [0-9.]+\) ]] || fail "$deb: Depends is not versioned: $depends"
  dpkg-deb -x "$deb" "$scratch/$component"
  dpkg-deb -x "$deb" "$scratch/root"
  echo "$deb: ${description%%$'\n'*}"
  echo "  Depends: $depends"
done

# Each package holds its own tool, its manual page gzipped, its copyright and changelog; nothing else.
for component in apply pack; do
  doc=./usr/share/doc/patch-$component-$key_id
  expected="./usr/bin/patch_$component
$doc/changelog.gz
$doc/copyright
./usr/share/man/man1/patch_$component.1.gz"
  got=$(cd "$scratch/$component" && find . -type f | LC_ALL=C sort)
  [ "$got" = "$expected" ] || fail "patch-$component holds: $got"
  if [ "$component" = apply ]; then
    # The state directory, root's alone (the build's PATCH_STATE_DIR).
    state_dir=.$(cached PATCH_STATE_DIR)
    [ "$(dpkg-deb -c "$build/patch-apply-${key_id}_${version}_${arch}.deb" | awk -v d="$state_dir/" '$6 == d { print $1, $2 }')" = "drwx------ root/root" ] ||
      fail "patch-apply: no state directory $state_dir of root's with mode 0700"
  fi
  cmp -s <(gzip -dc "$scratch/$component/usr/share/man/man1/patch_$component.1.gz") "doc/patch_$component.1" ||
    fail "patch-$component: the gzipped manual page is not doc/patch_$component.1"
  grep -qx 'License: MIT' "$scratch/$component/$doc/copyright" || fail "patch-$component: no MIT licence in copyright"
done

# lintian: no error and no warning (informational tags are shown, not fatal). As root it runs as nobody
# (lintian warns against root), on copies that nobody can read.
suppress=()
[ ${#lintian_suppressed[@]} -eq 0 ] || suppress=(--suppress-tags "$(IFS=,; echo "${lintian_suppressed[*]%% *}")")
lint=(lintian)
mkdir -m 0755 "$scratch/lintian"
cp "$build"/*.deb "$scratch/lintian/"
chmod 0644 "$scratch/lintian"/*.deb
if [ "$(id -u)" -eq 0 ]; then
  chmod 0711 "$scratch"
  lint=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent lintian)
fi
status=0
"${lint[@]}" --fail-on error,warning --display-info "${suppress[@]}" "$scratch/lintian"/*.deb \
  >"$scratch/lintian.out" 2>&1 || status=$?
cat "$scratch/lintian.out"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings in $build/*.deb"
# Not even an informational hardening tag: the installer runs as root.
! grep -q 'hardening-' "$scratch/lintian.out" || fail "lintian finds hardening missing in $build/*.deb"

bin=$scratch/root/usr/bin
# The shipped binaries themselves: PIE, full RELRO, stack protector, fortified calls.
scripts/check-hardening.sh "$bin/patch_apply" "$bin/patch_pack" || fail "the shipped binaries lack hardening"
for tool in patch_apply patch_pack; do
  "${runner[@]}" "$bin/$tool" --version >"$scratch/$tool.version" || fail "$tool --version failed"
  grep -qx "key id: $key_id" "$scratch/$tool.version" || fail "the installed $tool does not say key id $key_id"
  if $development; then
    grep -q '^development key: ' "$scratch/$tool.version" || fail "the installed $tool does not say development key"
  else
    ! grep -q '^development key' "$scratch/$tool.version" || fail "the installed $tool says development key"
  fi
done
if [ ${#public_ids[@]} -eq 0 ]; then
  grep -q '^signatures: not required' "$scratch/patch_apply.version" ||
    fail "the installed patch_apply does not say signatures are not required"
else
  for id in "${public_ids[@]}"; do
    grep -q "^signatures: required.*$id" "$scratch/patch_apply.version" ||
      fail "the installed patch_apply does not say signatures are required with public key id $id"
  done
fi

work=$scratch/work
mkdir "$work"
sign=()
if [ ${#public_ids[@]} -gt 0 ] && [ -n "${PATCH_SIGN_KEY:-}" ]; then
  sign=(--sign "$(cd "$caller_dir" && realpath "$PATCH_SIGN_KEY")")
fi
unsigned_refused=false
[ ${#public_ids[@]} -eq 0 ] || [ ${#sign[@]} -gt 0 ] || unsigned_refused=true
"${runner[@]}" "$bin/patch_pack" "${sign[@]}" examples/demo-source "$work/package" >/dev/null
status=0
"${runner[@]}" "$bin/patch_pack" --verify "$work/package" >"$work/out" 2>&1 || status=$?
if $unsigned_refused; then
  [ "$status" -ne 0 ] || fail "the installed patch_pack --verify passed an unsigned package"
else
  [ "$status" -eq 0 ] || fail "the installed patch_pack --verify failed (status $status): $(cat "$work/out")"
fi
status=0
PATCH_DEMO_TARGET=$work/installed "${runner[@]}" "$bin/patch_apply" --state-dir "$work/state" "$work/package" \
  >"$work/out" 2>&1 || status=$?
[ ! -e "$work/package" ] || fail "the installed patch_apply left the package behind"
if $unsigned_refused; then
  if [ "$status" -ne 4 ] || ! grep -q '^Refusing package' "$work/out"; then
    fail "the installed patch_apply did not refuse an unsigned package (status $status): $(cat "$work/out")"
  fi
  [ ! -e "$work/installed" ] || fail "the unsigned package's entry ran"
  echo "package.sh: the unsigned example was refused, as a build that requires signatures must (PATCH_SIGN_KEY signs it)"
else
  [ "$status" -eq 0 ] || fail "the installed patch_apply failed (status $status): $(cat "$work/out")"
  cmp examples/demo-source/config/demo.conf "$work/installed/config/demo.conf" ||
    fail "the installed tools did not round-trip the example"
fi
echo "package.sh: $arch packages built, checked by lintian, unpacked and run (key id $key_id)"
