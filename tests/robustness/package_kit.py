# SPDX-License-Identifier: MIT
"""Shared pieces of the robustness suite: fixtures made with the openssl command line tool, runs of the
built installer (through PATCH_RUNNER, optionally as an unprivileged user), and tree checks."""

import hashlib
import os
import shlex
import stat
import atexit
import shutil
import subprocess
import tempfile

KEY = os.environ.get("PATCH_KEY_HEX", "9f8121c2baa1dd80b2b8fa8b613170ffe857a8c5ddf32d4c407dc8cd3019707e")
IV = os.environ.get("PATCH_IV_HEX", "cf04653f4b67207bd5dd1f614af9c4ac")
OTHER_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
APPLY = os.environ.get("PATCH_APPLY", "build/patch_apply")
RUNNER = shlex.split(os.environ.get("PATCH_RUNNER", ""))
NOBODY = 65534
TEMP_PREFIX = ".patch_tmp."
STAGING_DIR = ".patch_apply.staging"  # where the installer keeps plaintexts until they go in place


def openssl(args, data):
    return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-iv", IV] + args, input=data,
                          capture_output=True)


def encrypt(plaintext, key=KEY):
    result = openssl(["-K", key], plaintext)
    result.check_returncode()
    return result.stdout


def decrypt_or_none(ciphertext):
    result = openssl(["-d", "-K", KEY], ciphertext)
    return result.stdout if result.returncode == 0 else None


def encrypt_file(src, dst, key=KEY):
    subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", IV, "-in", src, "-out", dst],
                   check=True)


_state_root = None


def state_dir(uid=None):
    """The installer's state directory for this test process and user: its own file system's, as a
    device's is (outside the file systems the tests fill, cut or make read-only); removed at exit."""
    global _state_root
    if _state_root is None:
        _state_root = tempfile.mkdtemp(prefix="patch_state.")
        os.chmod(_state_root, 0o755)
        atexit.register(shutil.rmtree, _state_root, True)
    state = os.path.join(_state_root, str(uid if uid is not None else os.geteuid()))
    if not os.path.isdir(state):
        os.mkdir(state, 0o700)
        if uid is not None:
            os.chown(state, uid, uid)
    return state


def run_apply(pkg, env=None, uid=None, timeout=300, preexec=None, wait=True):
    command = RUNNER + [APPLY, pkg]
    if uid is not None:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + command
    full_env = dict(os.environ)
    full_env.update(env or {})
    if "PATCH_APPLY_STATE_DIR" not in (env or {}):
        full_env["PATCH_APPLY_STATE_DIR"] = state_dir(uid)
    if not wait:
        return subprocess.Popen(command, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=preexec, start_new_session=True)
    return subprocess.run(command, env=full_env, capture_output=True, text=True, errors="replace",
                          timeout=timeout, preexec_fn=preexec)


def tree_digest(root):
    """A digest of names, kinds, modes, link texts and contents below root (links not followed)."""
    digest = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest.update(f"{os.path.relpath(path, root)}\0{st.st_mode:o}\0".encode())
            if stat.S_ISLNK(st.st_mode):
                digest.update(os.readlink(path).encode())
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest.update(f.read())
    return digest.hexdigest()


def temp_files(root):
    found = []
    for dirpath, _, filenames in os.walk(root):
        found += [os.path.join(dirpath, n) for n in filenames if n.startswith(TEMP_PREFIX)]
    return found


def chown_tree(root, uid):
    os.chown(root, uid, uid, follow_symlinks=False)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.chown(os.path.join(dirpath, name), uid, uid, follow_symlinks=False)


def remove_tree(root):
    subprocess.run(["rm", "-rf", "--", root], check=False)
