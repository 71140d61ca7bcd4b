#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many files at scale: patch_pack making, and patch_apply installing and checking, packages of N small
# files, for N up to hundreds of thousands. Per N, per path layout, signed and unsigned:
#
#   pack      patch_pack [--sign KEY] --package-version 1.0 of the plaintext tree
#   --check   patch_apply --check of the package
#   install   patch_apply of the package (decrypt, entry, removal)
#   resume    the same install cut where the entry is handed over (SIGKILL, by the test crash shim:
#             every file in place and journalled, the entry not run), then the same command again,
#             timed: it reads the journal, checks every file, runs the entry and removes the package
#
# the last two with room (the fixtures' own large tmpfs) and with little room (a tmpfs of its own,
# sized so that beside the package only about a tenth of the plaintexts fits at a time, by the
# installer's own estimate of what a plaintext takes: it then installs in batches). Every command runs
# under GNU time (`/usr/bin/time -f '%e %M'`: wall clock and peak resident set). Prints markdown tables
# on standard output (progress on standard error): per row the files, signed or not, the action, the
# room, wall time, time per file, peak RSS, the package's manifest and metadata bytes, and its verdict
# against these limits:
#
#   memory  peak RSS <= 16 MiB + 1.5 x (manifest + metadata bytes) for a signed package, 16 MiB + 1.5 x
#           metadata bytes for an unsigned one: the installer's rows, install and --check (the packer's
#           rows are held to the same line and reported apart: a build host's tool, not the target)
#   time    time per file at the largest N within 1.5 x that at the smallest N, for the same layout,
#           signed or not, action and room (the same file system and file size)
#
# patch_pack makes packages for the installers of BENCH_SCALE_OLDEST_INSTALLER and later (its
# --oldest-installer; by default this installer's version, which reads 64 MiB of manifest and of
# metadata). With 1.0.0 (10 MiB of manifest, 16 MiB of metadata), a signed package whose manifest
# would be larger is refused by patch_pack before it writes anything; that refusal is the row's result
# (expected), and the rows of that package say it was not made. A package whose metadata would be over
# the limit (at 1.0.0 about 170,000 files with a root file system's paths): for an unsigned one, that
# refusal is the pack row's result, and the installer's rows run on the same package made with the
# openssl tool and tee instead (marked so; this installer reads only the first lines of an unsigned
# package's metadata).
#
# Path layouts (BENCH_SCALE_LAYOUTS):
#   nested  t000/s00/f000000: 100 files per directory (BENCH_SCALE_PER_DIR), two levels of directories
#           below patch_data, 100 directories in each top one
#   usr     the paths of `find /usr -type f` on this machine (names holding a backslash or a control
#           character left out), sorted by their bytes, truncated to N (the first N), or cycled: the
#           list again, the k-th time below usr.k/ instead of usr/. The report states their average
#           length and how many directories they make at each N.
#
# Settings (environment variables):
#   BENCH_SCALE_FILES     the numbers of files N (default "10000 100000 300000"), besides the entry
#   BENCH_SCALE_FILE_BYTES  plaintext bytes per file (default 1024)
#   BENCH_SCALE_PER_DIR   nested: files per directory (default 100)
#   BENCH_SCALE_LAYOUTS   default "nested usr"
#   BENCH_SCALE_SIGNING   default "unsigned signed"
#   BENCH_SCALE_ROOMS     default "room little"
#   BENCH_SCALE_ACTIONS   patch_apply's runs, default "check install resume"
#   BENCH_SCALE_LITTLE_SHARE  little room: the share of the files whose plaintexts fit at a time, in
#                         percent (default 10)
#   BENCH_SCALE_OLDEST_INSTALLER  patch_pack's --oldest-installer (default: the installer's own version)
#   BENCH_SCALE_RUNS      timed runs of each command (default 1; the median time and the highest RSS)
#   BENCH_SCALE_TMPFS_MIB size of the fixtures' tmpfs (default: enough for the largest N)
#   BENCH_SCALE_STATE_PARENT  where the scratch state directory (PATCH_APPLY_STATE_DIR) is made
#                         (default $TMPDIR or /tmp); a persistent file system, as on a device
#   PATCH_APPLY           the installer without a key built in, for unsigned packages (default
#                         build/patch_apply, see bench/lib.sh)
#   PATCH_APPLY_SIGNED    an installer with the public key of BENCH_SIGN_KEY built in (default: the test
#                         build's patch_apply_signed beside PATCH_APPLY)
#   PATCH_PACK            the packer (default: beside PATCH_APPLY)
#   CRASH_SHIM            the test build's crash shim, for resume (default: libcrash_shim.so beside
#                         PATCH_APPLY)
#   BENCH_SIGN_KEY        the Ed25519 private key (default: test-keys/sign.pem beside
#                         PATCH_APPLY_SIGNED, made by `openssl genpkey -algorithm ed25519` at configure)
#   PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_DROP_CACHES  as described in bench/lib.sh
#
# Needs root (mount). The fixtures, the packages and the little-room file system are tmpfs, so that the
# numbers are the tools' own; the state directory is on disk. Both tools use their default workers.
#
# A quick run:
#   BENCH_SCALE_FILES="2000 6000" bench/scale.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

