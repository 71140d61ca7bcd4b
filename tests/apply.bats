#!/usr/bin/env bats
# SPDX-License-Identifier: MIT
# The patch entry (<pkg>/patch_data/patch, run through /bin/sh) and the removal of the package.

load helpers

setup() {
  common_setup
}

teardown() {
  # A background process an entry left running.
  if [ -f "$WORK/sleeper.pid" ]; then
    kill "$(cat "$WORK/sleeper.pid")" 2>/dev/null || true
  fi
  common_teardown
}

run_tool_bounded() {
  timeout 20 $PATCH_RUNNER "$PATCH_APPLY" "$@"
}

@test "a package path with shell syntax in it runs exactly its own entry" {
  local -a names=(
    $'sp ace \'q\' "dq" $(touch canary_subst) `touch canary_tick`; touch canary_semi & touch canary_bg | touch canary_pipe\nsecond line'
    "it'\\''s; touch canary_escape; '"
    '$HOME*?[a]{b,c}~ >canary_redirect'
  )
  local name
  for name in "${names[@]}"; do
    mkdir -p "$name/patch_data/sub"
    put_encrypted "$name/patch_data/sub/data" 'some data'
    put_entry "$name" $'#!/bin/sh\nprintf "%s\\n" "$0" >entry.log\n'

    run --separate-stderr run_tool "$name"

    [ "$status" -eq 0 ]
    expect_eq stdout "" "$output"
    expect_eq stderr "" "$stderr"
    expect_eq "path the entry ran as" "$name/patch_data/patch" "$(cat entry.log)"
    [ ! -e "$name" ]
    rm entry.log
  done
  # Nothing else ran: no canary, and nothing else left in the working directory.
  expect_eq "working directory" "" "$(ls -A)"
}

@test "an entry without an interpreter line runs under the shell, in the caller's directory and environment" {
  mkdir -p pkg/patch_data
  put_entry pkg 'word=shell; printf "%s %s %s\n" "$word" "$(pwd)" "$PATCH_TEST_VALUE" >entry.log'

  PATCH_TEST_VALUE="from the caller" run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_eq "entry output" "shell $WORK from the caller" "$(cat entry.log)"
  [ ! -e pkg ]
}

@test "an entry that is a link to a file decrypted in this run is run" {
  mkdir -p pkg/patch_data/bin
  put_encrypted pkg/patch_data/bin/install.sh $'#!/bin/sh\necho installed >entry.log\n' 0755
  ln -s bin/install.sh pkg/patch_data/patch

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_eq "entry output" installed "$(cat entry.log)"
  [ ! -e pkg ]
}

@test "a background process of the entry is not waited for" {
  mkdir -p pkg/patch_data
  put_entry pkg $'#!/bin/sh\nsleep 30 </dev/null >/dev/null 2>&1 3>&- &\necho $! >sleeper.pid\necho started\n'

  # Waiting for the sleeper would take 30 s and run into the timeout.
  run --separate-stderr run_tool_bounded pkg

  [ "$status" -eq 0 ]
  expect_eq stdout started "$output"
  expect_eq stderr "" "$stderr"
  [ ! -e pkg ]
  # Still running after the tool returned.
  kill -0 "$(cat sleeper.pid)"
}

@test "the package is removed also when the entry removed part of it" {
  mkdir -p pkg/patch_data/sub/deeper pkg/other
  put_encrypted pkg/patch_data/sub/deeper/a 'a'
  put_encrypted pkg/patch_data/b 'b'
  put_encrypted pkg/patch_data/c 'c'
  printf 'not encrypted\n' >pkg/other/d
  put_entry pkg $'#!/bin/sh\ncd "$(dirname "$0")" && rm -r sub b ../other && rm patch && echo cleaned\n'

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout cleaned "$output"
  expect_eq stderr "" "$stderr"
  [ ! -e pkg ]
}

@test "a package path that is a link: the link is removed, the directory it leads to stays" {
  mkdir -p store/real/patch_data
  put_encrypted store/real/patch_data/file 'now in plaintext'
  put_entry store/real $'#!/bin/sh\necho ran >entry.log\n'
  ln -s store/real pkg

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  expect_eq "entry output" ran "$(cat entry.log)"
  [ ! -L pkg ]
  expect_eq "surviving file" "now in plaintext" "$(cat store/real/patch_data/file)"
}

