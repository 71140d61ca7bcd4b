#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole job on the file systems devices use: a tmpfs, an ext4 made with plain mkfs.ext4 and mounted
# with default options (loop-mounted), the same ext4 remounted noauto_da_alloc (ext4's replace-via-
# rename flush off), and an f2fs when mkfs.f2fs is there. Per file system, interleaved runs of:
#
#   one large file (BENCH_JOB_MIB, default 256):
#     patch_apply; patch_apply of the same package signed (its metadata, modes, sizes and hashes checked:
#     the cost of a signed package but for one Ed25519 verification, on a build without a key); cp of
#     the ciphertext; the scripted alternative
#   many small files (BENCH_FILES x BENCH_FILE_BYTES in BENCH_DIRS, default 10000 x 4096 in 100):
#     the same four, with `cp -a` + `rm -rf` of the tree for cp
#
# The scripted alternative is what a user would write instead of patch_apply: `openssl enc -d` of each
# file to a temporary file, `mv` over it, the entry, `rm -rf` of the package. Over many files it runs on
# BENCH_JOB_OPENSSL_FILES of them (default 500) and its time is scaled up per file to the whole tree
# (marked so). patch_apply runs with its default workers (PATCH_APPLY_JOBS, else the online CPUs).
# Prints markdown tables with medians and the ratios to the targets. Needs root (mount, losetup).
#
#   BENCH_JOB_MIB, BENCH_FILES, BENCH_DIRS, BENCH_FILE_BYTES, BENCH_JOB_OPENSSL_FILES, BENCH_RUNS (5)
#   BENCH_JOB_FS    the file systems to try (default "tmpfs ext4 f2fs")
#   BENCH_JOB_KINDS the runs (default "big many")
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh (the images
# of the loop-mounted file systems go to BENCH_TMPDIR).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

job_mib=${BENCH_JOB_MIB:-256}
files=${BENCH_FILES:-10000}
dirs=${BENCH_DIRS:-100}
file_bytes=${BENCH_FILE_BYTES:-4096}
openssl_files=${BENCH_JOB_OPENSSL_FILES:-500}
file_systems=${BENCH_JOB_FS:-tmpfs ext4 f2fs}
kinds=${BENCH_JOB_KINDS:-big many}
for setting in BENCH_JOB_MIB:$job_mib BENCH_FILES:$files BENCH_DIRS:$dirs BENCH_FILE_BYTES:$file_bytes \
  BENCH_JOB_OPENSSL_FILES:$openssl_files BENCH_RUNS:$BENCH_RUNS; do
  require_whole_number "${setting%%:*}" "${setting#*:}"
done
((openssl_files > 0 && openssl_files < files)) || openssl_files=$files
require_tools openssl cp sha256sum findmnt mount umount
[[ $(id -u) -eq 0 ]] || die "whole_job.sh mounts file systems: run it as root"
ensure_patch_apply
load_key
make_work_dir
W=$BENCH_WORK
require_free_space $((3 * job_mib * MIB + 2048 * MIB))

log "whole_job: making the fixtures in $W"
make_ciphertext $((job_mib * MIB)) "$W/big.enc" 7
make_entry "$W/entry.enc"
mkdir -p "$W/many"
make_file_tree "$W/many" "$files" "$dirs" "$file_bytes" 300
# The signed files (metadata, manifest, manifest.sig), as a maker's build server writes them with find,
# sha256sum and openssl, over the package as prepare() lays it out.
key_id=$("$PATCH_APPLY" --version | sed -n 's/^key id: //p')
openssl genpkey -algorithm ed25519 -out "$W/sign.pem" 2>/dev/null
for kind in big many; do
  t=$W/$kind.pkg
  mkdir -p "$t/patch_data"
  if [[ $kind == big ]]; then cp "$W/big.enc" "$t/patch_data/big"; else cp -a "$W/many/." "$t/patch_data/"; fi
  cp -p "$W/entry.enc" "$t/patch_data/patch"
  {
    printf 'patch_apply-metadata 2\nkey %s\n' "$key_id"
    (cd "$t/patch_data" && find . \( -type d -printf 'dir %04m %P\n' \) -o \( -type f -printf 'file %04m %s %P\n' \)) |
      sed 's/^\(dir [0-7]*\) $/\1 ./'
  } >"$t/metadata"
  (cd "$t" && { printf 'metadata\0'; find patch_data -type f -print0; } | LC_ALL=C sort -z | xargs -0r sha256sum --) \
    >"$t/manifest"
  openssl pkeyutl -sign -rawin -inkey "$W/sign.pem" -in "$t/manifest" -out "$t/manifest.sig"
  mkdir "$W/$kind.signed"
  mv "$t/metadata" "$t/manifest" "$t/manifest.sig" "$W/$kind.signed/"
  rm -rf "$t"
done

# The scripted alternative, as a user would write it.
cat >"$W/scripted.sh" <<'EOF'
#!/bin/sh
# scripted.sh <package> <file list or "all">: decrypt each file with openssl, the entry, remove the package.
pkg=$1
if [ "$2" = all ]; then list=$(cd "$pkg/patch_data" && find . -type f); else list=$(cat "$2"); fi
cd "$pkg/patch_data" || exit 1
echo "$list" | while IFS= read -r f; do
  openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$f" -out "$f.tmp" && mv "$f.tmp" "$f" || exit 1
done
sh ./patch
cd / && rm -rf "$pkg"
EOF
chmod 755 "$W/scripted.sh"
(cd "$W/many" && find . -type f | awk -v n="$openssl_files" 'NR <= n') >"$W/openssl_list"

# mount_fs NAME DIR: a fresh file system of that kind at DIR; 1 when it cannot be had here.
mount_fs() {
  mkdir -p "$2"
  case $1 in
    tmpfs) mount -t tmpfs -o size=$((3 * job_mib + 1024))m tmpfs "$2" 2>/dev/null || return 1 ;;
    ext4)
      truncate -s $((3 * job_mib + 1024))M "$W/ext4.img"
      mkfs.ext4 -q -F "$W/ext4.img" >/dev/null 2>&1 && mount -o loop "$W/ext4.img" "$2" 2>/dev/null || return 1
      ;;
    f2fs)
      command -v mkfs.f2fs >/dev/null && grep -qw f2fs /proc/filesystems || return 1
      truncate -s $((3 * job_mib + 1024))M "$W/f2fs.img"
      mkfs.f2fs -q -f "$W/f2fs.img" >/dev/null 2>&1 && mount -o loop "$W/f2fs.img" "$2" 2>/dev/null || return 1
      ;;
  esac
  track_mount "$2"
}

