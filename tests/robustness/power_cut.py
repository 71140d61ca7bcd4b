#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Power cuts during patch_apply runs, on loop ext4 file systems with default options (data=ordered,
delalloc).

The power is cut with the file system's shutdown ioctl without a flush of its journal
(EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_NOLOGFLUSH): what was not on disk by then is lost, as on a
device that loses power. Meanwhile another writer on the file system cut flushes a file of its own
every few milliseconds, so that the journal commits (as it does every 5 s, and whenever anything is
flushed) at every moment of the run, not only at its end.

The installer's state directory (its journal, its chunk files, the outcomes) and the package may sit on
different file systems, so each cut takes one of three places, in turn:

  - package: the state directory is on another file system, which stays up; the package's goes;
  - both:    the state directory is on the package's file system (<mount>/state), and goes with it;
  - state:   the state directory is on a second loop ext4, which goes alone; the package's stays up;
  - little:  the package is on a third loop ext4, filled so that no file has room for a copy: each
             moves into a new file as its ciphertext is freed; that file system goes, the state
             directory (on another) stays up.

At a random moment of a run the power goes (the run is stopped meanwhile, see stopped(), and goes on
after it, every call on a file system cut failing), then the file systems cut are mounted again and:

  - the run ended with exit status 0 or 5 (a fault of the system: it could not read or write what it
    had to, and kept the package);
  - every file of the package is its ciphertext or its whole plaintext (or gone: the removal had begun),
    but for one at most in the little room: the file being moved (under each of its names), which the
    journal knows;
  - the same command run again with the same state directory finishes the install: exit status 0, the
    entry ran over the whole plaintext tree, the package gone, the outcome kept and no journal left; or,
    when the package was gone already, exit status 3 naming that install, whose outcome was kept.

And, in each place, a cut right after a run's exit status 0 leaves what the entry installed intact, the
package gone, the outcome kept and no journal left.