@test "links inside the package that lead outside are removed as links, their targets stay" {
  mkdir -p outside/dir/sub pkg/patch_data pkg/notes
  put_encrypted outside/dir/sub/file.bin 'outside'
  printf 'plain outside\n' >outside/file.txt
  put_entry pkg $'#!/bin/sh\nexit 0\n'
  ln -s "$WORK/outside/dir" pkg/patch_data/dir_link
  ln -s ../outside pkg/top_link
  ln -s ../../outside/file.txt pkg/notes/file_link
  local before
  before=$(tree_checksum outside)

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "Skipping pkg/patch_data/dir_link: link leads outside the package" "$output"
  expect_eq stderr "" "$stderr"
  [ ! -e pkg ]
  expect_eq "outside tree" "$before" "$(tree_checksum outside)"
}

@test "SIGINT to the process group ends the entry only: the package is still removed" {
  mkdir -p pkg/patch_data
  put_entry pkg $'#!/bin/sh\ngrep SigIgn /proc/$$/status >entry.sigign\necho $$ >entry.pid.tmp && mv entry.pid.tmp entry.pid\nsleep 20\necho finished >entry.finished\n'

  # A session of its own, so that the signal reaches the tool, the shell and the entry, not bats; and
  # SIGINT back to its default action, which a background job of a non-interactive shell ignores.
  env --default-signal=INT,QUIT setsid -w $PATCH_RUNNER "$PATCH_APPLY" pkg >run.out 2>run.err 3>&- &
  local tool=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ ! -s entry.pid ] || break
    sleep 0.1
  done
  [ -s entry.pid ]
  # Field 5 of /proc/<pid>/stat is the process group (the command name "(sh)" has no blanks).
  local pgid our_pgid ignored
  read -r _ _ _ _ pgid _ <"/proc/$(cat entry.pid)/stat"
  read -r _ _ _ _ our_pgid _ <"/proc/$$/stat"
  [ -n "$pgid" ]
  [ "$pgid" != "$our_pgid" ]
  # The entry starts with SIGINT at its default action, not with the tool's "ignore".
  read -r _ ignored <entry.sigign
  [ $((16#$ignored & 2)) -eq 0 ]

  kill -INT -- "-$pgid"
  local status=0
  wait "$tool" || status=$?

  [ "$status" -eq 0 ]
  # Ended by the signal, not by its sleep running out.
  [ ! -e entry.finished ]
  [ ! -e pkg ]
  expect_eq stderr "" "$(cat run.err)"
}

# Builds package pkg whose entry is not decrypted in this run, as <case> says; an entry that ran would
# create canary_<case> in the working directory.
make_undecrypted_entry() {
  mkdir -p pkg/patch_data
  put_encrypted pkg/patch_data/data 'decrypts fine'
  local script
  case $1 in
    short)
      # Plain text, not a whole number of cipher blocks.
      script=$'#!/bin/sh\ntouch canary_short\n'
      [ $((${#script} % 16)) -ne 0 ]
      printf '%s' "$script" >pkg/patch_data/patch
      ;;
    padding)
      # Plain text of whole blocks (48 bytes) whose last block does not decrypt to valid padding.
      script=$'#!/bin/sh\ntouch canary_padding ################\n'
      [ "${#script}" -eq 48 ]
      printf '%s' "$script" >pkg/patch_data/patch
      run decrypt_check pkg/patch_data/patch
      [ "$status" -ne 0 ]
      ;;
    fifo)
      mkfifo pkg/patch_data/patch
      ;;
    directory)
      mkdir pkg/patch_data/patch
      put_encrypted pkg/patch_data/patch/inside 'decrypts fine'
      ;;
    outside_link)
      printf '#!/bin/sh\ntouch canary_outside_link\n' >outside_script
      chmod 0755 outside_script
      ln -s ../../outside_script pkg/patch_data/patch
      ;;
  esac
  [ "$1" = fifo ] || [ "$1" = directory ] || [ "$1" = outside_link ] || chmod 0755 pkg/patch_data/patch
}

@test "an entry that was not decrypted in this run is not run" {
  local case expected_stdout
  for case in short padding fifo directory outside_link; do
    make_undecrypted_entry "$case"

    run --separate-stderr run_tool_bounded pkg

    [ "$status" -eq 1 ]
    # An entry that failed its decryption is one failed file; one that was skipped is not run either.
    local expected_stderr="Patch entry pkg/patch_data/patch was not decrypted; not running it"
    case $case in
      fifo) expected_stdout="Skipping pkg/patch_data/patch: not a regular file" ;;
      outside_link) expected_stdout="Skipping pkg/patch_data/patch: link leads outside the package" ;;
      directory) expected_stdout="" ;;
      *)
        expected_stdout="Decrypt fail pkg/patch_data/patch"
        expected_stderr="1 file of the package could not be decrypted; not running the patch entry"
        ;;
    esac
    expect_eq "stdout ($case)" "$expected_stdout" "$output"
    expect_eq "last stderr line ($case)" "$expected_stderr" "${stderr_lines[${#stderr_lines[@]} - 1]}"
    [ ! -e "canary_$case" ]
    [ ! -e pkg ]
  done
  # The link's target outside the package is left alone.
  [ -f outside_script ]
}

