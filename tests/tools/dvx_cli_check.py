#!/usr/bin/env python3
"""dvx seen from outside.

Key files are read and written here from the format's definition alone
(hashlib for SHA-1, the openssl command for AES-256-ECB), so a change in what
dvx writes or accepts is caught against an implementation that shares no
code with it.

usage: dvx_cli_check.py <dvx> <openssl>
"""
import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

DVX, OPENSSL = sys.argv[1], sys.argv[2]
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def aes(key, data, decrypt=False):
    args = [OPENSSL, "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()] + (["-d"] if decrypt else [])
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def material(k):  # key material repeated with 0xCA separators, cut at 32 bytes
    out = b""
    while len(out) < 32:
        out += k + b"\xca"
    return out[:32]


def g(s):
    return hashlib.sha1(hashlib.sha1(s).digest() + bytes(44)).digest()


def k5(user_bytes, password_bytes):
    return g(hashlib.sha1(user_bytes).digest() + hashlib.sha1(password_bytes).digest())


def to_text(b):
    return base64.b64encode(b).decode().replace("+", "[").replace("/", ".").replace("=", "]")


def from_text(t):
    t = t.split("]")[0].replace("[", "+").replace(".", "/")
    return base64.b64decode(t + "=" * (-len(t) % 4))


def edc_buffer(data):
    length = 16 * ((len(data) + 25 + 15) // 16)
    pad = length - len(data) - 25
    return data + b" " * pad + struct.pack(">I", len(data)) + hashlib.sha1(data).digest() + b"\x01"


def write_keyfile(path, key, user_bytes, password_bytes):
    value = to_text(aes(material(k5(user_bytes, password_bytes)), edc_buffer(key)))
    with open(path, "wb") as f:
        f.write(b"PseudoBio=" + value.encode() + b"\n")


def read_keyfile(path, user_bytes, password_bytes):
    content = open(path, "rb").read()
    line = content.split(b"PseudoBio=", 1)[1].split(b"\n", 1)[0].decode()
    clear = aes(material(k5(user_bytes, password_bytes)), from_text(line), decrypt=True)
    if clear[-1] != 1:
        return None
    n = struct.unpack(">I", clear[-25:-21])[0]
    if hashlib.sha1(clear[:n]).digest() != clear[-21:-1]:
        return None
    return clear[:n]


def dvx(*args, stdin=""):
    return subprocess.run([DVX, *args], input=stdin.encode(), capture_output=True)


def u16(s):
    return s.encode("utf-16-le")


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
        check(r.stderr.decode() == "DecryptText [PseudoBio] failed (536870935).\n\nDecryption failed.\n"
              or "(536870915)" in r.stderr.decode(), f"wrong password message: {r.stderr!r}")
        r = dvx("create-key", path, "--user", "Zoë", "--password-stdin", stdin="pässwörd and more\n")
        check(r.returncode == 1 and b"already exists" in r.stderr, "an existing key file is not replaced")
        check(read_keyfile(path, u16("Zoë"), u16("pässwörd and more")) == key, "and keeps its key")
        r = dvx("create-key", path, "--user", "Zoë", "--password-stdin", "--force", stdin="pässwörd and more\n")
        check(r.returncode == 0 and read_keyfile(path, u16("Zoë"), u16("pässwörd and more")) != key,
              "--force replaces it with a new key")
        r = dvx("create-key", os.path.join(d, "short.uky"), "--user", "ab", "--password-stdin", stdin="cdefgh\n")
        check(r.returncode == 1 and b"at least 16 characters" in r.stderr, "credential minimum")
        check(not os.path.exists(os.path.join(d, "short.uky")), "nothing written below the minimum")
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

    print("dvx check:", "FAILED" if failures else "all as expected")
    return 1 if failures else 0


sys.exit(main())
