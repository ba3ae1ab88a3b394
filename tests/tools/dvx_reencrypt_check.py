#!/usr/bin/env python3
"""dvx reencrypt killed in the middle, for a change of format, of key, and of both.

A tree with encrypted names in one folder and plain ".dvx" names in the other
is re-encrypted while dvx is killed at fixed moments: a file's new form whole
on the disk without a name, and named beside (or over) the old one, at the
first file and later ones. After every kill each original must still decrypt,
with the old key or the new one, and no plaintext may be on the disk; one
more run must leave every file in the target (format and key) alone, under
its name for that key, with nothing else in the folders. Files are read here
independently of dvx (tests/python), keys from the key files.

usage: dvx_reencrypt_check.py <dvx-killable> <openssl>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qelformat  # noqa: E402
import qelformat2  # noqa: E402

DVX = sys.argv[1]
qelformat.OPENSSL = qelformat2.OPENSSL = sys.argv[2]
failures = 0
USER_A, PASS_A = "reencrypt user", "old password of the test"
USER_B, PASS_B = "reencrypt other", "new password of the test"


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def run(args, *passwords, env=None):
    p = subprocess.run([DVX, *args], input="".join(p + "\n" for p in passwords).encode(), capture_output=True,
                       env=env, timeout=120)
    return p.returncode, p.stderr.decode(errors="replace")


def u16(s):
    return s.encode("utf-16-le")


def open_content(key, data):
    """(format, plaintext) of an encrypted file under key, or None."""
    try:
        if data[:8] == qelformat2.MAGIC:
            return 2, qelformat2.decrypt(key, data)
        plain = qelformat.decrypt_file(key, data)
        return (1, plain) if plain is not None else None
    except Exception:  # noqa: BLE001 - a wrong key gives garbage lengths
        return None


def plain_name(key, name):
    if name.startswith("orv"):
        try:
            return qelformat.decrypt_name(key, name)
        except Exception:  # noqa: BLE001
            return None
    return name[:-4] if name.endswith(".dvx") else None


def files(root):
    out = []
    for folder, _, names in os.walk(root):
        out += [os.path.join(folder, n) for n in names]
    return out


def recovered(root, keys):
    """Every file of the tree opened with the first key that opens it:
    {relative plain path: (key index, format, content)}; None entries for
    files no key opens or that are not encrypted files."""
    out, bad = {}, []
    for path in files(root):
        rel_folder = os.path.relpath(os.path.dirname(path), root)
        name = os.path.basename(path)
        data = open(path, "rb").read()
        for i, key in enumerate(keys):
            if key is None:
                continue
            opened = open_content(key, data)
            plain = plain_name(key, name) if opened else None
            if opened and plain is not None:
                out.setdefault(os.path.join(rel_folder, plain), []).append((i, opened[0], opened[1]))
                break
        else:
            bad.append(os.path.relpath(path, root))
    return out, bad


def make_tree(root, originals_seed):
    originals = {}
    for folder in ("named", "plain"):
        os.makedirs(os.path.join(root, folder))
        for i in range(6):
            data = os.urandom(1 + (i * 7919 + originals_seed) % 9000)
            if i == 5:
                data = os.urandom(200000)
            rel = os.path.join(folder, f"file {i}.txt")
            open(os.path.join(root, rel), "wb").write(data)
            originals[rel] = data
    return originals


def main():
    with tempfile.TemporaryDirectory() as d:
        key_a, key_b = os.path.join(d, "a.uky"), os.path.join(d, "b.uky")
        for path, user, password in ((key_a, USER_A, PASS_A), (key_b, USER_B, PASS_B)):
            rc, err = run(["create-key", path, "--user", user, "--password-stdin"], password)
            check(rc == 0, f"create-key: {err}")
        raw_a = qelformat.read_keyfile(key_a, u16(USER_A), u16(PASS_A))
        raw_b = qelformat.read_keyfile(key_b, u16(USER_B), u16(PASS_B))
        creds = ["--key-file", key_a, "--user", USER_A, "--password-stdin"]

        base = os.path.join(d, "base")
        originals = make_tree(base, 3)
        rc, err = run(["encrypt", os.path.join(base, "named"), "--encrypt-names", *creds], PASS_A)
        check(rc == 0, f"encrypt named: {err}")
        rc, err = run(["encrypt", os.path.join(base, "plain"), *creds], PASS_A)
        check(rc == 0, f"encrypt plain: {err}")

        new_key = ["--new-key-file", key_b, "--new-user", USER_B]
        scenarios = [
            ("format", ["--format", "2"], (PASS_A,), 0, 2),
            ("key", new_key, (PASS_A, PASS_B), 1, 1),
            ("both", ["--format", "2", *new_key], (PASS_A, PASS_B), 1, 2),
        ]
        for what, options, passwords, target_key, target_format in scenarios:
            keys = [raw_a, raw_b]
            for kill in ("written:1", "named:1", "written:5", "named:8", "named:12"):
                label = f"{what}, killed at {kill}"
                root = os.path.join(d, f"{what}-{kill.replace(':', '-')}")
                shutil.copytree(base, root)
                env = dict(os.environ, DVX_TEST_KILL_AT=kill)
                rc, err = run(["reencrypt", root, *creds, *options], *passwords, env=env)
                check(rc == -9, f"{label}: killed ({rc}, {err})")

                got, bad = recovered(root, keys)
                check(not bad, f"{label}: files no key opens, or plaintexts: {bad}")
                for rel, data in originals.items():
                    check(any(c == data for _, _, c in got.get(rel, [])), f"{label}: {rel} lost")

                rc, err = run(["reencrypt", root, *creds, *options], *passwords)
                check(rc == 0, f"{label}: second run ({rc}) {err}")
                only_target = [key if i == target_key else None for i, key in enumerate(keys)]
                got, bad = recovered(root, only_target)
                check(not bad, f"{label}: after the second run, files the target key does not open: {bad}")
                check(len(files(root)) == len(originals), f"{label}: {len(files(root))} files left")
                for rel, data in originals.items():
                    forms = got.get(rel, [])
                    check(len(forms) == 1 and forms[0][2] == data and forms[0][0] == target_key
                          and forms[0][1] == target_format, f"{label}: {rel} is not in the target once")

        # A tree of format 1 files under a new key in format 2 opens with the
        # new key file alone, through dvx too.
        root = os.path.join(d, "done")
        shutil.copytree(base, root)
        rc, err = run(["reencrypt", root, *creds, "--format", "2", *new_key], PASS_A, PASS_B)
        check(rc == 0 and "12 files re-encrypted" in err, f"plain run: {err}")
        rc, err = run(["decrypt", root, "--key-file", key_b, "--user", USER_B, "--password-stdin"], PASS_B)
        check(rc == 0, f"decrypt with the new key: {err}")
        for rel, data in originals.items():
            path = os.path.join(root, rel)
            check(os.path.exists(path) and open(path, "rb").read() == data, f"new key decrypts {rel}")

    print("failures:", failures)
    return 1 if failures else 0


sys.exit(main())
