#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# A device build as an integrator makes it: the README's own blocks, run as written (the key files in a
# scratch directory instead of /secure), make the key material, an armhf installer and a native packer
# from packaging/device-options.cmake; the two must match, hold no key hex where a build system logs or
# caches, be hardened, and install a signed package end to end (the installer under qemu-arm). The
# recipes must take the same options file and settings. Needs the armhf layer
# (scripts/install-deps.sh armhf); run by .ci/run, or by hand: bats tests/packaging/device_build.bats

bats_require_minimum_version 1.5.0

setup_file() {
  REPO=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)
  export REPO
}

setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/device_build.XXXXXX")
  cd "$WORK"
}

teardown() {
  cd /
  rm -rf "$WORK"
}

# readme_block <text>: the README's first indented code block holding <text>, with /secure/ made the
# scratch directory's.
readme_block() {
  awk -v want="$1" '
    /^    / { block = block substr($0, 5) "\n"; next }
    { if (index(block, want)) { printf "%s", block; found = 1; exit } block = "" }
    END { if (!found && index(block, want)) printf "%s", block }' "$REPO/README.md" |
    sed "s|/secure/|$WORK/secure/|g; s|/secure |$WORK/secure |g; s|/secure\$|$WORK/secure|"
}

# The project's own sources, as a fresh checkout holds them, for the blocks to build in.
copy_sources() {
  mkdir "$WORK/src"
  (cd "$REPO" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$WORK/src"
}

# cache_settings: every setting the build declares (cache entries and options).
cache_settings() {
  grep -rhoE '(option|set)\((PATCH|CMAKE)_[A-Z_]+ ' "$REPO/CMakeLists.txt" "$REPO/cmake" "$REPO/packaging/device-options.cmake" |
    sed -E 's/^(option|set)\(//; s/ $//' | sort -u
  # and the key settings the macro in cmake/KeyMaterial.cmake declares
  printf '%s\n' PATCH_KEY_FILE PATCH_IV_FILE PATCH_KEY_HEX PATCH_IV_HEX
}

@test "the README's key and device-build blocks make a matching, hardened installer and packer that install a signed package" {
  keys=$(readme_block 'openssl rand -hex 32')
  build=$(readme_block 'cmake -S . -B build-device')
  [ -n "$keys" ] && [ -n "$build" ]
  # The key files, as the README makes them: readable by their owner only.
  run bash -euo pipefail -c "$keys"
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  for f in patch-key.hex patch-iv.hex signing.pem; do
    [ "$(stat -c %a "$WORK/secure/$f")" = 600 ]
  done
  [[ $(cat "$WORK/secure/patch-key.hex") =~ ^[0-9a-f]{64}$ ]]
  [[ $(cat "$WORK/secure/patch-iv.hex") =~ ^[0-9a-f]{32}$ ]]
  key=$(cat "$WORK/secure/patch-key.hex")
  iv=$(cat "$WORK/secure/patch-iv.hex")

  copy_sources
  cd "$WORK/src"
  CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) run bash -euo pipefail -c "$build"
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  # No development key, no warning about the key files; the key id named from the files.
  [[ $output != *DEVELOPMENT* && $output != *"can be read by users other"* ]]
  [[ $output == *"(from PATCH_KEY_FILE and PATCH_IV_FILE;"* ]]
  # No key hex anywhere in either build directory (cache, logs, generated files, objects, binaries).
  run grep -rlie "$key" -e "$iv" build-device build-host
  [ "$status" -eq 1 ] || { echo "found in: $output"; false; }

  readelf -h build-device/patch_apply | grep -q 'Machine:.*ARM'
  "$REPO/scripts/check-hardening.sh" build-device/patch_apply build-host/patch_pack

  run "$REPO/scripts/qemu-run.sh" -L / build-device/patch_apply --version
  [ "$status" -eq 0 ]
  device_id=$(grep '^key id:' <<<"$output")
  [[ $output == *"signatures: required"* && $output != *"development key"* ]]
  run build-host/patch_pack --version
  [ "$status" -eq 0 ]
  [ "$(grep '^key id:' <<<"$output")" = "$device_id" ]
  # The id is that of the key files' bytes.
  [ "$device_id" = "key id: $(printf '%s%s' "$key" "$iv" | xxd -r -p | openssl dgst -sha256 -r | cut -c1-16)" ]

  # A signed package from the host's packer installs with the device's installer, and its entry runs.
  mkdir -p "$WORK/tree/etc"
  printf 'device\n' >"$WORK/tree/etc/hostname"
  printf 'cp "${0%%/patch}/etc/hostname" "%s/installed"\n' "$WORK" >"$WORK/tree/patch"
  chmod 0755 "$WORK/tree/patch"
  build-host/patch_pack --sign "$WORK/secure/signing.pem" --package-version 1.0 "$WORK/tree" "$WORK/pkg"
  PATCH_APPLY_STATE_DIR=$WORK/state run --separate-stderr "$REPO/scripts/qemu-run.sh" -L / build-device/patch_apply "$WORK/pkg"
  [ "$status" -eq 0 ] || { echo "$output$stderr"; false; }
  [ -z "$output" ]
  [ "$(cat "$WORK/installed")" = device ]
  [ ! -e "$WORK/pkg" ]
}

