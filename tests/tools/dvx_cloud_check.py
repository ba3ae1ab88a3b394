#!/usr/bin/env python3
"""dvx cloud against rclone serving WebDAV on a free loopback port.

A folder tree goes up and comes back with its bytes, the server holding only
encrypted files; the login refusal, the conflict rule and the folder
commands are checked by their exit codes and texts.

usage: dvx_cloud_check.py <dvx>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DVX = sys.argv[1]
USER, PASSWORD = "me@example.org", "cloud-Pa55word"
KEY_USER, KEY_PASSWORD = "file user", "file password"
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(root, log):
    port = free_port()
    proc = subprocess.Popen(["rclone", "serve", "webdav", root, "--addr", f"127.0.0.1:{port}", "--user", USER,
                             "--pass", PASSWORD], stdout=log, stderr=log)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("rclone did not start")


def files_of(root):
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def main():
    if not shutil.which("rclone"):
        print("rclone is not installed")
        return 1
    d = tempfile.mkdtemp(prefix="dvx-cloud-")
    served = os.path.join(d, "served")
    os.makedirs(served)
    log = open(os.path.join(d, "rclone.log"), "wb")
    proc, url = start_server(served, log)
    env = dict(os.environ, TMPDIR=os.path.join(d, "tmp"))
    os.makedirs(env["TMPDIR"])

    def dvx(*args, stdin=""):
        return subprocess.run([DVX, "cloud", *args, "--server", url, "--email", USER, "--password-stdin"],
                              input=stdin.encode(), capture_output=True, env=env, timeout=120)

    try:
        key = os.path.join(d, "key.uky")
        r = subprocess.run([DVX, "create-key", key, "--user", KEY_USER, "--password-stdin"],
                           input=(KEY_PASSWORD + "\n").encode(), capture_output=True)
        check(r.returncode == 0, f"create-key: {r.stderr}")
        creds = ["--key-file", key, "--user", KEY_USER]
        both = PASSWORD + "\n" + KEY_PASSWORD + "\n"

        r = subprocess.run([DVX, "cloud", "--help"], capture_output=True)
        check(r.returncode == 0 and b"dvx cloud upload" in r.stdout, "help")
        r = subprocess.run([DVX, "cloud", "upload", "x"], capture_output=True)
        check(r.returncode == 2, f"usage error: {r.returncode}")

        r = dvx("list", stdin="wrong password\n")
        check(r.returncode == 1 and b"could not log you in with the supplied email address and password" in r.stderr,
              f"refused login: {r.returncode} {r.stderr}")

        # A tree of plain files and one already encrypted file goes up.
        src = os.path.join(d, "src", "Reports")
        os.makedirs(os.path.join(src, "2011", "empty"))
        tree = {"a.txt": os.urandom(3000), os.path.join("2011", "budget.xls"): os.urandom(70000), "b.txt": b""}
        for rel, data in tree.items():
            open(os.path.join(src, rel), "wb").write(data)
        r = dvx("mkdir", "/Up", stdin=PASSWORD + "\n")
        check(r.returncode == 0 and os.path.isdir(os.path.join(served, "Up")), f"mkdir: {r.stderr}")
        r = dvx("upload", src, "--to", "/Up", *creds, "--encrypt-names", stdin=both)
        check(r.returncode == 0, f"upload: {r.stderr}")
        up = files_of(os.path.join(served, "Up"))
        # An empty file has no encrypted form and goes as it is.
        sealed = [p for p in up if p != os.path.join("Reports", "b.txt")]
        check(len(up) == 3 and all(os.path.basename(p).startswith("orv") and p.endswith(".dvx") for p in sealed),
              f"only encrypted names on the server: {sorted(up)}")
        check(all(data not in v for v in up.values() for data in tree.values() if data), "no plaintext on the server")
        check(os.path.isdir(os.path.join(served, "Up", "Reports", "2011", "empty")), "empty folder uploaded")
        check(files_of(src).keys() == tree.keys(), "sources kept without --cut")
        check(os.listdir(env["TMPDIR"]) == [], f"no copies left: {os.listdir(env['TMPDIR'])}")


        r = dvx("list", "/Up/Reports", *creds, stdin=both)
        check(r.returncode == 0 and b"-> a.txt.dvx" in r.stdout and b"2011/" in r.stdout, f"list: {r.stdout}")

        # Again: refused by name, then skipped.
        r = dvx("upload", os.path.join(src, "a.txt"), "--to", "/Up/Reports", *creds, "--encrypt-names", stdin=both)
        check(r.returncode == 1 and b"already exists" in r.stderr, f"conflict refused: {r.returncode} {r.stderr}")
        r = dvx("upload", os.path.join(src, "a.txt"), "--to", "/Up/Reports", *creds, "--encrypt-names", "--skip",
                stdin=both)
        check(r.returncode == 0, f"conflict skipped: {r.stderr}")

        # It comes back as the same tree with the same bytes.
        back = os.path.join(d, "back")
        r = dvx("download", "/Up/Reports", "--to", back, *creds, stdin=both)
        check(r.returncode == 0, f"download: {r.stderr}")
        check(files_of(os.path.join(back, "Reports")) == tree, f"round trip: {sorted(files_of(back))}")
        check(os.path.isdir(os.path.join(back, "Reports", "2011", "empty")), "empty folder downloaded")
        # The whole account, named by its root: the key given is used.
        everything = os.path.join(d, "everything")
        r = dvx("download", "/", "--to", everything, *creds, stdin=both)
        check(r.returncode == 0, f"download of the root: {r.returncode} {r.stderr}")
        check(files_of(os.path.join(everything, "Up", "Reports")) == tree,
              f"root round trip: {sorted(files_of(everything))}")
        # Without the key's user the message names what is missing.
        r = dvx("download", "/", "--to", os.path.join(d, "nokey"), stdin=PASSWORD + "\n")
        check(r.returncode == 2 and b"--user NAME is required" in r.stderr, f"no user: {r.returncode} {r.stderr}")
        r = dvx("download", "/Up/Reports/2011", "--to", os.path.join(d, "raw"), "--no-decrypt", stdin=PASSWORD + "\n")
        raw = files_of(os.path.join(d, "raw"))
        check(r.returncode == 0 and len(raw) == 1 and next(iter(raw)).endswith(".dvx"), f"no-decrypt: {raw} {r.stderr}")

        r = dvx("rename", "/Up/Reports", "Renamed", stdin=PASSWORD + "\n")
        check(r.returncode == 0 and os.path.isdir(os.path.join(served, "Up", "Renamed")), f"rename: {r.stderr}")
        r = dvx("delete", "/Up/Renamed/2011", stdin=PASSWORD + "\n")
        check(r.returncode == 0 and not os.path.exists(os.path.join(served, "Up", "Renamed", "2011")),
              f"delete: {r.stderr}")
        r = dvx("delete", "/nothing-here", stdin=PASSWORD + "\n")
        check(r.returncode == 1, "delete of a missing path fails")
        # Written in the format the settings name (FileFormat=2: the
        # authenticated one), as the window writes them.
        home2 = os.path.join(d, "home2")
        os.makedirs(os.path.join(home2, ".config", "Orv", "Drovanix"))
        with open(os.path.join(home2, ".config", "Orv", "Drovanix", "Drovanix.ini"), "w") as f:
            f.write("[Config]\nFileFormat=2\n")
        r = subprocess.run([DVX, "cloud", "upload", os.path.join(src, "a.txt"), "--to", "/Up/Renamed", *creds,
                            "--server", url, "--email", USER, "--password-stdin"],
                           input=both.encode(), capture_output=True, env=dict(env, HOME=home2,
                                                                              XDG_CONFIG_HOME=os.path.join(home2, ".config")),
                           timeout=120)
        check(r.returncode == 0, f"upload in format 2: {r.stderr}")
        check(open(os.path.join(served, "Up", "Renamed", "a.txt.dvx"), "rb").read(8) == b"\x89DVX\r\n\x1a\n",
              "the setting's format 2 on the server")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)
    print("failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
