#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Random package trees thrown at patch_apply, replayable from a printed seed.

Each tree mixes valid ciphertexts, wrong-key and truncated ones, hidden names, names with spaces and
newlines, links inside and outside the tree, link cycles, hard links and named pipes. The package path
is a link to the tree, so the run removes the link and the tree stays for the checks:

  - every valid file is exactly its plaintext, with its mode, when every file decrypted, and byte for
    byte its ciphertext otherwise (all or nothing);
  - every invalid file is byte for byte what it was;
  - nothing outside the package changed (a sentinel tree that links point at);
  - no temporary file is left;
  - the run ends in time; when every file decrypted the entry ran and the exit status is 0, otherwise
    the entry did not run, the exit status is 1 and the refusal counts the files that failed (each
    file once, whichever names reach it);
  - the package (the link) is gone.

Usage: random_trees.py [--seeds N] [--default-seeds N] [--first-seed S] [--unprivileged]
The number of trees: --seeds, else the environment variable ROBUSTNESS_SEEDS, else --default-seeds
(20 unless given; ctest gives its own).
Ciphertexts and expected plaintexts come from the openssl command line tool, not from our code.
"""

import argparse
import os
import random
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_kit as kit  # noqa: E402

SIZES = [0, 1, 15, 16, 17, 31, 32, 33, 48, 100, 4096, 65536 + 7]
BIG_SIZES = [1 << 20, 3 * (1 << 20) + 5]
NAMES = ["a", "b.txt", ".hidden", "with space", "new\nline", "tab\tname", "-dash", "ünï", "x" * 120]


class Tree:
    """What the generator put into one package, and what each path must hold afterwards."""

    def __init__(self):
        self.expect = {}        # relative path -> (bytes, mode) it must hold after the run
        self.original = {}      # relative path -> (bytes, mode) it held before
        self.failing = set()    # relative paths of the files that cannot be decrypted
        self.files_checked = 0


def unique_name(rng, used):
    for _ in range(100):
        name = rng.choice(NAMES)
        if rng.random() < 0.5:
            name = f"{name}{rng.randrange(1000)}"
        if name not in used:
            used.add(name)
            return name
    raise RuntimeError("no free name")


def make_file(rng, path, rel, tree, allow_big):
    size = rng.choice(SIZES)
    if allow_big and rng.random() < 0.05:
        size = rng.choice(BIG_SIZES)
    plaintext = rng.randbytes(size)
    mode = rng.choice([0o600, 0o644, 0o755, 0o4755, 0o640])
    kind = rng.choices(["valid", "wrong_key", "truncated", "junk"], weights=[6, 1, 1, 1])[0]
    if kind == "valid":
        data = kit.encrypt(plaintext)
        result = plaintext
    elif kind == "wrong_key":
        data = kit.encrypt(plaintext, key=kit.OTHER_KEY)
        result = None
    elif kind == "truncated":
        full = kit.encrypt(plaintext)
        data = full[: rng.randrange(0, len(full))]
        result = None
    else:
        data = rng.randbytes(rng.choice([0, 1, 15, 16, 17, 32, 64]))
        result = None
    if result is None and not data:
        # An empty file holds nothing to decrypt: it stays empty, and fails nothing.
        result = b""
    if result is None:
        # Whatever the independent decoder accepts (a lucky padding) is a valid file too.
        result = kit.decrypt_or_none(data)
    if result is None:
        tree.failing.add(rel)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)
    tree.expect[rel] = (result if result is not None else data, mode)
    tree.original[rel] = (data, mode)


def build_tree(rng, pkg, sentinel, allow_big):
    tree = Tree()
    root = os.path.join(pkg, "patch_data")
    os.makedirs(root)
    dirs = [("", root)]
    files = []
    for _ in range(rng.randrange(1, 5)):
        parent_rel, parent = rng.choice(dirs)
        name = unique_name(rng, set(os.listdir(parent)))
        rel = os.path.join(parent_rel, name)
        path = os.path.join(parent, name)
        os.mkdir(path)
        dirs.append((rel, path))
    for _ in range(rng.randrange(3, 25)):
        parent_rel, parent = rng.choice(dirs)
        name = unique_name(rng, set(os.listdir(parent)))
        rel = os.path.join(parent_rel, name)
        make_file(rng, os.path.join(parent, name), rel, tree, allow_big)
        files.append(rel)

    specials = ["link_in_file", "link_in_dir", "link_out_file", "link_out_dir", "cycle", "hardlink",
                "fifo", "dangling"]
    for _ in range(rng.randrange(0, 8)):
        special = rng.choice(specials)
        parent_rel, parent = rng.choice(dirs)
        name = unique_name(rng, set(os.listdir(parent)))
        path = os.path.join(parent, name)
        if special == "link_in_file" and files:
            target = os.path.join(root, rng.choice(files))
            os.symlink(os.path.relpath(target, parent), path)
        elif special == "link_in_dir":
            target = rng.choice(dirs)[1]
            os.symlink(os.path.relpath(target, parent), path)
        elif special == "link_out_file":
            os.symlink(os.path.join(sentinel, "cipher"), path)
        elif special == "link_out_dir":
            os.symlink(sentinel if rng.random() < 0.5 else os.path.relpath(sentinel, parent), path)
        elif special == "cycle":
            os.symlink("..", path)
        elif special == "hardlink" and files:
            os.link(os.path.join(root, rng.choice(files)), path)
            tree.expect[os.path.join(parent_rel, name)] = None  # filled in below from its twin
        elif special == "fifo":
            os.mkfifo(path)
        elif special == "dangling":
            os.symlink("no-such-file", path)

    # A hard link holds what its twin holds.
    for rel, value in list(tree.expect.items()):
        if value is None:
            twin_ino = os.lstat(os.path.join(root, rel)).st_ino
            for other, other_value in tree.expect.items():
                if other_value is not None and os.lstat(os.path.join(root, other)).st_ino == twin_ino:
                    tree.expect[rel] = other_value
                    tree.original[rel] = tree.original[other]
                    if other in tree.failing:
                        tree.failing.add(rel)
                    break
    return tree


def check_tree(seed, tree, data, sentinel_before, sentinel):
    problems = []
    for rel, (content, mode) in sorted(tree.expect.items()):
        path = os.path.join(data, rel)
        try:
            with open(path, "rb") as f:
                got = f.read()
            got_mode = stat.S_IMODE(os.lstat(path).st_mode)
        except OSError as e:
            problems.append(f"{rel!r}: {e}")
            continue
        tree.files_checked += 1
        if got != content:
            problems.append(f"{rel!r}: content differs ({len(got)} bytes, expected {len(content)})")
        if got_mode != mode:
            problems.append(f"{rel!r}: mode {got_mode:o}, expected {mode:o}")
    problems += [f"temporary file left: {p!r}" for p in kit.temp_files(data)]
    if kit.tree_digest(sentinel) != sentinel_before:
        problems.append("the sentinel tree outside the package changed")
    return [f"seed {seed}: {p}" for p in problems]


ENTRY = b"""#!/bin/sh
touch "$ENTRY_RAN"
"""


def run_seed(seed, workdir, unprivileged):
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix=f"seed{seed}.", dir=workdir)
    os.chmod(base, 0o755)
    sentinel = os.path.join(base, "sentinel")
    os.makedirs(os.path.join(sentinel, "dir"))
    with open(os.path.join(sentinel, "cipher"), "wb") as f:
        f.write(kit.encrypt(b"outside the package\n"))
    with open(os.path.join(sentinel, "dir", "cipher"), "wb") as f:
        f.write(kit.encrypt(b"also outside\n"))
    sentinel_before = kit.tree_digest(sentinel)

    name = "pkg " + rng.choice(["plain", "spa ce", "quo'te", "new\nline"])
    tree_dir = os.path.join(base, name + ".d")
    pkg = os.path.join(base, name)
    tree = build_tree(rng, tree_dir, sentinel, allow_big=not unprivileged)
    os.symlink(name + ".d", pkg)
    entry = os.path.join(tree_dir, "patch_data", "patch")
    with open(entry, "wb") as f:
        f.write(kit.encrypt(ENTRY))
    os.chmod(entry, 0o755)
    entry_ran = os.path.join(base, "entry ran")

    uid = None
    if unprivileged:
        uid = kit.NOBODY
        kit.chown_tree(base, uid)
        for rel, (_, mode) in tree.expect.items():  # the change of owner cleared the set-ID bits
            os.chmod(os.path.join(tree_dir, "patch_data", rel), mode)
        # Some files the unprivileged run cannot read: they must stay as they were, and they fail.
        for rel in sorted(tree.expect):
            path = os.path.join(tree_dir, "patch_data", rel)
            if rng.random() < 0.2 and os.lstat(path).st_nlink == 1:
                with open(path, "rb") as f:
                    tree.expect[rel] = (f.read(), 0)
                tree.failing.add(rel)
                os.chmod(path, 0)
    failing_files = {os.lstat(os.path.join(tree_dir, "patch_data", rel)).st_ino for rel in tree.failing}
    result = kit.run_apply(pkg, env={"ENTRY_RAN": entry_ran}, uid=uid, timeout=300)
    problems = []
    expected_status = 1 if failing_files else 0
    if result.returncode != expected_status:
        problems.append(f"seed {seed}: exit status {result.returncode}, expected {expected_status}\n{result.stderr}")
    refusal = (f"{len(failing_files)} {'file' if len(failing_files) == 1 else 'files'} of the package could not be"
               " decrypted; not running the patch entry")
    if failing_files and refusal not in result.stderr.splitlines():
        problems.append(f"seed {seed}: no refusal for {len(failing_files)} failed files\n{result.stderr}")
    if os.path.exists(entry_ran) != (not failing_files):
        problems.append(f"seed {seed}: the patch entry {'ran' if os.path.exists(entry_ran) else 'did not run'}"
                        f" with {len(failing_files)} failed files\n{result.stdout}\n{result.stderr}")
    if os.path.lexists(pkg):
        problems.append(f"seed {seed}: the package is still there")
    if failing_files:
        # All or nothing: one file that failed keeps every file as it was.
        tree.expect = {rel: tree.original[rel] if rel not in tree.failing else tree.expect[rel] for rel in tree.expect}
    problems += check_tree(seed, tree, os.path.join(tree_dir, "patch_data"), sentinel_before, sentinel)
    if not problems:
        kit.remove_tree(base)
    return problems, tree.files_checked


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=None)
    parser.add_argument("--default-seeds", type=int, default=20)
    parser.add_argument("--first-seed", type=int, default=None)
    parser.add_argument("--unprivileged", action="store_true", help="run the tool as an unprivileged user")
    args = parser.parse_args()
    if args.seeds is None:
        args.seeds = int(os.environ.get("ROBUSTNESS_SEEDS") or args.default_seeds)
    first = args.first_seed if args.first_seed is not None else int(time.time()) % 100000
    print(f"random trees: seeds {first}..{first + args.seeds - 1}"
          f" (replay one with --first-seed S --seeds 1{' --unprivileged' if args.unprivileged else ''})")
    workdir = tempfile.mkdtemp(prefix="robustness.")
    os.chmod(workdir, 0o755)
    failures = []
    files = 0
    for seed in range(first, first + args.seeds):
        problems, checked = run_seed(seed, workdir, args.unprivileged)
        files += checked
        failures += problems
        for problem in problems:
            print("FAIL", problem)
    print(f"{args.seeds} trees, {files} files checked, {len(failures)} problems")
    if not failures:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print(f"failed trees kept under {workdir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