@test "the tool's messages come before the entry's output in a redirected log" {
  local target
  for target in file pipe; do
    mkdir -p pkg/patch_data
    mkfifo pkg/patch_data/fifo
    put_entry pkg $'#!/bin/sh\necho "entry output"\n'

    local status=0
    if [ "$target" = file ]; then
      run_tool_bounded pkg >run.log 2>run.err || status=$?
    else
      { run_tool_bounded pkg 2>run.err || status=$?; } | cat >run.log
    fi

    [ "$status" -eq 0 ]
    expect_eq "log ($target)" "Skipping pkg/patch_data/fifo: not a regular file
entry output" "$(cat run.log)"
    expect_eq "stderr ($target)" "" "$(cat run.err)"
    [ ! -e pkg ]
  done
}

@test "a missing entry: the shell reports it, exit status 0, the package is removed" {
  mkdir -p pkg/patch_data
  put_encrypted pkg/patch_data/file 'no entry here'

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  [ "${#stderr_lines[@]}" -eq 1 ]
  expect_match stderr "pkg/patch_data/patch: .*not found" "$stderr"
  [ ! -e pkg ]
}

@test "a patch tree that could not be opened runs nothing, not even an entry its path leads to" {
  local case
  # case: what patch_data is; the outside script and the package's own top-level script leave canaries
  for case in link_outside link_to_package plain_file; do
    rm -rf pkg outside canary
    mkdir -p pkg outside
    printf '#!/bin/sh\ntouch "%s/canary"\n' "$WORK" >outside/patch
    chmod 0755 outside/patch
    cp -p outside/patch pkg/patch
    case $case in
      link_outside) ln -s ../outside pkg/patch_data ;;
      link_to_package) ln -s . pkg/patch_data ;;
      plain_file) printf 'not a tree\n' >pkg/patch_data ;;
    esac

    run --separate-stderr run_tool_bounded pkg

    [ "$status" -eq 1 ]
    if [ "$case" = plain_file ]; then
      expect_eq "stdout ($case)" "" "$output"
      expect_eq "stderr ($case)" "Can't open pkg/patch_data
Patch entry pkg/patch_data/patch was not decrypted; not running it" "$stderr"
    else
      expect_eq "stdout ($case)" "Skipping pkg/patch_data: link leads outside the package" "$output"
      expect_eq "stderr ($case)" "Patch entry pkg/patch_data/patch was not decrypted; not running it" "$stderr"
    fi
    [ ! -e canary ]
    [ ! -e pkg ]
    [ -x outside/patch ]
  done
}

@test "as root, a missing entry is handed to the shell only where no other user could put one there" {
  [ "$(id -u)" -eq 0 ] || skip "the check applies to runs as root"
  local case owner dir_mode
  while read -r case owner dir_mode; do
    rm -rf "$case"
    mkdir "$case"
    mkdir -p "$case/pkg/patch_data"
    put_encrypted "$case/pkg/patch_data/file" 'no entry here'
    chmod "$dir_mode" "$case/pkg/patch_data"
    chown -R "$owner" "$case/pkg"

    run --separate-stderr run_tool "$case/pkg"

    if [ "$case" = root_owned ]; then
      [ "$status" -eq 0 ]
      expect_match "stderr ($case)" "$case/pkg/patch_data/patch: .*not found" "$stderr"
      [ ! -e "$case/pkg" ]
    else
      # Another user could put an entry there: the package is nobody's but root's to install.
      [ "$status" -eq 1 ]
      expect_match "stderr ($case)" "^Package $case/pkg could be changed by another user \($case/pkg(/patch_data)?\); nothing was decrypted$" "$stderr"
      [ -e "$case/pkg/patch_data/file" ]
    fi
  done <<EOF_CASES
root_owned 0:0 0755
owned_by_another_user $NOBODY_ID:$NOBODY_ID 0755
tree_sticky_and_shared 0:0 1777
EOF_CASES
}