Each place keeps its state directory from one cut to the next, as a device does, and the package is
made anew at the same path each time, as agents do. Root only (loop devices, mount); skipped where they
cannot be had. Seeded, printed and replayable: power_cut.py [--cuts N] [--seed S]
"""

import argparse
import contextlib
import fcntl
import hashlib
import os
import random
import shutil
import signal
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
PACKAGE_FS_MIB = 256
STATE_FS_MIB = 64
# The little room: the package (about 9.5 MiB) and 2 MiB free beside it, less than the installer keeps
# spare, so that no file is staged.
LITTLE_FS_MIB = 32
LITTLE_FREE_BYTES = 2 << 20
MARKER = ".patch_apply.id"
HISTORY = "installed"
EXIT_DONE, EXIT_NOT_A_PACKAGE, EXIT_KEPT = 0, 3, 5
# Two names of one file in the package, which the install keeps one file.
LINKED = ("large0", os.path.join("d1", "large0.link"))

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
    def __init__(self, workdir, name, mib):
        self.image = os.path.join(workdir, f"{name}.img")
        self.mount_point = os.path.join(workdir, name)
        os.makedirs(self.mount_point)
        with open(self.image, "wb") as f:
            f.truncate(mib << 20)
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


class Placement:
    """Where the state directory is, and which file systems a cut takes down; where the package is, and
    whether its file system is filled (leaving `free_bytes` beside it) and the entry installs elsewhere."""

    def __init__(self, name, state_dir, cut, package_fs, target_root=None, free_bytes=None):
        self.name = name
        self.state_dir = state_dir
        self.cut = cut  # the LoopExt4 instances whose power goes
        self.package_fs = package_fs
        self.target_root = target_root or package_fs.mount_point
        self.free_bytes = free_bytes

    def copy_package(self, master, pkg):
        """The package at `pkg`, from `master`; on a filled file system, the filler made anew after it."""
        filler = os.path.join(self.package_fs.mount_point, "filler")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(filler)
        subprocess.run(["cp", "-a", master, pkg], check=True)
        if self.free_bytes is not None:
            fs = os.statvfs(self.package_fs.mount_point)
            size = fs.f_bavail * fs.f_frsize - self.free_bytes
            if size > 0:
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                try:
                    os.posix_fallocate(fd, 0, size)
                finally:
                    os.close(fd)
        os.sync()

    def make_state_dir(self):
        # Root's and 0700, as the installer wants it (a fresh loop file system's root is root's and 0755).
        os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
        os.chmod(self.state_dir, 0o700)


def group_states(pgid):
    """The state letter (R, S, D, T, Z, ...) of every thread of every process in the process group."""
    states = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    words = f.read().rsplit(")", 1)[1].split()
                if int(words[2]) == pgid:
                    states.append(words[0])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
    return states


@contextlib.contextmanager
def stopped(process):
    """The run (the installer, the entry it started: its process group) stopped while the power goes,
    going on after it. A device that loses its power runs nothing more; here the run goes on, and an
    fdatasync it had under way when the file system was shut down can return 0 for a write that is not
    on disk after the cut (a writer that appends and flushes in a loop, cut while running, loses the
    last line it was told was flushed in about one cut of fifteen; stopped first, never). Stopped,
    every thread of the run is out of the kernel, and every flush it makes after the cut fails."""
    try:
        os.killpg(process.pid, signal.SIGSTOP)
    except ProcessLookupError:
        yield  # the run ended already
        return
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(s in "TtZX" for s in group_states(process.pid)):
            time.sleep(0.0005)
        yield
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGCONT)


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
    # A second name of a large file, in another directory: in the little room it moves with the file.
    os.link(os.path.join(data, LINKED[0]), os.path.join(data, LINKED[1]))
    result[LINKED[1]] = result[LINKED[0]]
    return result


def files_whole(label, pkg, files, moving=0):
    """Every file its ciphertext or its plaintext, but for `moving` files at most (under all their names)."""
    problems = []
    inodes = set()
    for rel, (cipher, plain) in files.items():
        path = os.path.join(pkg, "patch_data", rel)
        if not os.path.exists(path):
            continue  # the removal had begun
        with open(path, "rb") as f:
            digest = sha(f.read())
            inode = os.fstat(f.fileno()).st_ino
        if digest not in (sha(cipher), sha(plain)):
            problems.append(f"{label}: {rel} is neither its ciphertext nor its plaintext")
            inodes.add(inode)
    return at_most(label, problems if len(inodes) > moving else [])


def at_most(label, problems, count=5):
    """The first `count` of a list of problems, and how many more."""
    if len(problems) <= count:
        return problems
    return problems[:count] + [f"{label}: and {len(problems) - count} more"]


def installed_whole(label, target, files):
    if not os.path.isdir(target):
        return [f"{label}: nothing installed at {target}"]
    problems = []
    with contextlib.suppress(OSError):
        if len({os.stat(os.path.join(target, rel)).st_ino for rel in LINKED}) != 1:
            problems.append(f"{label}: installed {LINKED[0]} and {LINKED[1]} are two files")
    for rel, (_, plain) in files.items():
        path = os.path.join(target, rel)
        try:
            with open(path, "rb") as f:
                if sha(f.read()) != sha(plain):
                    problems.append(f"{label}: installed {rel} is not its plaintext")
        except OSError as error:
            problems.append(f"{label}: installed {rel}: {error}")
    return at_most(label, problems)


def journal_name(pkg):
    """The name of the journal of the install at `pkg` (an absolute path) in the state directory."""
    return sha(pkg.encode())[:32] + ".journal"


def last_outcome(state_dir, pkg):
    """The history's line for `pkg` as its words (seq, exit status, entry, version, key id, time, nonce,
    path), or None."""
    try:
        with open(os.path.join(state_dir, HISTORY), errors="replace") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return None
    for line in reversed(lines):
        words = line.split(" ", 7)
        if len(words) == 8 and words[7] == pkg:
            return words
    return None


def install_ended(label, state_dir, pkg):
    """What a run that ended with exit status 0, and flushed, leaves in the state directory: the outcome
    of the install at `pkg` (exit status 0, the entry exited 0), and no journal."""
    problems = []
    journals = sorted(n for n in os.listdir(state_dir) if n.endswith(".journal"))
    if journals:
        problems.append(f"{label}: journals left in {state_dir}: {' '.join(journals)}")
    words = last_outcome(state_dir, pkg)
    if words is None:
        problems.append(f"{label}: {state_dir}/{HISTORY} holds no outcome for {pkg}")
    elif words[1:3] != [str(EXIT_DONE), "exit:0"]:
        problems.append(f"{label}: the outcome kept for {pkg} is '{' '.join(words)}'")
    return problems


def left_on_disk(state_dir, pkg):
    """What a cut left, for the report of a problem: the state directory's names, the journal of the
    install (its plain lines counted, not shown), the history, and the package's marker."""
    try:
        names = " ".join(sorted(os.listdir(state_dir)))
    except OSError as error:
        names = f"({error.strerror})"
    shown = [f"  {state_dir}: {names}"]
    for path in (os.path.join(state_dir, journal_name(pkg)), os.path.join(state_dir, HISTORY),
                 os.path.join(pkg, MARKER)):
        try:
            with open(path, errors="replace") as f:
                text = f.read().rstrip("\n")
        except OSError as error:
            text = f"({error.strerror})"
        if path.endswith(".journal"):
            lines = text.split("\n")
            kept = [line for line in lines if not line[9:].startswith(("plain ", "staged "))]
            text = "\n".join(kept) + f"\n({len(lines) - len(kept)} plain lines)"
        shown.append(f"  {path}:\n" + "\n".join("    " + line for line in text.split("\n")))
    return "\n".join(shown)


