#!/usr/bin/env python3
"""dvx killed in the middle of encrypt and decrypt.

A tree of small files and a few large ones is encrypted and decrypted while
dvx is killed again and again: at random moments, and at fixed steps of the
shredder (the disk flushed and shredding about to begin; the plaintext partly
overwritten under its name; the shredder's renames done and the deletion
not), and at a simulated power loss (the shredder's renames, which had not
reached the disk, undone: a wholly overwritten plaintext under its own name
and size beside its encrypted file). After every kill nothing may be lost,
and one more run of the same command must leave every file in exactly one
form with no other names and no records of work.

Then the same folder of 300 files killed at the fifth shred, three files
that the run had not reached edited in place after the crash: the next run
keeps every edit (both forms of an edited file stay, and it says so). And a
dvx built for users ignores the kill points.

usage: dvx_kill_check.py <dvx-killable> <dvx>
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

DVX = sys.argv[1]
RELEASE_DVX = sys.argv[2]
failures = 0
rng = random.Random(int(os.environ.get("DVX_KILL_SEED", "23")))


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def make_tree(root):
    originals = {}
    for i in range(120):
        folder = os.path.join(root, f"d{i % 4}")
        os.makedirs(folder, exist_ok=True)
        data = os.urandom(rng.randrange(1, 6000))
        path = os.path.join(folder, f"small {i}.txt")
        open(path, "wb").write(data)
        originals[os.path.relpath(path, root)] = data
    for i in range(3):
        data = os.urandom(6 << 20)
        path = os.path.join(root, f"large{i}.bin")
        open(path, "wb").write(data)
        originals[os.path.relpath(path, root)] = data
    return originals


def names(root):
    out = set()
    for folder, _, files in os.walk(root):
        for name in files:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def recoverable(root, originals, what):
    """Every original is there whole as a plaintext, or has its encrypted file."""
    present = names(root)
    for rel, data in originals.items():
        plain = os.path.join(root, rel)
        whole = rel in present and open(plain, "rb").read() == data
        check(whole or rel + ".dvx" in present, f"{what}: {rel} lost")


def one_form(root, originals, encrypted, what):
    want = {rel + ".dvx" if encrypted else rel for rel in originals}
    have = names(root)
    check(have == want, f"{what}: names left {sorted(have ^ want)[:6]}")
    for rel in have:
        try:
            os.getxattr(os.path.join(root, rel), "user.drovanix.work")
            check(False, f"{what}: {rel} keeps a record of work")
        except OSError:
            pass


def run(args, password, kill_after=None, env=None, program=None):
    p = subprocess.Popen([program or DVX, *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=env)
    p.stdin.write(password.encode() + b"\n")
    p.stdin.close()
    if kill_after is not None:
        time.sleep(kill_after)
        p.send_signal(signal.SIGKILL)
    err = p.stderr.read()
    p.wait()
    return p.returncode, err.decode(errors="replace")


def names_encrypted_round(d, creds, span):
    """Random kills while the names are encrypted too: the names on the disk
    say nothing of the files, so only a whole round trip tells."""
    root = os.path.join(d, "names")
    originals = make_tree(root)
    encrypt = ["encrypt", root, "--encrypt-names", *creds]
    for k in range(3):
        what = f"names encrypted, kill {k}"
        run(encrypt, "kill password", kill_after=rng.uniform(0.3, 0.95) * span)
        rc, err = run(encrypt, "kill password")
        check(rc == 0 and "Failed" not in err, f"{what}: the next run failed: {err}")
        have = names(root)
        check(len(have) == len(originals) and all(n.endswith(".dvx") for n in have), f"{what}: {sorted(have)[:6]}")
        for rel in have:
            try:
                os.getxattr(os.path.join(root, rel), "user.drovanix.work")
                check(False, f"{what}: {rel} keeps a record of work")
            except OSError:
                pass
        rc, err = run(["decrypt", root, *creds], "kill password")
        check(rc == 0, f"{what}: decrypt failed: {err}")
        for rel, data in originals.items():
            p = os.path.join(root, rel)
            check(os.path.exists(p) and open(p, "rb").read() == data, f"{what}: {rel} not restored")


def untouched_files_keep_their_edits(d, creds):
    root = os.path.join(d, "edits")
    os.makedirs(root)
    originals = {}
    for i in range(1, 301):
        data = os.urandom(2000)
        open(os.path.join(root, f"n{i}.txt"), "wb").write(data)
        originals[f"n{i}.txt"] = data
    env = dict(os.environ, DVX_TEST_KILL_AT="open:5")
    rc, err = run(["encrypt", root, *creds], "kill password", env=env)
    check(rc == -signal.SIGKILL, f"edits: not killed ({rc}) {err}")
    # Three files the run never reached, edited in place, same size.
    pending = sorted(n for n in originals if os.path.exists(os.path.join(root, n)))
    edited = {}
    for name in (pending[-1], pending[-2], pending[-3]):
        with open(os.path.join(root, name), "r+b") as f:
            f.write(b"EDITED AFTER THE CRASH")
        edited[name] = open(os.path.join(root, name), "rb").read()
    last = pending[-1]
    rc, err = run(["decrypt", os.path.join(root, last + ".dvx"), *creds], "kill password")
    for name, data in edited.items():
        path = os.path.join(root, name)
        check(os.path.exists(path) and open(path, "rb").read() == data, f"edits: the edit of {name} is gone")
        check(os.path.exists(os.path.join(root, name + ".dvx")), f"edits: {name}.dvx is gone")
        check(os.path.join(root, name) in err, f"edits: {name} not named in: {err}")
    # Nothing else lost: one more run brings every other file back whole.
    others = [os.path.join(root, n + ".dvx") for n in originals
              if n not in edited and os.path.exists(os.path.join(root, n + ".dvx"))]
    rc, err = run(["decrypt", *others, *creds], "kill password")
    check(rc == 0, f"edits: decrypting the others failed: {err}")
    for name, data in originals.items():
        if name in edited:
            continue
        path = os.path.join(root, name)
        check(os.path.exists(path) and open(path, "rb").read() == data, f"edits: {name} not whole")


def release_ignores_kill_points(d, creds):
    root = os.path.join(d, "release")
    os.makedirs(root)
    for i in range(3):
        open(os.path.join(root, f"r{i}.txt"), "wb").write(os.urandom(100))
    env = dict(os.environ, DVX_TEST_KILL_AT="open:1")
    rc, err = run(["encrypt", root, *creds], "kill password", env=env, program=RELEASE_DVX)
    check(rc == 0, f"the release dvx obeyed DVX_TEST_KILL_AT ({rc}): {err}")
    check(sorted(os.listdir(root)) == [f"r{i}.txt.dvx" for i in range(3)], f"release: {os.listdir(root)}")


def main():
    with tempfile.TemporaryDirectory(prefix="dvx-kill-") as d:
        key = os.path.join(d, "k.uky")
        creds = ["--key-file", key, "--user", "kill user", "--password-stdin"]
        rc, err = run(["create-key", key, "--user", "kill user", "--password-stdin"], "kill password")
        check(rc == 0, f"create-key: {err}")
        root = os.path.join(d, "tree")
        originals = make_tree(root)

        # How long a whole run takes here, so that the random kills fall inside one.
        spans = {}
        for direction in ("encrypt", "decrypt"):
            started = time.monotonic()
            rc, err = run([direction, root, *creds], "kill password")
            spans[direction] = time.monotonic() - started
            check(rc == 0, f"{direction}: {err}")
        finished_seen = False
        for direction in ("encrypt", "decrypt"):
            encrypting = direction == "encrypt"
            moments = [("random", rng.uniform(0.3, 0.95) * spans[direction]) for _ in range(4)]
            if encrypting:
                moments += [("open", 3), ("write", 5), ("delete", 2), ("write", 90), ("power", 4), ("power", 121)]
            for index, (kind, when) in enumerate(moments):
                what = f"{direction} killed at {kind} {when:.2f}" if kind == "random" else f"{direction} at {kind}:{when}"
                env = dict(os.environ)
                if kind == "random":
                    rc, err = run([direction, root, *creds], "kill password", kill_after=when)
                else:
                    env["DVX_TEST_KILL_AT"] = f"{kind}:{when}"
                    rc, err = run([direction, root, *creds], "kill password", env=env)
                    check(rc == -signal.SIGKILL, f"{what}: not killed ({rc}) {err}")
                recoverable(root, originals, what)
                # One more run of the same command finishes everything.
                rc, err = run([direction, root, *creds], "kill password")
                check(rc == 0, f"{what}: the next run failed: {err}")
                check("Failed" not in err, f"{what}: {err}")
                finished_seen |= "left by an interrupted run" in err
                one_form(root, originals, encrypting, what)
                # Back to where the next kill starts.
                if index < len(moments) - 1:
                    back = "decrypt" if encrypting else "encrypt"
                    rc, err = run([back, root, *creds], "kill password")
                    check(rc == 0, f"{what}: going back failed: {err}")
                    one_form(root, originals, not encrypting, f"{what}, back")
        check(finished_seen, "no run said it finished an interrupted run's files")
        names_encrypted_round(d, creds, spans["encrypt"])
        untouched_files_keep_their_edits(d, creds)
        release_ignores_kill_points(d, creds)
        # Whatever happened, every file comes back whole.
        for rel, data in originals.items():
            p = os.path.join(root, rel)
            check(os.path.exists(p) and open(p, "rb").read() == data, f"{rel} not restored")
    print("dvx kill check:", "FAILED" if failures else "passed")
    return 1 if failures else 0


sys.exit(main())
