# SPDX-License-Identifier: MIT
# Listings that break off part-way, made by the listing shim (tests/shim/listing_shim.cpp), for the
# tests that load this file after helpers.

# errno_number <name>: the number of an errno name (EIO, EUCLEAN, ...) on this system.
errno_number() {
  python3 -c 'import errno, sys; print(getattr(errno, sys.argv[1]))' "$1"
}

# errno_words <name>: the errno as the tools word it, "(<number>:<strerror>)".
errno_words() {
  python3 -c 'import errno, os, sys; e = getattr(errno, sys.argv[1]); print("(%d:%s)" % (e, os.strerror(e)))' "$1"
}

# listings_before_check: how many listings of each directory of the package come before the check's
# own: as root, the owner rule's walk lists the whole package first.
listings_before_check() {
  if [ "$(id -u)" -eq 0 ]; then echo 1; else echo 0; fi
}

# with_broken_listing <dir-suffix> <nth> <after> <errno-name> <tool> <args...>: runs the tool with the
# shim preloaded: the <nth> listing of the directory whose path ends with <dir-suffix> breaks off with
# <errno-name> after <after> names. $WORK/listing.broke exists afterwards when it did.
with_broken_listing() {
  local suffix=$1 nth=$2 after=$3 err
  err=$(errno_number "$4")
  shift 4
  # Under AddressSanitizer the shim comes before its runtime, which it would otherwise refuse.
  local -a settings=("LISTING_SHIM_DIR=$suffix" "LISTING_SHIM_NTH=$nth" "LISTING_SHIM_AFTER=$after"
    "LISTING_SHIM_ERRNO=$err" "LISTING_SHIM_MARK=$WORK/listing.broke"
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  rm -f "$WORK/listing.broke"
  if [[ $PATCH_RUNNER == *qemu* ]]; then
    env "${settings[@]}" $PATCH_RUNNER -E "LD_PRELOAD=$LISTING_SHIM" "$@"
  else
    env "${settings[@]}" LD_PRELOAD="$LISTING_SHIM" $PATCH_RUNNER "$@"
  fi
}
