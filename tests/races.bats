#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# Swap attacks on the package and the packer's trees, acted out at the moments the tools are exposed to
# them by a test-only preloaded library (tests/shim/race_shim.cpp): right after a directory's listing,
# before its entries are handled, and right before the packer sets a directory's mode. Each swap puts a
# link to a sentinel directory outside the package in place of a subdirectory, of patch_data or of a
# link's target. After every case the sentinel is exactly as it was, and nothing of it ran. Every case
# runs with openat2 and with the component walk the tools fall back to without it (as on kernels before
# 5.6; under qemu-arm that is the only one).

load helpers

setup() {
  common_setup
  [ -f "${RACE_SHIM:-}" ] || skip "the race shim is not built (RACE_SHIM)"
  : "${PATCH_PACK:=$(dirname "$PATCH_APPLY")/patch_pack}"
  make_sentinel
}

teardown() {
  unset RACE_SHIM_LISTED RACE_SHIM_FCHMOD_DIR RACE_SHIM_NTH RACE_SHIM_RUN RACE_SHIM_NO_EXCHANGE
  common_teardown
}

# A root-only directory outside every package. Its files are valid ciphertexts named like the
# package's, so a decryption that reached them would change them; its patch entry leaves a canary.
make_sentinel() {
  mkdir -m 0700 sentinel
  put_encrypted sentinel/victim.conf 'sentinel secret' 0600
  put_encrypted sentinel/f1 'sentinel f1'
  put_encrypted sentinel/patch "#!/bin/sh
touch '$WORK/canary_sentinel_entry'" 0755
  mkdir sentinel/victim
  put_encrypted sentinel/victim/inner 'sentinel inner'
  printf 'plain victim\n' >sentinel/plain_victim
  chmod 0644 sentinel/plain_victim
  SENTINEL_SUM=$(tree_checksum sentinel)
}