@test "a part that cannot be removed (immutable) is reported once, exit status still 0" {
  mkdir -p pkg/patch_data pkg/keep
  put_entry pkg $'#!/bin/sh\nexit 0\n'
  printf 'kept\n' >pkg/keep/file
  command -v chattr >/dev/null || skip "chattr is not installed (e2fsprogs)"
  chattr +i pkg/keep 2>/dev/null || skip "chattr +i is not supported here (file system, or no CAP_LINUX_IMMUTABLE)"

  run --separate-stderr run_tool pkg
  chattr -i pkg/keep

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "Unable to remove pkg/keep/file (1:Operation not permitted)" "$stderr"
  [ -f pkg/keep/file ]
  [ ! -e pkg/patch_data ]
}

@test "a part that cannot be removed (no permission) is reported once, exit status still 0" {
  need_nobody
  mkdir -p pkg/patch_data pkg/keep
  put_entry pkg $'#!/bin/sh\nexit 0\n'
  printf 'kept\n' >pkg/keep/file
  # The working directory too: the package directory itself must be removable.
  chown -R "$NOBODY_ID:$NOBODY_ID" pkg .
  # Stays the caller's, read-only for the unprivileged user.
  chown -R 0:0 pkg/keep
  chmod 0755 pkg/keep

  run --separate-stderr run_tool_as_nobody pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "Unable to remove pkg/keep/file (13:Permission denied)" "$stderr"
  [ -f pkg/keep/file ]
  [ ! -e pkg/patch_data ]
}

@test "a package whose own name cannot be removed is still emptied, and that one failure reported" {
  need_nobody
  mkdir -p pkg/patch_data pkg/other/sub
  put_entry pkg $'#!/bin/sh\nexit 0\n'
  printf 'x' >pkg/other/sub/file
  chown -R "$NOBODY_ID:$NOBODY_ID" pkg
  # The working directory stays the caller's: the package's own name cannot go.
  chown 0:0 .
  chmod 0755 .

  run --separate-stderr run_tool_as_nobody pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "Unable to remove pkg (13:Permission denied)" "$stderr"
  [ -d pkg ]
  expect_eq "what is left of the package" "" "$(ls -A pkg)"
}

@test "a reader that goes away does not end the run: the entry runs and the package goes" {
  mkdir -p pkg/patch_data
  mkfifo pkg/patch_data/fifo  # gives a message on standard output
  put_entry pkg "#!/bin/sh
grep '^SigIgn:' /proc/self/status >'$WORK/entry_ran'
"
  # Standard output and standard error are a pipe whose reader has already gone.
  run --separate-stderr bash -c 'exec 3>&1; { sleep 0.5; exec $1 "$2" pkg; } 2>&1 | true; echo "status ${PIPESTATUS[0]}" >&3' _ "$PATCH_RUNNER" "$PATCH_APPLY"

  expect_eq stdout "status 0" "$output"
  [ -e entry_ran ]
  [ ! -e pkg ]
  # The entry started with SIGPIPE (bit 13) at its default, as the caller had it.
  local ignored
  read -r _ ignored <entry_ran
  [ $(( 0x$ignored & 0x1000 )) -eq 0 ]
}

@test "the current directory, its parent and a trailing slash on a linked package are never emptied" {
  mkdir -p outer/patch_data outer/inner/patch_data outer/inner/inner real/patch_data
  printf 'keep\n' >outer/inner/keep
  printf 'keep\n' >real/keep
  ln -s real linked

  # Each of them is a package (it holds patch_data), so only the removal has something to refuse.
  for path in . .. ./ inner/..; do
    run --separate-stderr bash -c 'cd outer/inner && exec $1 "$2" "$3"' _ "$PATCH_RUNNER" "$PATCH_APPLY" "$path"
    [ "$status" -eq 0 ]
    expect_match "stderr for $path" "^Unable to remove $path \\(22:Invalid argument\\)$" "$stderr"
    [ -f outer/inner/keep ]
  done

  # A package path written with a trailing slash that is a link: the link goes, its target stays.
  run --separate-stderr run_tool linked/
  [ "$status" -eq 0 ]
  [ ! -L linked ]
  [ -f real/keep ]
  [ -d real/patch_data ]
}