def output(stdout, stderr):
    shown = ""
    for name, text in (("stdout", stdout), ("stderr", stderr)):
        if text:
            shown += f"  {name}:\n" + "".join(f"    {line}\n" for line in text.splitlines())
    return shown or "  (no output)\n"


def put_journal_aside(state_dir, pkg, aside):
    """Moves what a cut that found problems left of the install at `pkg` in the state directory (its
    journal and chunk files) to the directory `aside`, kept for a look, so that the next cut starts
    from a state directory the installer has finished with."""
    name = journal_name(pkg)
    for leftover in (name, name + ".chunk0", name + ".chunk1"):
        if os.path.lexists(os.path.join(state_dir, leftover)):
            os.makedirs(aside, exist_ok=True)
            shutil.move(os.path.join(state_dir, leftover), os.path.join(aside, leftover))
    os.sync()


def one_cut(fs, placement, master, files, label, delay):
    """Copies the package onto the package's file system, runs the installer with the placement's state
    directory, cuts the power of the placement's file systems after `delay` seconds (None: right after
    the run ends), mounts them again and checks; then runs again. Returns (problems, what happened)."""
    pkg = os.path.join(placement.package_fs.mount_point, "pkg")
    target = os.path.join(placement.target_root, "installed")
    shutil.rmtree(pkg, ignore_errors=True)
    shutil.rmtree(target, ignore_errors=True)
    placement.copy_package(master, pkg)
    env = {"TARGET": target, "PATCH_APPLY_STATE_DIR": placement.state_dir}
    problems = []
    if delay is None:
        first = kit.run_apply(pkg, env=env)
        if first.returncode != EXIT_DONE:
            return [f"{label}: exit status {first.returncode}\n{output(first.stdout, first.stderr)}"], "failed"
        status, first_output = first.returncode, output(first.stdout, first.stderr)
        for cut in placement.cut:
            cut.cut_power()
    else:
        with contextlib.ExitStack() as writers:
            for cut in placement.cut:
                writers.enter_context(OtherWriter(cut.mount_point))
            process = kit.run_apply(pkg, env=env, wait=False)
            try:
                time.sleep(delay)
                with stopped(process):
                    for cut in placement.cut:
                        cut.cut_power()
            except BaseException:
                process.kill()  # nothing left running on the file systems to unmount
                process.communicate()
                raise
        try:
            stdout, stderr = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
        status = process.returncode
        first_output = output(stdout.decode(errors="replace"), stderr.decode(errors="replace"))
    for cut in placement.cut:
        cut.unmount()
        cut.mount()
    left = left_on_disk(placement.state_dir, pkg)
    if delay is None:
        # What the run did is on disk: the install, the package gone, its outcome and no journal.
        problems += installed_whole(label, target, files)
        if os.path.lexists(pkg):
            problems.append(f"{label}: the package came back")
        problems += install_ended(label, placement.state_dir, pkg)
        if problems:
            problems.append(f"{label}: the run:\n{first_output}left on disk after the cut:\n{left}")
        return problems, f"exit {status}"
    if status not in (EXIT_DONE, EXIT_KEPT):
        # A cut is a fault of the system, never a verdict on the package (one that would remove it).
        problems.append(f"{label}: exit status {status}" if status >= 0 else f"{label}: ended by signal {-status}")
    if os.path.isdir(pkg):
        problems += files_whole(label, pkg, files, moving=1 if placement.free_bytes is not None else 0)
    # The same command again, whatever the run cut short said: it finishes what is left, or names the
    # install that ended.
    again = kit.run_apply(pkg, env=env)
    happened = f"exit {status}, run again: exit {again.returncode}"
    gone_already = not os.path.isdir(pkg) or not os.listdir(pkg)
    if again.returncode == EXIT_NOT_A_PACKAGE and gone_already:
        # The package was gone (or its empty directory left) before the run again: that run names the
        # install that ended there, whose outcome was kept.
        problems += install_ended(f"{label}, run again", placement.state_dir, pkg)
    elif again.returncode != EXIT_DONE:
        problems.append(f"{label}, run again: exit status {again.returncode}")
    else:
        if os.path.lexists(pkg):
            problems.append(f"{label}, run again: the package is still there")
        problems += install_ended(f"{label}, run again", placement.state_dir, pkg)
    problems += installed_whole(label, target, files)
    if problems:
        problems.append(f"{label}: the run cut short:\n{first_output}left on disk after the cut:\n{left}\n"
                        f"the run again:\n{output(again.stdout, again.stderr)}")
    return problems, happened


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
    # The path as the kernel names it: the installer keeps the package's path so in its history.
    workdir = os.path.realpath(tempfile.mkdtemp(prefix="power_cut."))
    mounted = []
    problems = []
    skipped = False
    try:
        try:
            fs = LoopExt4(workdir, "package-fs", PACKAGE_FS_MIB)
            fs.mount()
            mounted.append(fs)
            state_fs = LoopExt4(workdir, "state-fs", STATE_FS_MIB)
            state_fs.mount()
            mounted.append(state_fs)
            little_fs = LoopExt4(workdir, "little-fs", LITTLE_FS_MIB)
            little_fs.mount()
            mounted.append(little_fs)
        except OSError as error:
            print(f"SKIP power cuts: no loop ext4 here ({error})")
            skipped = True
            return 0
        placements = [
            Placement("package", os.path.join(workdir, "state"), [fs], fs),
            Placement("both", os.path.join(fs.mount_point, "state"), [fs], fs),
            Placement("state", os.path.join(state_fs.mount_point, "state"), [state_fs], fs),
            Placement("little", os.path.join(workdir, "state-little"), [little_fs], little_fs,
                      target_root=workdir, free_bytes=LITTLE_FREE_BYTES),
        ]
        for placement in placements:
            placement.make_state_dir()
        master = os.path.join(workdir, "master")
        files = make_master(master, rng)
        # How long an undisturbed run takes in each place, to spread the cuts over it.
        durations = {}
        for placement in placements:
            probe = os.path.join(placement.package_fs.mount_point, "probe")
            probe_target = os.path.join(placement.target_root, "probe-installed")
            placement.copy_package(master, probe)
            started = time.monotonic()
            result = kit.run_apply(probe, env={"TARGET": probe_target, "PATCH_APPLY_STATE_DIR": placement.state_dir})
            durations[placement.name] = time.monotonic() - started
            if result.returncode != EXIT_DONE:
                problems.append(f"an undisturbed run ({placement.name}): exit status {result.returncode}\n"
                                f"{output(result.stdout, result.stderr)}")
            if placement.free_bytes is not None and "into a new file as its ciphertext is freed" not in result.stdout:
                problems.append(f"an undisturbed run ({placement.name}): no file moved into a new file\n"
                                f"{output(result.stdout, result.stderr)}")
            shutil.rmtree(probe, ignore_errors=True)
            shutil.rmtree(probe_target, ignore_errors=True)
        print("power cuts: an undisturbed run takes " +
              ", ".join(f"{duration:.2f} s ({name})" for name, duration in durations.items()))
        # The cuts at random moments take the places in turn; then one right after exit 0 in each place.
        cuts = [(placements[cut % len(placements)], f"cut {cut}", True) for cut in range(args.cuts)]
        cuts += [(placement, "cut right after exit 0", False) for placement in placements]
        for placement, name, at_random in cuts:
            delay = rng.uniform(0, durations[placement.name]) if at_random else None
            label = f"{name} ({placement.name})" + ("" if delay is None else f" at {delay:.3f} s")
            found, happened = one_cut(fs, placement, master, files, label, delay)
            if found:
                put_journal_aside(placement.state_dir, os.path.join(placement.package_fs.mount_point, "pkg"),
                                  os.path.join(workdir, f"left by {label}"))
            print(f"{label}: {happened}" + (f", {len(found)} problems" if found else ""))
            problems += found
    finally:
        for one in reversed(mounted):
            one.unmount()
        if skipped:
            shutil.rmtree(workdir, ignore_errors=True)
    for problem in problems:
        print("FAIL", problem)
    print(f"{args.cuts + len(placements)} power cuts, {len(problems)} problems")
    if not problems:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print(f"kept under {workdir}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