# The package of a kind (big or many) at $M/pkg, signed or not. Written back and read
# into the page cache, and a moment left for the file systems' own work (freeing, discarding) to end.
prepare() { # KIND [signed]
  rm -rf "$M/pkg"
  mkdir -p "$M/pkg/patch_data"
  if [[ $1 == big ]]; then cp "$W/big.enc" "$M/pkg/patch_data/big"; else cp -a "$W/many/." "$M/pkg/patch_data/"; fi
  cp -p "$W/entry.enc" "$M/pkg/patch_data/patch"
  [[ ${2:-} != signed ]] || cp "$W/$1.signed/"* "$M/pkg/"
  settle_cache "$M/pkg"
  sleep 0.5
}

# One timed run of one command of a kind.
run_one() { # KIND COMMAND
  local kind=$1
  case $2 in
    pa)
      prepare "$kind"
      timed_patch_apply "$M/pkg"
      ;;
    signed)
      prepare "$kind" signed
      timed_patch_apply "$M/pkg"
      ;;
    noauto)
      [[ $fs == ext4 ]] || return 0
      mount -o remount,noauto_da_alloc "$M"
      prepare "$kind"
      timed_patch_apply "$M/pkg"
      mount -o remount,auto_da_alloc "$M"
      ;;
    cp)
      rm -rf "$M/copy"
      if [[ $kind == big ]]; then
        settle_cache "$W/big.enc"
        sleep 0.5
        timed cp "$W/big.enc" "$M/copy"
        rm -f "$M/copy"
      else
        settle_cache "$W/many"
        sleep 0.5
        timed sh -c 'cp -a "$1" "$2" && rm -rf "$2"' _ "$W/many" "$M/copy"
      fi
      ;;
    script)
      prepare "$kind"
      if [[ $kind == big ]]; then
        timed "$W/scripted.sh" "$M/pkg" all
      else
        timed "$W/scripted.sh" "$M/pkg" "$W/openssl_list"
        # Scaled up per file to the whole tree.
        TIME_S=$(calc "$TIME_S * $files / $openssl_files" 6)
        rm -rf "$M/pkg"
      fi
      ;;
  esac
  record "$kind.$2"
}

declare -A T RSS
record() { T[$1]+=" $TIME_S" RSS[$1]+=" $RSS_KIB"; }
med() { if [[ -n ${T[$1]:-} ]]; then median ${T[$1]}; else echo -; fi; }
# The median with the spread of the runs, for the tables.
spread() {
  if [[ -z ${T[$1]:-} ]]; then echo -; return; fi
  printf '%.3f (%.3f-%.3f)' "$(median ${T[$1]})" "$(minimum ${T[$1]})" "$(maximum ${T[$1]})"
}
peak() { if [[ -n ${RSS[$1]:-} ]]; then calc "$(maximum ${RSS[$1]}) / 1024" 1; else echo -; fi; }

