#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many small files: patch_apply decrypting a package tree of small files, against `cp -a` of the same
# encrypted tree and against a shell loop running `openssl enc -d` once per file, interleaved, every
# input written back and read into the page cache before its timed run. Prints markdown tables: median,
# minimum and maximum time, time per file, peak resident memory, and the ratios to the targets.
#
#   BENCH_FILES          number of files (default 10000)
#   BENCH_DIRS           directories they are spread over, below patch_data (default 100)
#   BENCH_FILE_BYTES     plaintext bytes per file (default 4096)
#   BENCH_OPENSSL_FILES  files the openssl loop decrypts per run (default 1000, 0 = all); with fewer
#                        than all, its time is scaled up per file to the whole tree and marked so
#   BENCH_RUNS           timed runs of each command (default 5)
#   BENCH_VERIFY         1 (default): one untimed run first whose patch entry checks the plaintexts
# and PATCH_APPLY, PATCH_KEY_HEX, PATCH_IV_HEX, BENCH_TMPDIR as described in bench/lib.sh.
#
# Every file of a directory holds the same ciphertext (one openssl run per directory, written to all of
# its files by tee): each file is still its own inode, and the cipher's cost does not depend on the
# bytes. The package also holds a patch entry that does nothing, so patch_apply's time is the whole
# installer, including removing the package; cp -a only copies (with BENCH_CP_OPTS, see bench/lib.sh).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

files=${BENCH_FILES:-10000}
dirs=${BENCH_DIRS:-100}
file_bytes=${BENCH_FILE_BYTES:-4096}
openssl_files=${BENCH_OPENSSL_FILES:-1000}
verify=${BENCH_VERIFY:-1}
for setting in BENCH_FILES:$files BENCH_DIRS:$dirs BENCH_FILE_BYTES:$file_bytes \
  BENCH_OPENSSL_FILES:$openssl_files BENCH_RUNS:$BENCH_RUNS; do
  require_whole_number "${setting%%:*}" "${setting#*:}"
done
((files > 0 && dirs > 0 && BENCH_RUNS > 0)) || die "BENCH_FILES, BENCH_DIRS and BENCH_RUNS must be at least 1"
((dirs <= files)) || dirs=$files
((openssl_files > 0 && openssl_files < files)) || openssl_files=$files
require_tools openssl cp tee sha256sum findmnt
ensure_patch_apply
load_key
make_work_dir
choose_cp_options

# Master tree, the package's copy, cp's copy, the plaintexts: four trees of about this many blocks.
tree_bytes=$((files * ((file_bytes / 4096 + 1) * 4096 + 256)))
require_free_space $((4 * tree_bytes + 64 * MIB))

W=$BENCH_WORK
log "many_files: making $files files of $file_bytes bytes in $dirs directories in $W"
mkdir -p "$W/master" "$W/plain"
make_file_tree "$W/master" "$files" "$dirs" "$file_bytes" 100
(cd "$W/master" && find . -type f | sort) >"$W/all_files"
head -n "$openssl_files" "$W/all_files" >"$W/openssl_files"
make_entry "$W/entry.enc"

prepare_package() { # ENTRY
  rm -rf "$W/pkg"
  mkdir "$W/pkg"
  cp -a "$W/master" "$W/pkg/patch_data"
  cp -p "$1" "$W/pkg/patch_data/patch"
}

# What every file should hold after decryption, in the order of the sorted file list.
tree_digest_command() { # TREE
  printf "cd '%s' && find . -type f ! -path ./patch | sort | xargs cat | sha256sum" "$1"
}

if [[ $verify == 1 ]]; then
  log "many_files: checking patch_apply's plaintexts against openssl's"
  for ((d = 0; d < dirs; d++)); do
    printf -v dir 'd%04d' "$d"
    mkdir "$W/plain/$dir"
    openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" \
      -in "$W/master/$dir/f00000" -out "$W/plain/$dir/plain"
  done
  expected=$(sed 's|^\./\([^/]*\)/.*|\1/plain|' "$W/all_files" | (cd "$W/plain" && xargs cat) | sha256sum)
  make_entry "$W/check_entry.enc" "$(tree_digest_command "$W/pkg/patch_data") > '$W/check'"
  prepare_package "$W/check_entry.enc"
  timed_patch_apply "$W/pkg"
  [[ $(cat "$W/check") == "$expected" ]] || die "patch_apply's plaintexts differ from openssl's"