@test "a deeply nested package is removed without a descriptor per level" {
  local path=pkg/patch_data i
  for ((i = 0; i < 300; i++)); do path+=/d; done
  mkdir -p "$path"
  put_entry pkg $'#!/bin/sh\nexit 0\n'

  run --separate-stderr bash -c 'ulimit -n 64; exec $1 "$2" pkg' _ "$PATCH_RUNNER" "$PATCH_APPLY"

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  [ ! -e pkg ]
}

@test "a tree deeper than 4096 bytes of path is decrypted and removed" {
  local level=level_0123456789 i
  mkdir -p pkg/patch_data
  # 300 levels of 17 bytes: a path of over 5,000 bytes, built one level at a time.
  (
    cd pkg/patch_data || exit 1
    for ((i = 0; i < 300; i++)); do mkdir "$level" && cd "$level" || exit 1; done
    printf 'deep plaintext\n' | encrypt >deep.bin
  )
  # The entry reads the deepest file after the decryption (find -execdir works at any depth).
  put_entry pkg "#!/bin/sh
find \"\$(dirname \"\$0\")\" -name deep.bin -execdir cat {} ';' >'$WORK/deep.out'"

  run --separate-stderr run_tool pkg

  [ "$status" -eq 0 ]
  expect_eq stdout "" "$output"
  expect_eq stderr "" "$stderr"
  expect_eq "the deepest file" "deep plaintext" "$(cat deep.out)"
  [ ! -e pkg ]
}

@test "a package path beginning with '-' runs its own entry, not an option" {
  mkdir -p ./-x/patch_data
  put_entry ./-x $'#!/bin/sh\nprintf "%s\\n" "$0" >entry.log\n'

  run --separate-stderr run_tool -- -x

  [ "$status" -eq 0 ]
  expect_eq stderr "" "$stderr"
  expect_eq "the entry as the shell ran it" "./-x/patch_data/patch" "$(cat entry.log)"
  [ ! -e ./-x ]
}

# stage_package <dir> <owner> <mode of dir>: a package whose entry leaves a canary, under <dir>.
stage_package() {
  mkdir -p "$1/pkg/patch_data"
  chmod "$3" "$1"
  put_entry "$1/pkg" "#!/bin/sh
touch '$WORK/canary'"
  chown -R "$2" "$1/pkg"
}

@test "as root, an entry that another user could change before the shell runs it is not run" {
  [ "$(id -u)" -eq 0 ] || skip "the check applies to runs as root"
  local case owner dir_mode expect_run
  # case, owner of the package, mode of the directory holding it, whether the entry runs
  while read -r case owner dir_mode expect_run; do
    rm -rf "$case" canary
    mkdir "$case"
    stage_package "$case" "$owner" "$dir_mode"

    run --separate-stderr run_tool "$case/pkg"

    if [ "$expect_run" = yes ]; then
      [ "$status" -eq 0 ]
      expect_eq "stderr ($case)" "" "$stderr"
      [ -e canary ]
      [ ! -e "$case/pkg" ]
    else
      # The package, or the way to it, is another user's to change: nothing is decrypted or run, and
      # the package is kept.
      [ "$status" -eq 1 ]
      expect_match "stderr ($case)" "^Package $case/pkg could be changed by another user \(.*$case(/pkg)?\); nothing was decrypted$" "$stderr"
      [ ! -e canary ]
      [ -e "$case/pkg/patch_data/patch" ]
    fi
  done <<EOF_CASES
root_owned 0:0 0755 yes
sticky_shared_dir 0:0 1777 yes
owned_by_another_user $NOBODY_ID:$NOBODY_ID 0755 no
group_owned_writable 0:$NOBODY_ID 0755 yes
shared_dir_not_sticky 0:0 0777 no
EOF_CASES
}

@test "a package its entry moved away or renamed is left where it went, untouched" {
  local how
  for how in "moved into an archive" "renamed in place"; do
    rm -rf pkg archive
    mkdir -p pkg/patch_data archive
    put_encrypted pkg/patch_data/data 'installed data'
    case $how in
      moved*) put_entry pkg "#!/bin/sh
mv '$WORK/pkg' '$WORK/archive/applied'" ;;
      renamed*) put_entry pkg "#!/bin/sh
