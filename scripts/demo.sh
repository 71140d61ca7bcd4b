#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tour: installs what the build needs and is missing, builds patch_pack and patch_apply, makes a
# signing key, packs and signs the bundled example (examples/demo-source), shows that the package holds
# ciphertext, checks its signature with openssl and with patch_pack, installs it and shows what its
# patch entry did. Everything it makes goes into a fresh temporary directory, removed at the end.
#   scripts/demo.sh                    build in build-release/ (the release preset: no tests)
#   BUILD_DIR=/tmp/b scripts/demo.sh   build in another directory
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n==> %s\n' "$*"; }

step "Installing what the build needs (nothing when it is all there)"
scripts/install-deps.sh build

step "Building patch_pack and patch_apply"
build_dir=${BUILD_DIR:-build-release}
if [ "$build_dir" = build-release ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
else
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPATCH_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j2 --target patch_pack patch_apply
fi
pack=$build_dir/patch_pack
apply=$build_dir/patch_apply

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
source_dir=examples/demo-source
package=$work/package
export PATCH_DEMO_TARGET=$work/installed

step "The plaintext source: $source_dir"
(cd "$source_dir" && find . -mindepth 1 -printf '%M %8s  %P\n' | LC_ALL=C sort -k3)

step "A signing key, as a maker makes one (the device build takes the public half: PATCH_VERIFY_KEY)"
echo "openssl genpkey -algorithm ed25519 -out signing.pem"
openssl genpkey -algorithm ed25519 -out "$work/signing.pem"
echo "openssl pkey -in signing.pem -pubout -out verify.pem"
openssl pkey -in "$work/signing.pem" -pubout -out "$work/verify.pem"

step "Packing and signing it: $pack --sign signing.pem --package-version 1.0 $source_dir $package"
"$pack" --sign "$work/signing.pem" --package-version 1.0 "$source_dir" "$package"
(cd "$package" && find . -mindepth 1 -printf '%M %8s  %P\n' | LC_ALL=C sort -k3)
echo "metadata:"
cat "$package/metadata"
echo "manifest:"
cat "$package/manifest"

step "The files are ciphertext: whole 16-byte blocks, none of the plaintext left"
echo "config/demo.conf, first bytes:"
od -A d -t x1 "$package/patch_data/config/demo.conf" | head -n 3
if grep -rqF "Hello from the demo package" "$package"; then
  echo "plaintext found in the package" >&2
  exit 1
fi
echo "the greeting text of config/demo.conf appears nowhere in the package"

step "Checking it: the signature with openssl, then everything with $pack --verify --key verify.pem"
openssl pkeyutl -verify -pubin -inkey "$work/verify.pem" -rawin -in "$package/manifest" -sigfile "$package/manifest.sig"
(cd "$package" && sha256sum --quiet -c manifest) && echo "sha256sum -c manifest: the metadata and all files match"
"$pack" --verify --key "$work/verify.pem" "$package"

# The journal, the lock and the outcome of the install go to a state directory (on a device
# /var/lib/patch_apply, persistent and shared by both slots); the demo keeps its own.
step "Installing it: $apply --state-dir $work/state $package (its patch entry installs into $PATCH_DEMO_TARGET)"
"$apply" --state-dir "$work/state" "$package"

step "What the patch entry left behind"
(cd "$PATCH_DEMO_TARGET" && find . -mindepth 1 -printf '%M %8s  %P\n' | LC_ALL=C sort -k3)
if [ -e "$package" ]; then
  echo "the package is still there" >&2
  exit 1
fi
echo "the package directory is gone: patch_apply removes it after running the entry"
echo
echo "Done. Next: man doc/patch_pack.1, man doc/patch_apply.1, scripts/test.sh"