report_fs() { # NAME DESCRIPTION
  local name=$1
  echo "### $2"
  echo
  describe_setup
  echo
  echo '| command | large: median s (min-max) | large: peak RSS MiB | many: median s (min-max) | many: peak RSS MiB |'
  echo '|---|---:|---:|---:|---:|'
  echo "| patch_apply | $(spread big.pa) | $(peak big.pa) | $(spread many.pa) | $(peak many.pa) |"
  echo "| patch_apply, signed package | $(spread big.signed) | $(peak big.signed) | $(spread many.signed) | $(peak many.signed) |"
  [[ -z ${T[big.noauto]:-} ]] || echo "| patch_apply, same ext4 remounted noauto_da_alloc | $(spread big.noauto) | $(peak big.noauto) | $(spread many.noauto) | $(peak many.noauto) |"
  echo "| cp (large) / cp -a + rm -rf (many) | $(spread big.cp) | | $(spread many.cp) | |"
  echo "| scripted openssl + mv + rm -rf | $(spread big.script) | | $(spread many.script), x$(calc "$files / $openssl_files" 1) from $openssl_files files | |"
  echo
  local big_script_ratio many_script_ratio big_signed many_signed
  big_script_ratio=$(ratio "$(med big.script)" "$(med big.pa)")
  many_script_ratio=$(ratio "$(med many.script)" "$(med many.pa)")
  big_signed=$(ratio "$(med big.signed)" "$(med big.pa)")
  many_signed=$(ratio "$(med many.signed)" "$(med many.pa)")
  echo '| ratio of medians | value | target | verdict |'
  echo '|---|---:|---|---|'
  if [[ -n ${T[big.noauto]:-} ]]; then
    local flush many_cp
    flush=$(ratio "$(med big.pa)" "$(med big.noauto)")
    many_cp=$(ratio "$(med many.pa)" "$(med many.cp)")
    echo "| large: patch_apply / patch_apply on noauto_da_alloc | $flush | <= 1.3 | $(verdict "$flush" '<= 1.3') |"
    echo "| many: patch_apply / (cp -a + rm -rf) | $many_cp | <= 1.3 | $(verdict "$many_cp" '<= 1.3') |"
  fi
  echo "| large: scripted / patch_apply | $big_script_ratio | >= 2 | $(verdict "$big_script_ratio" '>= 2') |"
  echo "| many: scripted / patch_apply | $many_script_ratio | >= 100 | $(verdict "$many_script_ratio" '>= 100') |"
  echo "| large: signed / unsigned | $big_signed | <= 1.3 | $(verdict "$big_signed" '<= 1.3') |"
  echo "| many: signed / unsigned | $many_signed | <= 1.3 | $(verdict "$many_signed" '<= 1.3') |"
  local rss
  rss=$(calc "$(maximum ${RSS[big.pa]:-} ${RSS[many.pa]:-} ${RSS[big.signed]:-} ${RSS[many.signed]:-}) / 1024" 1)
  echo "| patch_apply peak RSS MiB | $rss | <= 16 | $(verdict "$rss" '<= 16') |"
  echo
}

echo "## The whole job on device file systems"
echo
echo "- patch_apply workers: ${PATCH_APPLY_JOBS:-the online CPUs ($(nproc))}; large file ${job_mib} MiB; many files: $files x $file_bytes bytes in $dirs directories"
echo
for fs in $file_systems; do
  M=$W/mnt-$fs
  if ! mount_fs "$fs" "$M"; then
    echo "### $fs: not run (cannot make or mount one here${fs/f2fs/: it needs mkfs.f2fs, from the f2fs-tools package, and a kernel with f2fs})"
    echo
    continue
  fi
  BENCH_WORK=$M  # for describe_setup
  T=() RSS=()
  commands=(pa signed noauto cp script)
  for ((run = 1; run <= BENCH_RUNS; run++)); do
    log "whole_job: $fs, run $run of $BENCH_RUNS"
    for kind in $kinds; do
      # Interleaved, and each run starts with another command, so that no command always follows the
      # same one.
      for ((c = 0; c < ${#commands[@]}; c++)); do
        run_one "$kind" "${commands[(c + run - 1) % ${#commands[@]}]}"
      done
    done
  done
  case $fs in
    tmpfs) report_fs tmpfs "tmpfs" ;;
    ext4) report_fs ext4 "ext4, plain mkfs.ext4, default mount options (loop device)" ;;
    f2fs) report_fs f2fs "f2fs (loop device)" ;;
  esac
  BENCH_WORK=$W
  umount "$M"
  untrack_mount "$M"
done