read -r -a counts <<<"${BENCH_SCALE_FILES:-10000 100000 300000}"
file_bytes=${BENCH_SCALE_FILE_BYTES:-1024}
per_dir=${BENCH_SCALE_PER_DIR:-100}
read -r -a layouts <<<"${BENCH_SCALE_LAYOUTS:-nested usr}"
read -r -a signings <<<"${BENCH_SCALE_SIGNING:-unsigned signed}"
read -r -a rooms <<<"${BENCH_SCALE_ROOMS:-room little}"
read -r -a actions <<<"${BENCH_SCALE_ACTIONS:-check install resume}"
little_share=${BENCH_SCALE_LITTLE_SHARE:-10}
runs=${BENCH_SCALE_RUNS:-1}
state_parent=${BENCH_SCALE_STATE_PARENT:-${TMPDIR:-/tmp}}
((${#counts[@]} > 0)) || die "BENCH_SCALE_FILES lists no number"
for n in "${counts[@]}"; do
  require_whole_number "BENCH_SCALE_FILES entry" "$n"
  ((n > 0)) || die "BENCH_SCALE_FILES entries must be at least 1"
done
for setting in BENCH_SCALE_FILE_BYTES:$file_bytes BENCH_SCALE_PER_DIR:$per_dir \
  BENCH_SCALE_LITTLE_SHARE:$little_share BENCH_SCALE_RUNS:$runs; do
  require_whole_number "${setting%%:*}" "${setting#*:}"
done
((per_dir > 0 && runs > 0)) || die "BENCH_SCALE_PER_DIR and BENCH_SCALE_RUNS must be at least 1"
((little_share > 0 && little_share < 100)) || die "BENCH_SCALE_LITTLE_SHARE must be 1 to 99"
for x in "${layouts[@]}"; do [[ $x == nested || $x == usr ]] || die "unknown layout '$x' (nested, usr)"; done
for x in "${signings[@]}"; do [[ $x == unsigned || $x == signed ]] || die "unknown signing '$x' (unsigned, signed)"; done
for x in "${rooms[@]}"; do [[ $x == room || $x == little ]] || die "unknown room '$x' (room, little)"; done
for x in "${actions[@]}"; do
  [[ $x == check || $x == install || $x == resume ]] || die "unknown action '$x' (check, install, resume)"
done
require_tools openssl findmnt mount umount tee xargs
[[ $(id -u) -eq 0 ]] || die "scale.sh mounts tmpfs file systems: run it as root"

ensure_patch_apply
load_key
tools_dir=$(dirname "$PATCH_APPLY")
PATCH_APPLY_SIGNED=${PATCH_APPLY_SIGNED:-$tools_dir/patch_apply_signed}
PATCH_PACK=${PATCH_PACK:-$tools_dir/patch_pack}
CRASH_SHIM=${CRASH_SHIM:-$tools_dir/libcrash_shim.so}
if [[ $tools_dir == "$REPO_ROOT/build" && (! -x $PATCH_APPLY_SIGNED || ! -x $PATCH_PACK) ]]; then
  log "building patch_pack and patch_apply_signed (cmake --preset default)"
  (cd "$REPO_ROOT" && cmake --build --preset default --target patch_pack patch_apply_signed >&2)
fi
[[ -x $PATCH_PACK ]] || die "PATCH_PACK=$PATCH_PACK is not an executable"
if [[ " ${actions[*]} " == *" resume "* ]]; then
  [[ -r $CRASH_SHIM ]] || die "CRASH_SHIM=$CRASH_SHIM cannot be read (cmake --build ... --target crash_shim)"
  CRASH_SHIM=$(realpath "$CRASH_SHIM")
fi
if [[ " ${signings[*]} " == *" signed "* ]]; then
  [[ -x $PATCH_APPLY_SIGNED ]] || die "PATCH_APPLY_SIGNED=$PATCH_APPLY_SIGNED is not an executable (cmake --build ... --target patch_apply_signed)"
  BENCH_SIGN_KEY=${BENCH_SIGN_KEY:-$(dirname "$PATCH_APPLY_SIGNED")/test-keys/sign.pem}
  [[ -r $BENCH_SIGN_KEY ]] || die "BENCH_SIGN_KEY=$BENCH_SIGN_KEY cannot be read"
fi
PATCH_APPLY_SIGNED=$(realpath "$PATCH_APPLY_SIGNED" 2>/dev/null || echo "$PATCH_APPLY_SIGNED")
PATCH_PACK=$(realpath "$PATCH_PACK")
oldest_installer=${BENCH_SCALE_OLDEST_INSTALLER:-$("$PATCH_APPLY" --version | sed -n '1s/^patch_apply \([0-9.]*\).*/\1/p')}
[[ -n $oldest_installer ]] || die "cannot learn the installer's version from $PATCH_APPLY --version: set BENCH_SCALE_OLDEST_INSTALLER"

smallest=${counts[0]} largest=${counts[0]}
for n in "${counts[@]}"; do
  ((n >= smallest)) || smallest=$n
  ((n <= largest)) || largest=$n
done
page=4096
# What a file takes on tmpfs: its bytes in whole pages, and a little for its inode and name.
file_room=$(((file_bytes / page + 1) * page + 256))
# The source tree, the package made from it, its copy and the plaintexts staged beside that copy.
tmpfs_mib=${BENCH_SCALE_TMPFS_MIB:-$(((4 * largest * file_room) / MIB + 1024))}
require_whole_number BENCH_SCALE_TMPFS_MIB "$tmpfs_mib"
inodes=$((6 * largest + 100000))

# The work directory: a tmpfs of its own, unmounted and removed however the script ends.
W=$(mktemp -d "${TMPDIR:-/tmp}/patch-scale.XXXXXX")
STATE=$(mktemp -d "$state_parent/patch-scale-state.XXXXXX")
cleanup() {
  unmount_tracked
  rm -rf -- "$W" "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
mount -t tmpfs -o "size=${tmpfs_mib}m,nr_inodes=$inodes,mode=0700" patch-scale "$W"
track_mount "$W"
mkdir "$W/little" "$W/out"
export PATCH_APPLY_STATE_DIR=$STATE

# run_timed COMMAND...: runs COMMAND under GNU time; its standard output in $W/out/stdout, its standard
# error in $W/out/stderr. Sets WALL (seconds), RSS_KIB and STATUS (its exit status); never ends the run.
run_timed() {
  STATUS=0
  /usr/bin/time -f '%e %M' -o "$W/out/time" "$@" >"$W/out/stdout" 2>"$W/out/stderr" || STATUS=$?
  local usage
  usage=$(tail -n 1 "$W/out/time")
  WALL=${usage%% *}
  RSS_KIB=${usage##* }
}

# The first lines of what the last command printed, on one line, for a report.
printed() { cat "$W/out/stdout" "$W/out/stderr" | head -n 3 | tr '\n' ' ' | cut -c 1-300; }

# The usr layout's paths, below patch_data, once: sorted, without names a manifest writes escaped or
# that a line-based list cannot hold.
usr_paths=$W/usr_paths
if [[ " ${layouts[*]} " == *" usr "* ]]; then
  find /usr -type f -print0 2>/dev/null | tr '\n\0' '\001\n' | grep -av '[\\[:cntrl:]]' | sed 's|^/||' | sort >"$usr_paths"
  usr_count=$(wc -l <"$usr_paths")
  ((usr_count > 0)) || die "find /usr -type f found no file"
fi

# paths LAYOUT N: the N paths of a layout, one a line.
paths() {
  case $1 in
    nested)
      awk -v n="$2" -v per="$per_dir" 'BEGIN {
        for (i = 0; i < n; i++) { d = int(i / per); printf "t%03d/s%02d/f%06d\n", int(d / 100), d % 100, i }
      }'
      ;;
    usr)
      awk -v n="$2" -v count="$usr_count" '
        { path[NR - 1] = $0 }
        END {
          for (i = 0; i < n; i++) {
            k = int(i / count); p = path[i % count]
            if (k > 0) sub(/^usr\//, "usr." k "/", p)
            print p
          }
        }' "$usr_paths"
      ;;
  esac
}

# make_source LAYOUT N DIR: the plaintext tree: N files of file_bytes bytes (all the same bytes, each
# its own inode) and an executable patch entry that does nothing.
make_source() {
  local list=$W/list
  paths "$1" "$2" >"$list"
  mkdir -p "$3"
  head -c "$file_bytes" /dev/urandom >"$W/one"
  (cd "$3" && sed -n 's|/[^/]*$||p' "$list" | sort -u | xargs -d '\n' -r mkdir -p --)
  # shellcheck disable=SC2016 # expanded by the shell xargs runs
  (cd "$3" && xargs -d '\n' -r -n 1000 sh -c 'exec tee -- "$@" <"$0" >/dev/null' "$W/one" <"$list")
  printf '#!/bin/sh\nexit 0\n' >"$3/patch"
  chmod 755 "$3/patch"
  local made
  made=$(find "$3" -type f | wc -l)
  ((made == $2 + 1)) || die "the $1 tree holds $made files, not $(($2 + 1))"
  PATH_AVG=$(awk '{ s += length($0) } END { printf "%.1f", NR ? s / NR : 0 }' "$list")
  PATH_MAX_LEN=$(awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$list")
  DIR_COUNT=$(find "$3" -mindepth 1 -type d | wc -l)
}

# make_package_directly SOURCE PACKAGE: the unsigned package patch_pack would make of SOURCE, made
# with the openssl tool and tee instead (every file holds the same plaintext, so one ciphertext serves
# them all), its metadata written with find and sort: for a tree whose metadata patch_pack refuses
# (over 16 MiB), so that the installer can still be measured on it. This installer reads only the
# metadata's first lines of an unsigned package.
make_package_directly() {
  local key_id
  key_id=$("$PATCH_APPLY" --version | sed -n 's/^key id: //p')
  mkdir -p "$2/patch_data"
  (cd "$1" && find . -mindepth 1 -type d -printf '%P\n') | (cd "$2/patch_data" && xargs -d '\n' -r mkdir -p --)
  openssl enc -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$W/one" -out "$W/one.enc"
  # shellcheck disable=SC2016 # expanded by the shell xargs runs
  (cd "$2/patch_data" && xargs -d '\n' -r -n 1000 sh -c 'exec tee -- "$@" <"$0" >/dev/null' "$W/one.enc" <"$W/list")
  openssl enc -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$1/patch" -out "$2/patch_data/patch"
  chmod 755 "$2/patch_data/patch"
  rm -f "$W/one.enc"
  {
    printf 'patch_apply-metadata 2\nkey %s\nversion 1.0\n' "$key_id"
    (cd "$2/patch_data" && find . \( -type d -printf '%P\tdir %04m %P\n' \) -o \( -type f -printf '%P\tfile %04m %s %P\n' \)) |
      sed 's/^\t\(dir [0-7]*\) $/.\t\1 ./' | sort -t "$(printf '\t')" -k1,1 | cut -f 2-
  } >"$2/metadata"
}

# Results, by key "layout n signing action room": time per run, highest RSS, and what happened.
declare -A R_TIMES R_RSS R_NOTE MANIFEST_BYTES METADATA_BYTES LAYOUT_NOTE DIRECT
rows=()
record() { # KEY
  R_TIMES[$1]+=" $WALL"
  if [[ -z ${R_RSS[$1]:-} ]] || ((RSS_KIB > R_RSS[$1])); then R_RSS[$1]=$RSS_KIB; fi
}
add_row() { [[ " ${rows[*]} " == *" $1 "* ]] || rows+=("$1"); }

# The package of LAYOUT N SIGNING, as patch_pack made it, at $W/master (timed: the pack rows).
pack_package() { # LAYOUT N SIGNING SOURCE
  local key="$1 $2 $3 pack -" run sign=()
  [[ $3 == signed ]] && sign=(--sign "$BENCH_SIGN_KEY")
  add_row "${key// /:}"
  for ((run = 1; run <= runs; run++)); do
    rm -rf "$W/master"
    sync
    run_timed "$PATCH_PACK" "${sign[@]}" --package-version 1.0 --oldest-installer "$oldest_installer" "$4" "$W/master"
    if ((STATUS != 0)); then
      R_NOTE[$key]="patch_pack refused, exit $STATUS: $(printed)"
      rm -rf "$W/master"
      if [[ $3 == unsigned && $(printed) == *"/metadata would be"* ]]; then
        log "scale: $1, $2 files: patch_pack refused the metadata; making the package with openssl and tee"
        make_package_directly "$4" "$W/master"
        DIRECT["$1 $2 $3"]=1
        METADATA_BYTES["$1 $2 $3"]=$(stat -c %s "$W/master/metadata")
        MANIFEST_BYTES["$1 $2 $3"]=0
        return 0
      fi
      return 1
    fi
    record "$key"
  done
  METADATA_BYTES["$1 $2 $3"]=$(stat -c %s "$W/master/metadata")
  MANIFEST_BYTES["$1 $2 $3"]=0
  [[ $3 != signed ]] || MANIFEST_BYTES["$1 $2 $3"]=$(stat -c %s "$W/master/manifest")
  return 0
}

# The little-room file system with a copy of the package at $W/little/pkg: the package, the
# installer's spare (4 MiB) and room for little_share percent of the plaintexts as the installer
# counts them (its ciphertext's size and a block each).
little_fs() { # N
  umount "$W/little" 2>/dev/null || true
  mount -t tmpfs -o "size=$(((2 * $1 * file_room) / MIB + 64))m,nr_inodes=$((3 * $1 + 10000)),mode=0700" patch-scale-little "$W/little"
  track_mount "$W/little"
  cp -a "$W/master" "$W/little/pkg"
  local used per_file extra
  used=$(df -B1 --output=used "$W/little" | tail -n 1 | tr -d ' ')
  per_file=$(((file_bytes / 16 + 1) * 16 + 4096))
  extra=$((4 * MIB + ($1 * little_share / 100) * per_file))
  mount -o remount,size=$(((used + extra + page - 1) / page * page)) "$W/little"
  LITTLE_FREE=$(df -B1 --output=avail "$W/little" | tail -n 1 | tr -d ' ')
}

# The check and the install of one package in one room, each run on a fresh copy.
apply_package() { # LAYOUT N SIGNING ROOM
  local base="$1 $2 $3" room=$4 run action key pkg tool=$PATCH_APPLY
  [[ $3 == signed ]] && tool=$PATCH_APPLY_SIGNED
  for action in "${actions[@]}"; do add_row "$1:$2:$3:$action:$room"; done
  if [[ ! -d $W/master ]]; then
    for action in "${actions[@]}"; do R_NOTE["$base $action $room"]="not run: patch_pack made no package"; done
    return 0
  fi
  for ((run = 1; run <= runs; run++)); do
    if [[ $room == little ]]; then
      little_fs "$2"
      pkg=$W/little/pkg
      LAYOUT_NOTE["$base little"]="$(calc "$LITTLE_FREE / $MIB" 1) MiB free beside the package"
    else
      pkg=$W/pkg
      rm -rf "$pkg"
      cp -a "$W/master" "$pkg"
    fi
    for action in "${actions[@]}"; do
      key="$base $action $room"
      [[ -z ${R_NOTE[$key]:-} ]] || continue
      # shellcheck disable=SC2119 # nothing to read into the cache: tmpfs
      settle_cache
      if [[ $action == check ]]; then
        [[ -d $pkg ]] || cp -a "$W/master" "$pkg"
        run_timed "$tool" --check "$pkg"
        if ((STATUS != 0)) || [[ ! -d $pkg ]]; then
          R_NOTE[$key]="failed, exit $STATUS: $(printed)"
          continue
        fi
      else
        if [[ $action == resume ]]; then
          [[ -d $pkg ]] || cp -a "$W/master" "$pkg"
          local cut=0
          # (the shell's own word for the kill goes nowhere)
          { CRASH_SHIM_KIND=spawn CRASH_SHIM_AT=1 LD_PRELOAD=$CRASH_SHIM "$tool" "$pkg" >/dev/null 2>"$W/out/stderr"; } 2>/dev/null || cut=$?
          if ((cut != 137)) || [[ ! -d $pkg ]]; then
            R_NOTE[$key]="the install to cut ended otherwise, exit $cut: $(head -n 2 "$W/out/stderr" | tr '\n' ' ')"
            rm -rf "$pkg"
            continue
          fi
        fi
        run_timed "$tool" "$pkg"
        if ((STATUS != 0)) || [[ -s $W/out/stdout || -e $pkg ]]; then
          R_NOTE[$key]="failed, exit $STATUS: $(printed)"
          rm -rf "$pkg"
          continue
        fi
      fi
      record "$key"
    done
    rm -rf "$pkg"
  done
  [[ $room != little ]] || umount "$W/little"
}

start=$SECONDS
for layout in "${layouts[@]}"; do
  for n in "${counts[@]}"; do
    log "scale: $layout, $n files: making the plaintext tree"
    rm -rf "$W/src"
    make_source "$layout" "$n" "$W/src"
    LAYOUT_NOTE["$layout $n"]="paths below patch_data $PATH_AVG bytes on average (at most $PATH_MAX_LEN), $DIR_COUNT directories"
    for signing in "${signings[@]}"; do
      log "scale: $layout, $n files, $signing: patch_pack ($((SECONDS - start)) s so far)"
      if pack_package "$layout" "$n" "$signing" "$W/src"; then
        for room in "${rooms[@]}"; do
          log "scale: $layout, $n files, $signing: patch_apply, $room"
          apply_package "$layout" "$n" "$signing" "$room"
        done
      else
        for room in "${rooms[@]}"; do apply_package "$layout" "$n" "$signing" "$room"; done
      fi
      rm -rf "$W/master"
    done
    rm -rf "$W/src" "$W/list" "$W/one"
  done
done
log "scale: done in $((SECONDS - start)) s"

# The report.
us_per_file() { calc "$1 * 1000000 / $2" 1; }
bound_mib() { # LAYOUT N SIGNING: the memory limit of the package's rows, MiB
  local manifest=${MANIFEST_BYTES["$1 $2 $3"]:-} metadata=${METADATA_BYTES["$1 $2 $3"]:-}
  [[ -n $metadata ]] || { echo -; return; }
  if [[ $3 == signed ]]; then calc "16 + 1.5 * ($manifest + $metadata) / $MIB" 1; else calc "16 + 1.5 * $metadata / $MIB" 1; fi
}
row_us_of() { # LAYOUT N SIGNING ACTION ROOM
  local key="$1 $2 $3 $4 $5"
  [[ -n ${R_TIMES[$key]:-} ]] || return 0
  # shellcheck disable=SC2086 # a list of times
  us_per_file "$(median ${R_TIMES[$key]})" "$2"
}
declare -A VERDICT
row_label() { # ACTION ROOM
  case $1:$2 in
    pack:*) echo "patch_pack" ;;
    check:room) echo "--check, with room" ;;
    check:little) echo "--check, little room" ;;
    install:room) echo "install, with room" ;;
    install:little) echo "install, little room" ;;
    resume:room) echo "resumed install, with room" ;;
    resume:little) echo "resumed install, little room" ;;
  esac
}
pass_lines=()
for row in "${rows[@]}"; do
  IFS=: read -r layout n signing action room <<<"$row"
  key="$layout $n $signing $action $room"
  if [[ -n ${R_NOTE[$key]:-} ]]; then
    pack_note=${R_NOTE["$layout $n $signing pack -"]:-}
    if [[ $pack_note == *"/manifest would be"* ]]; then
      VERDICT[$key]="refused (expected: the manifest would be over what patch_apply $oldest_installer reads)"
    elif [[ $pack_note == *"/metadata would be"* ]]; then
      VERDICT[$key]="refused: the metadata would be over what patch_apply $oldest_installer reads"
    else
      VERDICT[$key]="FAIL (${R_NOTE[$key]})"
    fi
    if ((n == largest && largest != smallest)); then
      pass_lines+=("| time per file, $layout, $signing, $(row_label "$action" "$room") | not measured at $n: ${VERDICT[$key]} | <= 1.5 x | n/a |")
    fi
    continue
  fi
  rss_mib=$(calc "${R_RSS[$key]} / 1024" 1)
  bound=$(bound_mib "$layout" "$n" "$signing")
  verdict=pass
  if [[ $(verdict "$rss_mib" "<= $bound") != met ]]; then verdict="FAIL (RSS)"; fi
  if ((n == largest && largest != smallest)); then
    here=$(row_us_of "$layout" "$n" "$signing" "$action" "$room")
    there=$(row_us_of "$layout" "$smallest" "$signing" "$action" "$room")
    if [[ -n $there ]]; then
      r=$(ratio "$here" "$there")
      ok=$(verdict "$r" '<= 1.5')
      pass_lines+=("| time per file, $layout, $signing, $(row_label "$action" "$room") | $here µs at $n against $there µs at $smallest: $r x | <= 1.5 x | $([[ $ok == met ]] && echo pass || echo FAIL) |")
      if [[ $ok != met ]]; then [[ $verdict == pass ]] && verdict="FAIL (time)" || verdict="FAIL (RSS, time)"; fi
    else
      pass_lines+=("| time per file, $layout, $signing, $(row_label "$action" "$room") | no row at $smallest to compare with | <= 1.5 x | n/a |")
    fi
  fi
  [[ -z ${DIRECT["$layout $n $signing"]:-} ]] || verdict+=" (the package made with openssl and tee)"
  VERDICT[$key]=$verdict
