#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Faults injected into patch_apply runs: a write that fails part-way (file-size limit, a full small
file system) and SIGTERM or SIGKILL at random moments during a large tree's decryption.

After every fault each file of the package must be either its original ciphertext or its whole
plaintext; after anything but SIGKILL no temporary file may be left. A run stopped by a fault of the
system (the file-size limit, a read-only or full file system, a full state directory) exits with 5,
keeps the package all ciphertext and does not run the patch entry; a file system too full for a second
copy of every file still takes the install; and the same command run again after any of these finishes
the install.

Usage: faults.py [--kills N] [--seed S]
"""

import argparse
import hashlib
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_kit as kit  # noqa: E402

ENTRY = b"""#!/bin/sh
touch "$ENTRY_RAN"
"""


def sha(data):
    return hashlib.sha256(data).hexdigest()


def make_package(root, rng, sizes, with_entry):
    """A package of valid files of the given sizes; returns {relative path: (ciphertext, plaintext)}.
    Its entry touches the file $ENTRY_RAN."""
    data = os.path.join(root, "patch_data")
    os.makedirs(os.path.join(data, "sub"))
    files = {}
    for i, size in enumerate(sizes):
        rel = os.path.join("sub" if i % 2 else "", f"f{i}")
        plaintext = rng.randbytes(size)
        ciphertext = kit.encrypt(plaintext)
        with open(os.path.join(data, rel), "wb") as f:
            f.write(ciphertext)
        files[rel] = (ciphertext, plaintext)
    if with_entry:
        entry = os.path.join(data, "patch")
        with open(entry, "wb") as f:
            f.write(kit.encrypt(ENTRY))
        os.chmod(entry, 0o755)
    return files


def check_files(label, data, files, must_decrypt):
    """must_decrypt(rel) -> True: plaintext expected, False: ciphertext expected, None: either."""
    problems = [f"{label}: temporary file left: {p}" for p in kit.temp_files(data)]
    for rel, (ciphertext, plaintext) in files.items():
        with open(os.path.join(data, rel), "rb") as f:
            digest = sha(f.read())
        want = must_decrypt(rel)
        allowed = {True: [sha(plaintext)], False: [sha(ciphertext)], None: [sha(plaintext), sha(ciphertext)]}[want]
        if digest not in allowed:
            problems.append(f"{label}: {rel} is neither what was expected (want plaintext={want})")
    return problems


def check_refused(label, result, failed, entry_ran):
    """The run of a package with `failed` files that could not be written: exit status 1, the entry
    not run, the refusal counting them."""
    problems = [] if result.returncode == 1 else [f"{label}: exit status {result.returncode}"]
    refusal = (f"{failed} {'file' if failed == 1 else 'files'} of the package could not be decrypted;"
               " not running the patch entry")
    if refusal not in result.stderr.splitlines():
        problems.append(f"{label}: no refusal for {failed} failed files\n{result.stderr}")
    if os.path.exists(entry_ran):
        problems.append(f"{label}: the patch entry ran")
    return problems


def check_tree_state(label, pkg, files, allow_temps):
    problems = []
    data = os.path.join(pkg, "patch_data")
    if not allow_temps:
        problems += [f"{label}: temporary file left: {p}" for p in kit.temp_files(data)]
        if os.path.lexists(os.path.join(pkg, kit.STAGING_DIR)):
            problems.append(f"{label}: the staging directory was left")
    for rel, (ciphertext, plaintext) in files.items():
        with open(os.path.join(data, rel), "rb") as f:
            got = f.read()
        if got not in (ciphertext, plaintext):
            problems.append(f"{label}: {rel} is neither its ciphertext nor its plaintext ({len(got)} bytes)")
    return problems


def check_finished(label, pkg, tree, files, entry_ran):
    """The same command run again finishes the install: exit status 0, the entry ran over a tree of
    plaintexts, the package gone."""
    result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran})
    problems = [] if result.returncode == 0 else [f"{label}, run again: exit status {result.returncode}\n{result.stderr}"]
    if not os.path.exists(entry_ran):
        problems.append(f"{label}, run again: the patch entry did not run")
    if os.path.lexists(pkg):
        problems.append(f"{label}, run again: the package is still there")
    problems += check_files(f"{label}, run again", os.path.join(tree, "patch_data"), files, lambda rel: True)
    return problems


def file_size_limit(workdir, rng):
    """RLIMIT_FSIZE with SIGXFSZ ignored: a plaintext past the limit cannot be written (EFBIG). The
    limit is the caller's: the run stops and keeps the package, all ciphertext, for the next run."""
    limit = 64 * 1024
    tree = os.path.join(workdir, "fsize", "pkg.d")
    pkg = os.path.join(workdir, "fsize", "pkg")
    sizes = [0, 100, limit - 1, limit, limit + 1, 5 * limit, 300000]
    files = make_package(tree, rng, sizes, with_entry=True)
    os.symlink("pkg.d", pkg)  # the run removes the link; the tree stays for the checks
    entry_ran = os.path.join(workdir, "fsize", "entry ran")

    def limit_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the tool ignores it itself
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran}, preexec=limit_writes)
    problems = [] if result.returncode == 5 else [f"file-size limit: exit status {result.returncode}"]
    if "(27:File too large); the package is kept: run the same command again to finish" not in result.stderr:
        problems.append("file-size limit: the package is not said to be kept\n" + result.stderr)
    if "fwrite fail (27:File too large)" not in result.stdout:
        problems.append("file-size limit: no write failure reported\n" + result.stdout)
    if os.path.exists(entry_ran):
        problems.append("file-size limit: the patch entry ran")
    if not os.path.lexists(pkg):
        problems.append("file-size limit: the package was removed")
    problems += check_files("file-size limit", os.path.join(tree, "patch_data"), files, lambda rel: False)
    problems += check_finished("file-size limit", pkg, tree, files, entry_ran)
    return problems, len(files)