@test "the recipes take the shared options file, the key files by path, and match the source's licence and version" {
  bb=$REPO/packaging/yocto/meta-patch-apply/recipes-support/patch-apply/patch-apply_1.1.0.bb
  mk=$REPO/packaging/buildroot/package/patch-apply/patch-apply.mk
  version=$(sed -nE 's/^project\(patch_apply VERSION ([0-9.]+) .*/\1/p' "$REPO/CMakeLists.txt")
  [ -n "$version" ]
  [ "$(basename "$bb")" = "patch-apply_$version.bb" ]
  grep -qx "PATCH_APPLY_VERSION = $version" "$mk"
  # The licence's checksums, as each build system checks them.
  grep -q "LIC_FILES_CHKSUM = \"file://LICENSE;md5=$(md5sum "$REPO/LICENSE" | cut -c1-32)\"" "$bb"
  grep -qx "sha256  $(sha256sum "$REPO/LICENSE" | cut -c1-64)  LICENSE" "${mk%.mk}.hash"
  known=$(cache_settings)
  for recipe in "$bb" "$mk"; do
    grep -q -- '-C \$[({][A-Z@]*[)}]/packaging/device-options.cmake' "$recipe"
    # The key material by file, never as hex; every setting passed is one the build has.
    ! grep -q 'PATCH_KEY_HEX\|PATCH_IV_HEX' "$recipe"
    for setting in PATCH_KEY_FILE PATCH_IV_FILE PATCH_VERIFY_KEY PATCH_STATE_DIR; do
      grep -q -- "-D$setting=" "$recipe"
    done
    for setting in $(grep -oE -- '-D[A-Z_]+=' "$recipe" | sed 's/^-D//; s/=$//' | sort -u); do
      grep -qx "$setting" <<<"$known" || { echo "$recipe passes $setting, which the build does not have"; false; }
    done
  done
  # Every Buildroot option the package reads is declared.
  for symbol in $(grep -oE 'BR2_PACKAGE_PATCH_APPLY_[A-Z_]+' "$mk" | sort -u); do
    grep -q "^config $symbol\$" "$REPO/packaging/buildroot/package/patch-apply/Config.in"
  done
}

@test "key files at configure: a bad one stops without showing it, a readable one is warned about, one form per value" {
  mkdir -m 0700 keys
  (umask 077 && openssl rand -hex 32 >keys/key.hex && openssl rand -hex 16 >keys/iv.hex)
  printf 'ffeeddccbbaa\n' >keys/short.hex
  chmod 600 keys/short.hex
  cp keys/key.hex keys/shared.hex
  chmod 644 keys/shared.hex
  # settings | exit status | what the output must say | what it must not
  while IFS='|' read -r settings want say hide; do
    rm -rf b
    # shellcheck disable=SC2086
    run cmake -S "$REPO" -B b -DPATCH_BUILD_TESTS=OFF $settings
    [ "$status" -eq "$want" ] || { echo "$settings: $output"; false; }
    [[ ${output//$'\n  '/ } == *"$say"* ]] || { echo "$settings: no '$say' in: $output"; false; }
    [ -z "$hide" ] || [[ $output != *"$hide"* ]] || { echo "$settings: shows $hide"; false; }
  done <<EOT
-DPATCH_KEY_FILE=$WORK/keys/short.hex -DPATCH_IV_FILE=$WORK/keys/iv.hex|1|must hold exactly 64 hexadecimal digits|ffeeddccbbaa
-DPATCH_KEY_FILE=$WORK/keys/shared.hex -DPATCH_IV_FILE=$WORK/keys/iv.hex|0|can be read by users other than its owner (mode 644)|$(cat keys/key.hex)
-DPATCH_KEY_FILE=$WORK/keys/key.hex -DPATCH_IV_FILE=$WORK/keys/iv.hex -DPATCH_KEY_HEX=$(cat keys/key.hex)|1|PATCH_KEY_HEX and PATCH_KEY_FILE are both set|
|0|This build has the DEVELOPMENT key and IV of the source|
EOT
}