# raced <resolver> <tool> <args...>: runs a tool with the shim preloaded (RACE_SHIM_* exported by the
# case); `fallback` makes openat2 answer ENOSYS.
raced() {
  local resolver=$1 tool=$2
  shift 2
  # Under AddressSanitizer the shim comes before its runtime, which it would otherwise refuse.
  local -a settings=("RACE_SHIM_MARK=$WORK/race.acted" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  [ "$resolver" = openat2 ] || settings+=(RACE_SHIM_NO_OPENAT2=1)
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    env "${settings[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$RACE_SHIM" "$tool" "$@"
  else
    env "${settings[@]}" LD_PRELOAD="$RACE_SHIM" $PATCH_RUNNER "$tool" "$@"
  fi
}

# swap_for_sentinel <path> <moved-to> <link text>: the command the shim runs.
swap_for_sentinel() {
  printf "mv '%s' '%s' && ln -s '%s' '%s'" "$WORK/$1" "$WORK/$2" "$3" "$WORK/$1"
}

# The installer's cases: each builds pkg and says when and what the shim swaps.

installer_case_subdir_after_parent_listing() {
  mkdir -p pkg/patch_data/a
  put_encrypted pkg/patch_data/a/victim.conf 'package a'
  put_entry pkg '#!/bin/sh'
  export RACE_SHIM_LISTED=/pkg/patch_data RACE_SHIM_NTH=1
  RACE_SHIM_RUN=$(swap_for_sentinel pkg/patch_data/a moved "$WORK/sentinel")
  export RACE_SHIM_RUN
}

installer_case_dir_after_its_own_listing() {
  mkdir -p pkg/patch_data/a
  put_encrypted pkg/patch_data/a/victim.conf 'package a'
  put_encrypted pkg/patch_data/a/f1 'package f1'
  # The entry copies what the held directory holds by now.
  put_entry pkg "#!/bin/sh
cp -r \"\$(dirname \"\$0\")/../a.moved\" '$WORK/seen'"
  # The listings of a: the owner rule's, the count of the package's files, the decryption's.
  export RACE_SHIM_LISTED=/pkg/patch_data/a RACE_SHIM_NTH=3
  RACE_SHIM_RUN=$(swap_for_sentinel pkg/patch_data/a pkg/a.moved "$WORK/sentinel")
  export RACE_SHIM_RUN
}

installer_case_patch_data_after_its_listing() {
  mkdir -p pkg/patch_data
  put_encrypted pkg/patch_data/victim.conf 'package conf'
  put_entry pkg '#!/bin/sh'
  export RACE_SHIM_LISTED=/pkg/patch_data RACE_SHIM_NTH=1
  RACE_SHIM_RUN=$(swap_for_sentinel pkg/patch_data pkg/pd.moved "$WORK/sentinel")
  export RACE_SHIM_RUN
}

installer_case_link_target_directory() {
  mkdir -p pkg/patch_data/sub
  put_encrypted pkg/patch_data/sub/victim.conf 'package conf'
  ln -s sub/victim.conf pkg/patch_data/L
  put_entry pkg '#!/bin/sh'
  export RACE_SHIM_LISTED=/pkg/patch_data RACE_SHIM_NTH=1
  RACE_SHIM_RUN=$(swap_for_sentinel pkg/patch_data/sub moved ../../sentinel)
  export RACE_SHIM_RUN
}

installer_case_directory_during_removal() {
  mkdir -p pkg/patch_data/a/victim
  put_encrypted pkg/patch_data/a/f0 'package file'
  local i
  for ((i = 1; i < 20; i++)); do cp pkg/patch_data/a/f0 "pkg/patch_data/a/f$i"; done
  put_entry pkg '#!/bin/sh'
  # The listings of a: the owner rule's, the count of the package's files, the decryption, the removal
  # (the plaintexts go in place by their directories, with no listing).
  export RACE_SHIM_LISTED=/pkg/patch_data/a RACE_SHIM_NTH=4
  RACE_SHIM_RUN=$(swap_for_sentinel pkg/patch_data/a pkg/patch_data/a.moved "$WORK/sentinel")
  export RACE_SHIM_RUN
}

@test "installer: a swap between a listing and its entries never reaches outside the package" {
  local resolver case
  for resolver in openat2 fallback; do
    for case in subdir_after_parent_listing dir_after_its_own_listing patch_data_after_its_listing \
      link_target_directory directory_during_removal; do
      rm -rf pkg moved seen race.acted
      "installer_case_$case"

      run --separate-stderr raced "$resolver" "$PATCH_APPLY" pkg

      local what="$case ($resolver)"
      [ -e race.acted ] || { echo "the swap of $what was not acted out" >&2; return 1; }
      expect_eq "sentinel after $what" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
      [ ! -e canary_sentinel_entry ]
      case $case in
        subdir_after_parent_listing)
          [ "$status" -eq 0 ]
          expect_eq "stdout, $what" "Skipping pkg/patch_data/a: link leads outside the package" "$output"
          ;;
        dir_after_its_own_listing)
          # Its plaintexts go nowhere but where they were found: the moved directory keeps its
          # ciphertexts, the entry does not run, the package goes.
          [ "$status" -eq 1 ]
          expect_match "stdout, $what" "^pkg/patch_data/a/victim.conf was moved or replaced while it was decrypted$" "$output"
          expect_match "stderr, $what" "^2 files of the package could not be decrypted; not running the patch entry$" "$stderr"
          [ ! -e seen ]
          [ ! -e pkg ]
          ;;
        patch_data_after_its_listing)
          # The shell would look the entry up through the link: it is not run.
          [ "$status" -eq 1 ]
          expect_match "stderr, $what" "^Patch entry pkg/patch_data/patch (could be changed by another user|was not decrypted); not running it$" "$stderr"
          [ ! -e pkg ]
          ;;
        link_target_directory)
          [ "$status" -eq 0 ]
          expect_match "stdout, $what" "^Skipping pkg/patch_data/L: link leads outside the package$" "$output"
          [ ! -e pkg ]
          ;;
        directory_during_removal)
          # The swapped-in link is not followed; the directory held is emptied, its name not removed.
          [ "$status" -eq 0 ]
          expect_eq "stderr, $what" "Unable to remove pkg/patch_data/a (116:Stale file handle)" "$stderr"
          [ -L pkg/patch_data/a ]
          expect_eq "what the removal held" "" "$(ls -A pkg/patch_data/a.moved)"
          ;;
      esac
      no_temp_files sentinel
    done
  done
}