def small_tmpfs(workdir, name, options, what):
    """A tmpfs mounted at workdir/name with `options`; None, with a SKIP line for `what`, where none can
    be mounted here."""
    mount_point = os.path.join(workdir, name)
    os.makedirs(mount_point)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", mount_point],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"SKIP {what}: cannot mount a small tmpfs here ({mounted.stderr.strip()})")
        return None
    return mount_point


def full_file_system(workdir, rng):
    """A 2 MiB tmpfs holding the package: the large files cannot get a second copy beside them, and
    are decrypted where they are."""
    mount_point = small_tmpfs(workdir, "small-fs", "size=2m", "full file system")
    if mount_point is None:
        return [], 0
    try:
        tree = os.path.join(mount_point, "pkg.d")
        pkg = os.path.join(mount_point, "pkg")
        sizes = [10, 5000, 200000, 1100000, 300000]
        files = make_package(tree, rng, sizes, with_entry=True)
        os.symlink("pkg.d", pkg)
        entry_ran = os.path.join(workdir, "small-fs entry ran")
        result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran})
        problems = [] if result.returncode == 0 else [f"full file system: exit status {result.returncode}\n"
                                                      + result.stdout + result.stderr]
        # tmpfs frees a ciphertext's blocks as they are done: moved into a new file, never written.
        if "into a new file as its ciphertext is freed: no room for a copy (28:No space left on device)" \
                not in result.stdout:
            problems.append("full file system: no file said to be moved into a new file\n" + result.stdout)
        if not os.path.exists(entry_ran):
            problems.append("full file system: the patch entry did not run")
        problems += check_files("full file system", os.path.join(tree, "patch_data"), files, lambda rel: True)
        if sorted(os.listdir(tree)) != ["patch_data"]:
            problems.append(f"full file system: left beside the tree: {sorted(os.listdir(tree))}")
        return problems, len(files)
    finally:
        subprocess.run(["umount", mount_point], check=False)


def kept_and_finished(workdir, rng, name, sizes, fault, clear, expected_error):
    """A small tmpfs holding the package, `fault(mount_point)` applied before the run: the run keeps
    the package as it was (exit status 5, the entry not run, every file its ciphertext) and says so;
    after `clear(mount_point)` the same command finishes the install."""
    mount_point = small_tmpfs(workdir, name, "size=4m", name)
    if mount_point is None:
        return [], 0
    try:
        tree = os.path.join(mount_point, "pkg.d")
        pkg = os.path.join(mount_point, "pkg")
        files = make_package(tree, rng, sizes, with_entry=True)
        os.symlink("pkg.d", pkg)
        entry_ran = os.path.join(workdir, f"{name} entry ran")
        fault(mount_point)
        result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran})
        problems = [] if result.returncode == 5 else [f"{name}: exit status {result.returncode}\n{result.stderr}"]
        if f"{expected_error}; the package is kept: run the same command again to finish" not in result.stderr:
            problems.append(f"{name}: the package is not said to be kept for {expected_error}\n{result.stderr}")
        if os.path.exists(entry_ran):
            problems.append(f"{name}: the patch entry ran")
        problems += check_files(name, os.path.join(tree, "patch_data"), files, lambda rel: False)
        clear(mount_point)
        problems += check_finished(name, pkg, tree, files, entry_ran)
        return problems, len(files)
    finally:
        subprocess.run(["umount", mount_point], check=False)


def read_only_file_system(workdir, rng):
    """The file system holding the package mounted read-only."""
    def remount(option):
        return lambda mount_point: subprocess.run(["mount", "-o", f"remount,{option}", mount_point], check=True)
    return kept_and_finished(workdir, rng, "read-only", [10, 5000, 300000], remount("ro"), remount("rw"),
                             "(30:Read-only file system)")


