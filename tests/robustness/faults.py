#!/usr/bin/env python3
"""Faults injected into patch_apply runs: a write that fails part-way (file-size limit, a full small
file system) and SIGTERM or SIGKILL at random moments during a large tree's decryption.

After every fault each file of the package must be either its original ciphertext or its whole
plaintext; after anything but SIGKILL no temporary file may be left. A run whose writes failed exits
with 1 and does not run the patch entry, naming the count of files that failed.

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
    refusal = f"{failed} files of the package could not be decrypted; not running the patch entry"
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
    for rel, (ciphertext, plaintext) in files.items():
        with open(os.path.join(data, rel), "rb") as f:
            got = f.read()
        if got not in (ciphertext, plaintext):
            problems.append(f"{label}: {rel} is neither its ciphertext nor its plaintext ({len(got)} bytes)")
    return problems


def file_size_limit(workdir, rng):
    """RLIMIT_FSIZE with SIGXFSZ ignored: files whose plaintext exceeds the limit fail with EFBIG."""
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
    failures = result.stdout.count("fwrite fail (27:File too large)")
    expected_failures = sum(1 for s in sizes if s > limit)
    problems = check_refused("file-size limit", result, expected_failures, entry_ran)
    if failures != expected_failures:
        problems.append(f"file-size limit: {failures} write failures reported, {expected_failures} expected\n"
                        + result.stdout)
    problems += check_files("file-size limit", os.path.join(tree, "patch_data"), files,
                            lambda rel: len(files[rel][1]) <= limit)
    return problems, len(files)


def full_file_system(workdir, rng):
    """A 2 MiB tmpfs holding the package: the large files cannot get a second copy beside them."""
    mount_point = os.path.join(workdir, "small-fs")
    os.makedirs(mount_point)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount_point],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"SKIP full file system: cannot mount a small tmpfs here ({mounted.stderr.strip()})")
        return [], 0
    try:
        tree = os.path.join(mount_point, "pkg.d")
        pkg = os.path.join(mount_point, "pkg")
        sizes = [10, 5000, 200000, 1100000, 300000]
        files = make_package(tree, rng, sizes, with_entry=True)
        os.symlink("pkg.d", pkg)
        entry_ran = os.path.join(workdir, "small-fs entry ran")
        result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran})
        failed = result.stdout.count("Decrypt fail ")
        problems = [] if failed else ["full file system: no file failed\n" + result.stdout]
        if "(28:No space left on device)" not in result.stdout:
            problems.append("full file system: no write failed for want of space\n" + result.stdout)
        problems += check_refused("full file system", result, failed, entry_ran)
        problems += check_files("full file system", os.path.join(tree, "patch_data"), files,
                                lambda rel: True if len(files[rel][1]) < 100000 else None)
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
        if process.returncode != -sig:
            problems.append(f"signal {sig}, trial {trial}: exit status {process.returncode}")
        problems += check_tree_state(f"signal {sig}, trial {trial}", pkg, files,
                                     allow_temps=(sig == signal.SIGKILL))
        checked += len(files)
        kit.remove_tree(pkg)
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
    for step in (file_size_limit, full_file_system):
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
