#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Power cuts during patch_apply runs, on a loop ext4 with default options (data=ordered, delalloc).

The power is cut with the file system's shutdown ioctl without a flush of its journal
(EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_NOLOGFLUSH): what was not on disk by then is lost, as on a
device that loses power. Meanwhile another writer on the same file system flushes a file of its own
every few milliseconds, so that the journal commits (as it does every 5 s, and whenever anything is
flushed) at every moment of the run, not only at its end. At a random moment of a run the power goes,
then the file system is mounted again and:

  - every file of the package is its ciphertext or its whole plaintext (or gone: the removal had begun);
  - the same command run again finishes the install: exit status 0, the entry ran over the whole
    plaintext tree, the package gone.

And a cut right after a run's exit status 0 leaves what the entry installed intact.

Root only (a loop device, mount); skipped where they cannot be had. Seeded, printed and replayable:
power_cut.py [--cuts N] [--seed S]
"""

import argparse
import fcntl
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_kit as kit  # noqa: E402

EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
NOLOGFLUSH = 2
IMAGE_MIB = 256

# The entry copies the tree it was run over to $TARGET (again, when it is run again), on the same file
# system: the install a cut must not lose.
ENTRY = b"""#!/bin/sh
rm -rf "$TARGET"
cp -a "$(dirname "$0")" "$TARGET"
"""


def sha(data):
    return hashlib.sha256(data).hexdigest()


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


class LoopExt4:
    def __init__(self, workdir):
        self.image = os.path.join(workdir, "ext4.img")
        self.mount_point = os.path.join(workdir, "mnt")
        os.makedirs(self.mount_point)
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        made = run(["mkfs.ext4", "-q", "-F", self.image])
        if made.returncode != 0:
            raise OSError(f"mkfs.ext4: {made.stderr.strip()}")
        self.mounted = False

    def mount(self):
        done = run(["mount", "-o", "loop", self.image, self.mount_point])
        if done.returncode != 0:
            raise OSError(f"mount: {done.stderr.strip()}")
        self.mounted = True

    def cut_power(self):
        fd = os.open(self.mount_point, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", NOLOGFLUSH))
        finally:
            os.close(fd)

    def unmount(self):
        if self.mounted:
            for _ in range(50):
                if run(["umount", self.mount_point]).returncode == 0:
                    break
                time.sleep(0.1)
            self.mounted = False


class OtherWriter:
    """Another program on the device: appends to a file of its own and flushes it, again and again,
    which commits the file system's journal each time."""

    def __init__(self, mount_point):
        self.path = os.path.join(mount_point, "other-writer")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.work, daemon=True)

    def work(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        except OSError:
            return
        try:
            while not self.stop.is_set():
                os.write(fd, b"x")
                os.fsync(fd)
                time.sleep(0.005)
        except OSError:
            pass  # the power went
        finally:
            os.close(fd)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def make_master(root, rng):
    """A package of small files in a few directories and some large ones; returns {rel: (cipher, plain)}."""
    data = os.path.join(root, "patch_data")
    files = {}
    for i in range(240):
        rel = os.path.join(f"d{i % 6}", f"f{i}")
        files[rel] = rng.randbytes(rng.choice([1, 100, 4000, 9000]))
    for i in range(3):
        files[f"large{i}"] = rng.randbytes(3 * (1 << 20) + i)
    files["patch"] = ENTRY
    result = {}
    for rel, plain in files.items():
        path = os.path.join(data, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        cipher = kit.encrypt(plain)
        with open(path, "wb") as f:
            f.write(cipher)
        os.chmod(path, 0o755 if rel == "patch" else 0o644)
        result[rel] = (cipher, plain)
    return result


def files_whole(label, pkg, files):
    problems = []
    for rel, (cipher, plain) in files.items():
        path = os.path.join(pkg, "patch_data", rel)
        if not os.path.exists(path):
            continue  # the removal had begun
        with open(path, "rb") as f:
            digest = sha(f.read())
        if digest not in (sha(cipher), sha(plain)):
            problems.append(f"{label}: {rel} is neither its ciphertext nor its plaintext")
    return problems


def installed_whole(label, target, files):
    problems = []
    for rel, (_, plain) in files.items():
        path = os.path.join(target, rel)
        try:
            with open(path, "rb") as f:
                if sha(f.read()) != sha(plain):
                    problems.append(f"{label}: installed {rel} is not its plaintext")
        except OSError as error:
            problems.append(f"{label}: installed {rel}: {error}")
    return problems


def one_cut(fs, master, files, label, delay):
    """Copies the package onto the file system, runs the installer, cuts the power after `delay`
    seconds (None: right after the run ends), mounts again and checks; then runs again."""
    pkg = os.path.join(fs.mount_point, "pkg")
    target = os.path.join(fs.mount_point, "installed")
    shutil.rmtree(pkg, ignore_errors=True)
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", master, pkg], check=True)
    os.sync()
    env = {"TARGET": target}
    problems = []
    if delay is None:
        result = kit.run_apply(pkg, env=env)
        if result.returncode != 0:
            return [f"{label}: exit status {result.returncode}\n{result.stderr}"]
        fs.cut_power()
    else:
        with OtherWriter(fs.mount_point):
            process = kit.run_apply(pkg, env=env, wait=False)
            time.sleep(delay)
            fs.cut_power()
        try:
            process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
    fs.unmount()
    fs.mount()
    if delay is None:
        # What the run did is on disk: the install, and the package gone.
        problems += installed_whole(label, target, files)
        if os.path.lexists(pkg):
            problems.append(f"{label}: the package came back")
        return problems
    if os.path.isdir(pkg):
        problems += files_whole(label, pkg, files)
        again = kit.run_apply(pkg, env=env)
        if again.returncode == 3 and not os.listdir(pkg):
            return problems  # cut right before the empty package directory went: nothing left to do
        if again.returncode != 0:
            problems.append(f"{label}, run again: exit status {again.returncode}\n{again.stdout}{again.stderr}")
        if os.path.lexists(pkg):
            problems.append(f"{label}, run again: the package is still there")
    problems += installed_whole(label, target, files)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cuts", type=int, default=int(os.environ.get("POWER_CUTS", "12")))
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP power cuts: not root")
        return 0
    seed = args.seed if args.seed is not None else int(time.time()) % 100000
    print(f"power cuts: seed {seed} (replay with --seed {seed})")
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="power_cut.")
    fs = None
    problems = []
    try:
        try:
            fs = LoopExt4(workdir)
            fs.mount()
        except OSError as error:
            print(f"SKIP power cuts: no loop ext4 here ({error})")
            return 0
        master = os.path.join(workdir, "master")
        files = make_master(master, rng)
        # How long an undisturbed run takes, to spread the cuts over it.
        probe = os.path.join(fs.mount_point, "probe")
        subprocess.run(["cp", "-a", master, probe], check=True)
        os.sync()
        started = time.monotonic()
        result = kit.run_apply(probe, env={"TARGET": os.path.join(fs.mount_point, "probe-installed")})
        duration = time.monotonic() - started
        if result.returncode != 0:
            problems.append(f"an undisturbed run: exit status {result.returncode}\n{result.stderr}")
        print(f"power cuts: an undisturbed run takes {duration:.2f} s")
        for cut in range(args.cuts):
            delay = rng.uniform(0, duration)
            problems += one_cut(fs, master, files, f"cut {cut} at {delay:.3f} s", delay)
        problems += one_cut(fs, master, files, "cut right after exit 0", None)
    finally:
        if fs is not None:
            fs.unmount()
    for problem in problems:
        print("FAIL", problem)
    print(f"{args.cuts + 1} power cuts, {len(problems)} problems")
    if not problems:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print(f"kept under {workdir}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