fi

# The openssl loop writes into a tree of empty directories made before its timed run.
# shellcheck disable=SC2016 # expanded by the loop's own shell
openssl_loop='while read -r f; do
  openssl enc -d -aes-256-cbc -K "$PATCH_KEY_HEX" -iv "$PATCH_IV_HEX" -in "$1/$f" -out "$2/$f" || exit 1
done <"$3"'

pa_t=() pa_m=() cp_t=() cp_m=() rm_t=() rm_m=() os_t=() os_m=()
for ((run = 1; run <= BENCH_RUNS; run++)); do
  log "many_files: run $run of $BENCH_RUNS"
  prepare_package "$W/entry.enc"
  settle_cache "$W/pkg"
  timed_patch_apply "$W/pkg"
  pa_t+=("$TIME_S") pa_m+=("$RSS_KIB")

  rm -rf "$W/copy"
  settle_cache "$W/master"
  timed cp -a "${CP_OPTS[@]}" "$W/master" "$W/copy"
  cp_t+=("$TIME_S") cp_m+=("$RSS_KIB")
  sync
  timed rm -rf "$W/copy"
  rm_t+=("$TIME_S") rm_m+=("$RSS_KIB")

  rm -rf "$W/out"
  mkdir "$W/out"
  (cd "$W/master" && find . -mindepth 1 -type d -print0) | (cd "$W/out" && xargs -0 -r mkdir -p)
  settle_cache "$W/master"
  timed bash -c "$openssl_loop" openssl_loop "$W/master" "$W/out" "$W/openssl_files"
  os_t+=("$(calc "$TIME_S * $files / $openssl_files" 6)") os_m+=("$RSS_KIB")
  rm -rf "$W/out"
done

row() { # LABEL TIMES_ARRAY RSS_ARRAY
  local -n times=$2 rss=$3
  local med
  med=$(median "${times[@]}")
  printf '| %s | %.3f | %.3f | %.3f | %s | %s |\n' "$1" "$med" "$(minimum "${times[@]}")" \
    "$(maximum "${times[@]}")" "$(calc "$med * 1000000 / $files" 1)" "$(calc "$(maximum "${rss[@]}") / 1024" 1)"
}

pa=$(median "${pa_t[@]}")
cpm=$(median "${cp_t[@]}")
os=$(median "${os_t[@]}")
pa_cp=$(ratio "$pa" "$cpm")
os_pa=$(ratio "$os" "$pa")
pa_cp_rm=$(ratio "$pa" "$(calc "$cpm + $(median "${rm_t[@]}")" 6)")
if ((openssl_files < files)); then
  os_label="openssl enc -d loop (EXTRAPOLATED: $openssl_files of $files files run, time scaled per file)"
else
  os_label="openssl enc -d loop (all $files files)"
fi

echo "### Many small files: $files files of $file_bytes bytes in $dirs directories"
echo
describe_setup
echo
echo '| command | median s | min s | max s | µs per file (median) | peak RSS MiB (max of runs) |'
echo '|---|---:|---:|---:|---:|---:|'
row 'patch_apply (decrypt + entry + package removal)' pa_t pa_m
row "cp -a${CP_OPTS[*]:+ ${CP_OPTS[*]}} of the tree" cp_t cp_m
row "$os_label" os_t os_m
row 'rm -rf of the copy (info: patch_apply removes its package too)' rm_t rm_m
echo
echo '| ratio of medians | value | target | verdict |'
echo '|---|---:|---|---|'
echo "| patch_apply / cp -a | $pa_cp | <= 2 | $(verdict "$pa_cp" '<= 2') |"
echo "| openssl loop / patch_apply (speed-up) | $os_pa | >= 20 | $(verdict "$os_pa" '>= 20') |"
echo "| patch_apply / (cp -a + rm -rf), info | $pa_cp_rm | | |"
pa_peak=$(calc "$(maximum "${pa_m[@]}") / 1024" 1)
echo "| patch_apply peak RSS MiB | $pa_peak | <= 16 | $(verdict "$pa_peak" '<= 16') |"
echo