def fill_up(mount_point):
    """Fills the file system at mount_point to its last block, with the file "filler"."""
    fd = os.open(os.path.join(mount_point, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def no_room_at_all(workdir, rng):
    """The file system holding the package filled up to the last block: not even a chunk of a file
    can be saved to decrypt it where it is."""
    def clear(mount_point):
        os.unlink(os.path.join(mount_point, "filler"))
    return kept_and_finished(workdir, rng, "no room", [10, 5000, 300000], fill_up, clear,
                             "(28:No space left on device)")


def state_dir_full(workdir, rng):
    """The file system of the installer's state directory filled up to the last block (the package's
    has room): the journal cannot be written, so nothing of the package is touched; once there is room
    the same command installs it."""
    mount_point = small_tmpfs(workdir, "state-fs", "size=1m,mode=0755", "full state directory")
    if mount_point is None:
        return [], 0
    try:
        state = os.path.join(mount_point, "state")
        os.mkdir(state, 0o700)
        filler = os.path.join(mount_point, "filler")
        fill_up(mount_point)
        tree = os.path.join(workdir, "state-full", "pkg.d")
        pkg = os.path.join(workdir, "state-full", "pkg")
        files = make_package(tree, rng, [10, 5000, 300000], with_entry=True)
        os.symlink("pkg.d", pkg)
        entry_ran = os.path.join(workdir, "state-full entry ran")
        env = {"ENTRY_RAN": entry_ran, "PATCH_APPLY_STATE_DIR": state}
        result = kit.run_apply(pkg, env=env)
        problems = [] if result.returncode == 5 else [f"full state directory: exit status {result.returncode}\n"
                                                      + result.stderr]
        if "(28:No space left on device); the package is kept: run the same command again to finish" \
                not in result.stderr:
            problems.append(f"full state directory: the package is not said to be kept\n{result.stderr}")
        if os.path.exists(entry_ran):
            problems.append("full state directory: the patch entry ran")
        problems += check_files("full state directory", os.path.join(tree, "patch_data"), files, lambda rel: False)
        if sorted(os.listdir(tree)) != ["patch_data"]:
            problems.append(f"full state directory: left in the package: {sorted(os.listdir(tree))}")
        os.unlink(filler)
        again = kit.run_apply(pkg, env=env)
        if again.returncode != 0:
            problems.append(f"full state directory, run again: exit status {again.returncode}\n{again.stderr}")
        if not os.path.exists(entry_ran) or os.path.lexists(pkg):
            problems.append("full state directory, run again: the install did not finish")
        problems += check_files("full state directory, run again", os.path.join(tree, "patch_data"), files,
                                lambda rel: True)
        return problems, len(files)
    finally:
        subprocess.run(["umount", mount_point], check=False)


def kills(workdir, rng, sig, trials):
    """Sends `sig` at a random moment of a large tree's decryption."""
    problems = []
    checked = 0
    interrupted = 0
    master = os.path.join(workdir, f"kill-master-{sig}")
    sizes = [rng.choice([1 << 20, 2 << 20, 16, 4096, 100]) for _ in range(40)]
    files = make_package(master, rng, sizes, with_entry=False)
    # How long an undisturbed run takes, to spread the signals over it.
    probe = os.path.join(workdir, "probe")
    subprocess.run(["cp", "-a", master, probe], check=True)
    started = time.monotonic()
    kit.run_apply(probe)
    duration = time.monotonic() - started
    for trial in range(trials):
        pkg = os.path.join(workdir, f"kill-{sig}-{trial}")
        subprocess.run(["cp", "-a", master, pkg], check=True)
        process = kit.run_apply(pkg, wait=False)
        time.sleep(rng.uniform(0, duration))
        process.send_signal(sig)
        try:
            process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            problems.append(f"signal {sig}, trial {trial}: the process did not end")
            continue
        data = os.path.join(pkg, "patch_data")
        if not all(os.path.exists(os.path.join(data, rel)) for rel in files):
            kit.remove_tree(pkg)
            continue  # decryption had finished: the signal came during or after the removal
        interrupted += 1
        label = f"signal {sig}, trial {trial}"
        if process.returncode != -sig:
            problems.append(f"{label}: exit status {process.returncode}")
        problems += check_tree_state(label, pkg, files, allow_temps=(sig == signal.SIGKILL))
        # The same command finishes the install (the package has no entry: the shell reports it).
        again = kit.run_apply(pkg)
        if again.returncode != 0:
            problems.append(f"{label}, run again: exit status {again.returncode}\n{again.stdout}{again.stderr}")
        if os.path.lexists(pkg):
            problems.append(f"{label}, run again: the package is still there")
            kit.remove_tree(pkg)
        checked += len(files)
    print(f"signal {sig}: {trials} trials over {duration:.2f} s runs, {interrupted} interrupted mid-run")
    return problems, checked


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=int(os.environ.get("ROBUSTNESS_KILLS", "10")))
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time()) % 100000
    print(f"faults: seed {seed} (replay with --seed {seed})")
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="faults.")
    problems = []
    faults = 0
    files = 0
    for step in (file_size_limit, full_file_system, read_only_file_system, no_room_at_all, state_dir_full):
        found, checked = step(workdir, rng)
        problems += found
        files += checked
        faults += 1 if checked else 0
    for sig in (signal.SIGTERM, signal.SIGKILL):
        found, checked = kills(workdir, rng, sig, args.kills)
        problems += found
        files += checked
        faults += args.kills
    for problem in problems:
        print("FAIL", problem)
    print(f"{faults} faults injected, {files} files checked, {len(problems)} problems")
    if not problems:
        kit.remove_tree(workdir)
    else:
        print(f"kept under {workdir}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