mv '$WORK/pkg' '$WORK/pkg.done'" ;;
    esac

    run --separate-stderr run_tool --status-fd 3 pkg 3>status.txt

    [ "$status" -eq 0 ]
    expect_eq "stdout ($how)" "pkg was moved away by the patch entry; it is left where it went" "$output"
    expect_eq "stderr ($how)" "" "$stderr"
    expect_match "status ($how)" "^removed moved$" "$(cat status.txt)"
    local kept
    case $how in moved*) kept=archive/applied ;; *) kept=pkg.done ;; esac
    expect_eq "what it kept ($how)" "installed data" "$(cat "$kept/patch_data/data")"
    [ -x "$kept/patch_data/patch" ]
    [ ! -e pkg ]
    rm -rf pkg.done
  done
}

@test "as another user, a package below a directory that user may search but not read installs" {
  need_nobody
  local mode
  for mode in 0711 0701; do
    rm -rf parent
    mkdir parent
    mkdir -p parent/pkg/patch_data
    put_encrypted parent/pkg/patch_data/data 'data'
    put_entry parent/pkg "#!/bin/sh
cat \"\$(dirname \"\$0\")/data\" >'$WORK/installed'"
    chown -R "$NOBODY_ID:$NOBODY_ID" parent/pkg
    chown "$NOBODY_ID:$NOBODY_ID" .
    chown root:root parent
    chmod "$mode" parent

    run --separate-stderr run_tool_as_nobody parent/pkg

    [ "$status" -eq 0 ] || { echo "$mode: $stderr" >&2; return 1; }
    # The user may not remove a name from that directory: the package is emptied, its name stays.
    expect_eq "stderr ($mode)" "Unable to remove parent/pkg (13:Permission denied)" "$stderr"
    expect_eq "installed ($mode)" "data" "$(cat installed)"
    expect_eq "what is left ($mode)" "" "$(ls -A parent/pkg)"
    rm -f installed
  done
}

@test "--check does everything that can be known without changing anything, and exits as the install would" {
  local case expected_status expected_word expected_stdout
  while IFS='|' read -r case expected_status expected_word expected_stdout; do
    rm -rf pkg
    mkdir -p pkg/patch_data/sub
    put_encrypted pkg/patch_data/sub/file 'a file'
    head -c 3000000 /dev/urandom | encrypt >pkg/patch_data/large
    put_entry pkg '#!/bin/sh
touch "$CANARY"'
    case $case in
      bad) head -c 33 /dev/urandom >pkg/patch_data/sub/bad ;;
      no-entry) rm pkg/patch_data/patch ;;
    esac
    # Times, modes and owners of everything, the package directory's own too.
    local before
    before=$(find pkg -printf '%p %y %m %U:%G %T@ %C@ %s\n' | LC_ALL=C sort; tree_checksum pkg)

    CANARY=$WORK/canary run --separate-stderr run_tool --check --status-fd 3 pkg 3>status.txt

    expect_eq "exit status ($case)" "$expected_status" "$status"
    expect_eq "stdout ($case)" "$expected_stdout" "$(grep -v '^Decrypt fail' <<<"$output")"
    expect_eq "the package ($case)" "$before" "$(find pkg -printf '%p %y %m %U:%G %T@ %C@ %s\n' | LC_ALL=C sort; tree_checksum pkg)"
    [ ! -e canary ]
    expect_eq "last status line ($case)" "done $expected_status $expected_word" "$(tail -n 1 status.txt)"
    expect_eq "removed line ($case)" "removed kept" "$(grep '^removed ' status.txt)"
  done <<'EOF_CASES'
good|0|checked|pkg: every file decrypts; the patch entry would be run
bad|1|files|
no-entry|0|checked|pkg: every file decrypts; the patch entry would be run
EOF_CASES
}

@test "an unsigned package's metadata counts for its key id and version only: its size and entries stop nothing" {
  put_entry pkg 'echo ran >"$(dirname "$0")/../../ran"'
  put_encrypted pkg/patch_data/a.txt 'a'
  # As patch_pack opens it, then entries nobody vouches for: malformed ones, and more than 16 MiB of them.
  {
    printf 'patch_apply-metadata 2\nkey %s\nversion 2.0\n' "$(key_id_of "$PATCH_KEY_HEX" "$PATCH_IV_HEX")"
    printf 'file 0644 x not-a-size\n'
    yes 'file 0644 16 listed/nowhere' | head -c $((17 * 1024 * 1024))
  } >pkg/metadata
  run --separate-stderr run_tool --min-version 2.0 pkg
  [ "$status" -eq 0 ] || { echo "$output $stderr"; false; }
  expect_eq "standard output" "" "$output"
  [ "$(cat ran)" = ran ]
  [ ! -e pkg ]
}
