#!/usr/bin/env python3
"""dvx seen from outside.

Key files are read and written here from the format's definition alone
(hashlib for SHA-1, the openssl command for AES-256-ECB), so a change in what
dvx writes or accepts is caught against an implementation that shares no
code with it.

usage: dvx_cli_check.py <dvx> <openssl>
"""
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qelformat  # noqa: E402
from qelformat import read_keyfile, to_text, write_keyfile  # noqa: E402

DVX = sys.argv[1]
qelformat.OPENSSL = sys.argv[2]
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def dvx(*args, stdin=""):
    # A hang (a pipe read as a file) fails the check instead of the whole run.
    try:
        return subprocess.run([DVX, *args], input=stdin.encode(), capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess([DVX, *args], -1, b"", b"timed out")


def u16(s):
    return s.encode("utf-16-le")


def tree_state(root):
    """Every file under root: relative path -> (content, mode, mtime_ns)."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            st = os.stat(p)
            out[os.path.relpath(p, root)] = (open(p, "rb").read(), st.st_mode & 0o7777, st.st_mtime_ns)
    return out


def make_tree(root, count):
    os.makedirs(os.path.join(root, "sub", "deeper"), exist_ok=True)
    for i in range(count):
        folder = ["", "sub", os.path.join("sub", "deeper")][i % 3]
        p = os.path.join(root, folder, f"file {i}.txt")
        open(p, "wb").write(os.urandom(i * 97 % 5000 + 1))
        os.utime(p, ns=(1_500_000_000_000_000_000 + i, 1_600_000_000_123_456_789 + i))
        if i % 5 == 0:
            os.chmod(p, 0o444)
    open(os.path.join(root, "empty"), "wb").close()


def check_files(d):
    key_path = os.path.join(d, "files.uky")
    creds = ["--key-file", key_path, "--user", "file user", "--password-stdin"]
    r = dvx("create-key", key_path, "--user", "file user", "--password-stdin", stdin="file password\n")
    check(r.returncode == 0, "key for the file tests")
    key = read_keyfile(key_path, "file user".encode("utf-16-le"), "file password".encode("utf-16-le"))

    for names, edc in ((False, False), (True, True), (True, False)):
        root = os.path.join(d, f"tree-{names}-{edc}")
        make_tree(root, 12)
        before = tree_state(root)
        extra = (["--encrypt-names"] if names else []) + (["--edc"] if edc else [])
        r = dvx("encrypt", root, *creds, *extra, stdin="file password\n")
        check(r.returncode == 0, f"encrypt tree {names} {edc}: {r.stderr}")
        after = tree_state(root)
        check(set(after) == {"empty"} | {n for n in after if n.endswith(".dvx")}, "only .dvx files and the empty one")
        # An independent reading restores every file from what dvx wrote.
        for rel, (content, mode, mtime) in after.items():
            if rel == "empty":
                continue
            folder, name = os.path.split(rel)
            plain_name = qelformat.decrypt_name(key, name) if names else name[:-4]
            original = before[os.path.join(folder, plain_name)]
            check(qelformat.decrypt_file(key, content) == original[0], f"independent decryption of {rel}")
            check((mode, mtime) == original[1:], f"mode and time carried to {rel}")
            check(content[4] == (1 if edc else 0), "EDC flag")
        r = dvx("decrypt", root, *creds, stdin="file password\n")
        check(r.returncode == 0, f"decrypt tree: {r.stderr}")
        check(tree_state(root) == before, f"round trip bit for bit with modes and times ({names}, {edc})")

    # Names that are not UTF-8 are names like any other: each file is encrypted
    # and comes back under the same bytes, named in a folder or by itself.
    for names in (False, True):
        root = os.path.join(d, f"bytes-{names}").encode()
        os.makedirs(root + b"/sub\xfe")
        for rel in (b"bad\xff.txt", b"sub\xfe/caf\xe9 \xc0\xaf.txt", b"ok.txt"):
            open(os.path.join(root, rel), "wb").write(os.urandom(100) + rel)
        before = tree_state(root)
        extra = ["--encrypt-names"] if names else []
        r = dvx("encrypt", root, *creds, *extra, stdin="file password\n")
        check(r.returncode == 0, f"encrypt names that are not UTF-8 ({names}): {r.stderr}")
        check(all(n.endswith(b".dvx") for n in tree_state(root)), f"every such file encrypted ({names})")
        r = dvx("decrypt", root, *creds, stdin="file password\n")
        check(r.returncode == 0 and tree_state(root) == before, f"and back under the same bytes ({names}): {r.stderr}")
    single = os.path.join(root, b"bad\xff.txt")
    r = dvx("encrypt", single, *creds, stdin="file password\n")
    check(r.returncode == 0 and os.path.exists(single + b".dvx") and not os.path.exists(single),
          f"such a file named on the command line: {r.stderr}")

    # Files made here, with names made here, open in dvx.
    root = os.path.join(d, "ours")
    os.makedirs(root)
    plain = os.urandom(700000)
    name = qelformat.encrypted_name(key, "from python.bin")
    open(os.path.join(root, name), "wb").write(qelformat.expected_file(key, plain, True))
    r = dvx("decrypt", os.path.join(root, name), *creds, stdin="file password\n")
    check(r.returncode == 0 and open(os.path.join(root, "from python.bin"), "rb").read() == plain,
          f"dvx decrypts an independently written file and name: {r.stderr}")

    # info, decrypt-names, shred.
    r = dvx("encrypt", root, *creds, "--encrypt-names", stdin="file password\n")
    enc = [n for n in os.listdir(root)][0]
    r = dvx("info", os.path.join(root, enc))
    check(r.returncode == 0 and b"header 12 bytes, EDC no, chunk size 524304, 2 chunks" in r.stdout, f"info: {r.stdout}")
    r = dvx("decrypt-names", root, *creds, stdin="file password\n")
    check(r.returncode == 0 and os.listdir(root) == ["from python.bin.dvx"], f"decrypt-names: {os.listdir(root)}")
    victim = os.path.join(d, "victim.txt")
    open(victim, "wb").write(b"secret" * 1000)
    r = dvx("shred", victim, "--passes", "1")
    check(r.returncode == 0 and not os.path.exists(victim), "shred removes the file")
    # A second name shares the blocks: the file is refused and both names keep them.
    open(victim, "wb").write(b"secret" * 1000)
    keeper = os.path.join(d, "victim-inode")
    os.link(victim, keeper)
    r = dvx("shred", victim, "--passes", "1")
    check(r.returncode == 1 and b"hard links" in r.stderr, f"shred refuses a file with other names: {r.stderr}")
    check(open(victim, "rb").read() == open(keeper, "rb").read() == b"secret" * 1000, "both names keep the data")
    os.unlink(keeper)
    os.unlink(victim)

    check_hostile_inputs(d, creds, key)

    # A wrong key stops the batch with the module's message.
    other = os.path.join(d, "other.uky")
    dvx("create-key", other, "--user", "other user", "--password-stdin", stdin="other password\n")
    r = dvx("decrypt", root, "--key-file", other, "--user", "other user", "--password-stdin",
            stdin="other password\n")
    check(r.returncode == 1 and b"Decryption failed." in r.stderr, f"wrong key: {r.stderr}")
    check(os.listdir(root) == ["from python.bin.dvx"], "nothing changed by a wrong key")

    # Ctrl+C stops between two files: every file is whole in one form or the other.
    root = os.path.join(d, "interrupted")
    os.makedirs(root)
    originals = {}
    for i in range(400):
        originals[f"f{i:03}"] = os.urandom(20000)
        open(os.path.join(root, f"f{i:03}"), "wb").write(originals[f"f{i:03}"])
    p = subprocess.Popen([DVX, "encrypt", root, *creds], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(b"file password\n")
    p.stdin.close()
    # The first encrypted name shows the batch under way, with its Ctrl+C
    # handler in place (a slow start must not meet the default action).
    deadline = time.monotonic() + 60
    while p.poll() is None and time.monotonic() < deadline and \
            not any(n.endswith(".dvx") for n in os.listdir(root)):
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=60)
    names = os.listdir(root)
    done = [n for n in names if n.endswith(".dvx")]
    check(p.returncode in (0, 130), f"interrupted exit code {p.returncode}")
    for base, content in originals.items():
        forms = (base in names) + (base + ".dvx" in names)
        check(forms == 1, f"{base} exists in exactly one form")
    for n in done:
        check(qelformat.decrypt_file(key, open(os.path.join(root, n), "rb").read()) == originals[n[:-4]],
              f"{n} is whole")


def check_hostile_inputs(d, creds, key):
    """Pipes, links, other names and damaged files given to the file commands."""
    root = os.path.join(d, "hostile")
    os.makedirs(root)
    pipe = os.path.join(root, "p")
    os.mkfifo(pipe)
    os.mkfifo(os.path.join(root, "q.dvx"))
    nothing = os.path.join(d, "nothing here")
    os.makedirs(nothing)
    for args in (("encrypt", pipe, *creds), ("decrypt", os.path.join(root, "q.dvx"), *creds),
                 ("info", os.path.join(root, "q.dvx")), ("hash", pipe), ("shred", pipe),
                 ("encrypt", nothing, "--key-file", pipe, "--user", "file user",
                  "--password-stdin")):
        r = dvx(*args, stdin="file password\n")
        check(r.returncode == 1, f"dvx {args[0]} refuses a pipe at once: {r.returncode} {r.stderr}")
    check(sorted(os.listdir(root)) == ["p", "q.dvx"], f"the pipes stay: {os.listdir(root)}")

    # A key file is a few hundred bytes; a huge one is refused unread.
    huge = os.path.join(d, "huge.uky")
    open(huge, "wb").write(bytes(64 * 1024 + 1))
    r = dvx("encrypt", root, "--key-file", huge, "--user", "file user", "--password-stdin", stdin="file password\n")
    check(r.returncode == 1 and b"too large" in r.stderr, f"a huge key file is refused: {r.stderr}")

    # A trailing slash does not turn a link to a folder into the folder.
    real = os.path.join(d, "real")
    os.makedirs(real)
    open(os.path.join(real, "inside.txt"), "wb").write(b"inside")
    os.symlink(real, os.path.join(d, "to-real"))
    r = dvx("encrypt", os.path.join(d, "to-real") + "/", *creds, stdin="file password\n")
    check(os.listdir(real) == ["inside.txt"], f"the link's folder is not walked: {os.listdir(real)} {r.stderr}")

    # A file cut after its header is damaged, not empty, and stays.
    cut = os.path.join(root, "cut.txt.dvx")
    open(cut, "wb").write(bytes([12, 1, 0, 1, 0, 0, 0, 0, 16, 0, 0, 0]))
    r = dvx("decrypt", cut, *creds, stdin="file password\n")
    check(r.returncode == 1 and os.path.exists(cut) and not os.path.exists(cut[:-4]),
          f"a header alone does not decrypt: {r.returncode} {r.stderr}")
    r = dvx("info", cut)
    check(r.returncode == 1 and b"damaged" in r.stderr, f"info calls a header alone damaged: {r.stderr}")

    # Run as root over a user's files: the owner stays, set-user-ID does not.
    if os.geteuid() == 0:
        tool = os.path.join(root, "tool")
        open(tool, "wb").write(b"#!/bin/sh\n")
        os.chown(tool, 4321, 4322)
        os.chmod(tool, 0o6755)
        r = dvx("encrypt", tool, *creds, stdin="file password\n")
        st = os.stat(tool + ".dvx")
        check(r.returncode == 0 and (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (4321, 4322, 0o755),
              f"encrypted as root: {st.st_uid} {st.st_gid} {oct(st.st_mode)} {r.stderr}")
        r = dvx("decrypt", tool + ".dvx", *creds, stdin="file password\n")
        st = os.stat(tool)
        check(r.returncode == 0 and (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (4321, 4322, 0o755),
              f"decrypted as root: {st.st_uid} {st.st_gid} {oct(st.st_mode)} {r.stderr}")


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "made by dvx.uky")
        # dvx writes, we read.
        r = dvx("create-key", path, "--user", "Zoë", "--password-stdin", stdin="pässwörd and more\n")
        check(r.returncode == 0, f"create-key: {r.stderr}")
        check(os.path.getsize(path) == 99, "a new key file is 99 bytes")
        check(os.stat(path).st_mode & 0o777 == 0o600, "key file mode 0600")
        key = read_keyfile(path, u16("Zoë"), u16("pässwörd and more"))
        check(key is not None and len(key) == 32, "independent reader opens dvx's key file")

        # We write, dvx reads and rewrites; we read the result.
        ours = os.path.join(d, "ours.uky")
        secret = os.urandom(32)
        write_keyfile(ours, secret, u16("independent"), u16("implementation"))
        r = dvx("update-key", ours, "--user", "independent", "--new-user", "renamed", "--password-stdin",
                stdin="implementation\nbrand new password\n")
        check(r.returncode == 0, f"update-key of our file: {r.stderr}")
        check(read_keyfile(ours, u16("renamed"), u16("brand new password")) == secret, "same key, new credentials")

        # A key file made from the Windows-1252 bytes of the credentials.
        ansi = os.path.join(d, "ansi.uky")
        write_keyfile(ansi, secret, "Müller".encode("cp1252"), "Straße €uro!!".encode("cp1252"))
        r = dvx("update-key", ansi, "--user", "Müller", "--password-stdin", stdin="Straße €uro!!\n\n")
        check(r.returncode == 0, f"ANSI key file opens through the retry: {r.stderr}")
        check(read_keyfile(ansi, u16("Müller"), u16("Straße €uro!!")) == secret, "rewritten from UTF-16")

        # Exit codes and messages.
        r = dvx("update-key", path, "--user", "Zoë", "--password-stdin", stdin="wrong password!!\n\n")
        check(r.returncode == 1, "wrong password exits 1")
        check(r.stderr.decode() == "The key could not be unlocked with the supplied credentials.\n",
              f"wrong password message: {r.stderr!r}")
        r = dvx("create-key", path, "--user", "Zoë", "--password-stdin", stdin="pässwörd and more\n")
        check(r.returncode == 1 and b"already exists" in r.stderr, "an existing key file is not replaced")
        check(read_keyfile(path, u16("Zoë"), u16("pässwörd and more")) == key, "and keeps its key")
        r = dvx("create-key", path, "--user", "Zoë", "--password-stdin", "--force", stdin="pässwörd and more\n")
        check(r.returncode == 0 and read_keyfile(path, u16("Zoë"), u16("pässwörd and more")) != key,
              "--force replaces it with a new key")
        r = dvx("create-key", os.path.join(d, "short.uky"), "--user", "ab", "--password-stdin", stdin="cdefgh\n")
        check(r.returncode == 1 and b"at least 16 characters" in r.stderr, "credential minimum")
        check(not os.path.exists(os.path.join(d, "short.uky")), "nothing written below the minimum")
        # New credentials below the minimum would lock the key away: refused, the file untouched.
        before = open(ours, "rb").read()
        r = dvx("update-key", ours, "--user", "renamed", "--new-user", "robert", "--password-stdin",
                stdin="brand new password\nab\n")
        check(r.returncode == 1 and b"at least 16 characters" in r.stderr, f"update-key minimum: {r.stderr}")
        check(open(ours, "rb").read() == before, "update-key below the minimum writes nothing")
        r = dvx("create-key", os.path.join(d, "sub", "deeper", "k.uky"), "--user", "someone", "--password-stdin",
                stdin="long enough pw\n")
        check(r.returncode == 0, "missing folders are made")
        for args in (["create-key", "x.uky"], ["create-key", "--user"], ["frobnicate"], ["hash"],
                     ["update-key", "--user", "a", "--bogus"]):
            check(dvx(*args).returncode == 2, f"usage error exits 2: {args}")
        for cmd in ("create-key", "update-key", "hash"):
            r = dvx(cmd, "--help")
            check(r.returncode == 0 and r.stdout.startswith(b"usage: dvx " + cmd.encode()), f"{cmd} --help")

        # The default key file is under $XDG_DATA_HOME.
        env_home = tempfile.mkdtemp(dir=d)
        r = subprocess.run([DVX, "create-key", "--user", "default user", "--password-stdin"],
                           input=b"default password\n", capture_output=True,
                           env=dict(os.environ, XDG_DATA_HOME=env_home))
        check(r.returncode == 0 and os.path.exists(os.path.join(env_home, "Orv", "OrvKeyFile.uky")),
              "default key file path")

        # hash: text form, hex, path; empty files are reported and skipped.
        data = os.urandom(3000)
        f1, empty = os.path.join(d, "data.bin"), os.path.join(d, "empty")
        open(f1, "wb").write(data)
        open(empty, "wb").close()
        r = dvx("hash", f1, empty)
        digest = hashlib.sha1(data).digest()
        check(r.returncode == 0, "hash exits 0")
        check(r.stdout.decode() == f"{to_text(digest)}  {digest.hex()}  {f1}\n", f"hash line: {r.stdout!r}")
        check(len(to_text(digest)) == 28, "28-character form")
        check(b"The selected file is empty." in r.stderr, "empty file reported")
        r = dvx("hash", os.path.join(d, "missing"))
        check(r.returncode == 1 and b"(2)." in r.stderr, "missing file fails with code 2")

        check_files(d)

    print("dvx check:", "FAILED" if failures else "all as expected")
    return 1 if failures else 0


sys.exit(main())