done

machine_fs=$(findmnt -n -o FSTYPE,OPTIONS -T "$W" | head -n 1)
echo "### Scale: $(printf '%s, ' "${counts[@]}" | sed 's/, $//') files of $file_bytes bytes"
echo
echo "- patch_pack: \`$PATCH_PACK\`; patch_apply (unsigned): \`$PATCH_APPLY\`; signed: \`$PATCH_APPLY_SIGNED\`$([[ -n ${BENCH_SIGN_KEY:-} ]] && echo ", key \`$BENCH_SIGN_KEY\`")"
echo "- fixtures, packages and the runs with room on a tmpfs of $tmpfs_mib MiB (\`$machine_fs\`); little room: a tmpfs of its own, the package and $little_share % of its plaintexts as the installer counts them (ciphertext size + 4 KiB each) + its 4 MiB spare"
echo "- state directory (\`PATCH_APPLY_STATE_DIR\`): \`$STATE\` ($(findmnt -n -o FSTYPE -T "$STATE" | head -n 1)); runs as $(id -un); workers: the tools' default ($(nproc) online CPUs, at most 8)"
echo "- packages made for installers $oldest_installer and later (\`patch_pack --oldest-installer $oldest_installer\`)"
echo "- timed runs per command: $runs (median time, highest peak RSS); wall time and peak RSS from GNU time \`-f '%e %M'\`"
echo "- the clean page cache dropped before each patch_apply run ($([[ $BENCH_DROP_CACHES == 1 ]] && echo yes || echo no)); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for layout in "${layouts[@]}"; do
  for n in "${counts[@]}"; do
    echo "- $layout, $n files: ${LAYOUT_NOTE["$layout $n"]:-}"
    for signing in "${signings[@]}"; do
      [[ -z ${LAYOUT_NOTE["$layout $n $signing little"]:-} ]] || echo "  - $signing, little room: ${LAYOUT_NOTE["$layout $n $signing little"]}"
    done
  done
done
echo
for layout in "${layouts[@]}"; do
  case $layout in
    nested) echo "#### Paths t000/s00/f000000 ($per_dir files per directory, two levels)" ;;
    usr) echo "#### Paths of \`find /usr -type f\` ($usr_count of them on this machine)" ;;
  esac
  echo
  echo '| files | signed | action | room | wall s | µs per file | peak RSS MiB | manifest bytes | metadata bytes | RSS limit MiB | verdict |'
  echo '|---:|---|---|---|---:|---:|---:|---:|---:|---:|---|'
  for row in "${rows[@]}"; do
    IFS=: read -r l n signing action room <<<"$row"
    [[ $l == "$layout" ]] || continue
    key="$l $n $signing $action $room"
    shown_action=$action
    [[ $action != check ]] || shown_action=--check
    case $room in -) room='(packer)' ;; room) room='with room' ;; little) room='little room' ;; esac
    manifest=${MANIFEST_BYTES["$l $n $signing"]:--}
    [[ $signing == signed ]] || manifest=-
    metadata=${METADATA_BYTES["$l $n $signing"]:--}
    if [[ -n ${R_TIMES[$key]:-} ]]; then
      # shellcheck disable=SC2086 # a list of times
      wall=$(median ${R_TIMES[$key]})
      printf '| %s | %s | %s | %s | %.2f | %s | %s | %s | %s | %s | %s |\n' "$n" "$signing" "$shown_action" "$room" \
        "$wall" "$(us_per_file "$wall" "$n")" "$(calc "${R_RSS[$key]} / 1024" 1)" "$manifest" "$metadata" \
        "$(bound_mib "$l" "$n" "$signing")" "${VERDICT[$key]}"
    else
      note=${VERDICT[$key]}
      [[ $note == FAIL* ]] || note+=": ${R_NOTE[$key]}"
      printf '| %s | %s | %s | %s | - | - | - | %s | %s | - | %s |\n' "$n" "$signing" "$shown_action" "$room" \
        "$manifest" "$metadata" "$note"
    fi
  done
  echo
done
echo '| limit | measured | target | verdict |'
echo '|---|---|---|---|'
rss_pass=0 rss_rows=0 pack_pass=0 pack_rows=0
for row in "${rows[@]}"; do
  IFS=: read -r l n signing action room <<<"$row"
  key="$l $n $signing $action $room"
  [[ -n ${R_TIMES[$key]:-} ]] || continue
  if [[ $action == pack ]]; then
    pack_rows=$((pack_rows + 1))
    [[ ${VERDICT[$key]} == *RSS* ]] || pack_pass=$((pack_pass + 1))
    continue
  fi
  rss_rows=$((rss_rows + 1))
  [[ ${VERDICT[$key]} == *RSS* ]] || rss_pass=$((rss_pass + 1))
done
echo "| installer's peak RSS <= 16 MiB + 1.5 x (manifest +) metadata bytes | $rss_pass of $rss_rows rows that ran | every install and --check row | $([[ $rss_pass == "$rss_rows" ]] && echo pass || echo FAIL) |"
echo "| packer's peak RSS against the same line | $pack_pass of $pack_rows rows that ran | (not a target) | - |"
printf '%s\n' "${pass_lines[@]}"
echo