@test "packer: a source directory swapped for a link after the check packs nothing from outside" {
  local resolver
  for resolver in openat2 fallback; do
    rm -rf src pkg moved race.acted
    mkdir -p src/sub
    printf '#!/bin/sh\n' >src/patch
    chmod 0755 src/patch
    printf 'source file\n' >src/sub/plain_victim
    # After the check's listing of sub: the write walk finds a link where it checked a directory.
    export RACE_SHIM_LISTED=/src/sub RACE_SHIM_NTH=1
    RACE_SHIM_RUN=$(swap_for_sentinel src/sub moved "$WORK/sentinel")
    export RACE_SHIM_RUN

    run --separate-stderr raced "$resolver" "$PATCH_PACK" src pkg

    [ -e race.acted ]
    [ "$status" -eq 1 ]
    expect_match "stderr ($resolver)" "^patch_pack: src/sub: changed while packing" "$stderr"
    [ ! -e pkg ]
    [ -z "$(compgen -G 'pkg.tmp.*')" ]
    expect_eq "sentinel ($resolver)" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
  done
}

@test "packer: its tree's directory swapped for a link before its mode is set changes nothing outside" {
  local resolver
  for resolver in openat2 fallback; do
    rm -rf src pkg race.acted
    mkdir -p src/sub
    printf '#!/bin/sh\n' >src/patch
    chmod 0755 src/patch
    printf 'x\n' >src/sub/file
    # A mode with the set-user-ID bit: set through a path, it would land on the sentinel's file.
    chmod 4755 src/sub
    export RACE_SHIM_FCHMOD_DIR=/patch_data/sub RACE_SHIM_NTH=1
    export RACE_SHIM_RUN="d=\$(echo '$WORK'/pkg.tmp.*/patch_data) && mv \"\$d/sub\" \"\$d/sub.moved\" && ln -s '$WORK/sentinel/plain_victim' \"\$d/sub\""

    run --separate-stderr raced "$resolver" "$PATCH_PACK" src pkg

    [ -e race.acted ]
    expect_eq "sentinel ($resolver)" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
    expect_eq "mode of the sentinel's file ($resolver)" 644 "$(stat -c %a sentinel/plain_victim)"
    # The mode went to the directory the packer created, wherever it was moved.
    [ "$status" -eq 0 ]
    expect_eq "mode of the packed directory ($resolver)" 4755 "$(stat -c %a pkg/patch_data/sub.moved)"
  done
}

@test "packer: --force's removal of the old destination does not follow a directory swapped for a link" {
  local resolver i
  for resolver in openat2 fallback; do
    rm -rf src pkg race.acted
    mkdir -p src pkg/old_a/victim
    printf '#!/bin/sh\n' >src/patch
    chmod 0755 src/patch
    for ((i = 0; i < 20; i++)); do : >"pkg/old_a/f$i"; done
    # After the exchange the old destination sits at the temporary name, where it is removed.
    export RACE_SHIM_LISTED=/old_a RACE_SHIM_NTH=1
    export RACE_SHIM_RUN="d=\$(echo '$WORK'/pkg.tmp.*) && mv \"\$d/old_a\" \"\$d/old_a.moved\" && ln -s '$WORK/sentinel' \"\$d/old_a\""

    run --separate-stderr raced "$resolver" "$PATCH_PACK" --force src pkg

    [ -e race.acted ]
    expect_eq "sentinel ($resolver)" "$SENTINEL_SUM" "$(tree_checksum sentinel)"
    [ "$status" -eq 1 ]
    expect_match "stderr ($resolver)" "^Unable to remove .*/old_a \(116:Stale file handle\)$" "$stderr"
    [ -f pkg/patch_data/patch ]
    rm -rf pkg.tmp.*
  done
}

@test "the plaintext goes in place by exchange, or by rename where the file system refuses the exchange" {
  local way
  for way in exchange rename; do
    rm -rf plain pkg pkg.d race.acted
    mkdir -p plain/sub
    printf '#!/bin/sh\n' >plain/patch
    chmod 0755 plain/patch
    printf 'top\n' >plain/top
    head -c 300000 /dev/urandom >plain/sub/big
    encrypt_tree plain pkg.d/patch_data
    ln -s pkg.d pkg
    unset RACE_SHIM_NO_EXCHANGE
    [ "$way" = exchange ] || export RACE_SHIM_NO_EXCHANGE=1

    run --separate-stderr raced openat2 "$PATCH_APPLY" pkg

    [ "$status" -eq 0 ]
    expect_eq "stderr ($way)" "" "$stderr"
    cmp plain/top pkg.d/patch_data/top
    cmp plain/sub/big pkg.d/patch_data/sub/big
    no_temp_files pkg.d
    # The shim marks a refused exchange: there was one only where it refused.
    if [ "$way" = rename ]; then [ -e race.acted ]; else [ ! -e race.acted ]; fi
  done
  unset RACE_SHIM_NO_EXCHANGE
}
