#!/usr/bin/env python3
"""Checks the authenticated file format (format 2) against an independent
reading of it (tests/python/qelformat2.py: hashlib, hmac and AES blocks from
the openssl command).

The document's vectors reproduce here; what the library writes opens here;
what is written here, with other chunk sizes, opens in the library.

usage: independent_format2.py <libqelcrypt.so> <openssl> <vectors file>
"""
import ctypes
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qelformat2  # noqa: E402

lib = ctypes.CDLL(sys.argv[1])
qelformat2.OPENSSL = sys.argv[2]
u32 = ctypes.c_uint32
for name in ("_InitializeCryptoContext", "_EncryptAFileEx", "_DecryptAFile"):
    getattr(lib, name).restype = u32
lib._EncryptAFileEx.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, u32]

failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def vectors(path):
    cases, case = [], None
    for line in open(path):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        field, _, value = line.partition(" =")
        value = value.strip()
        if field == "name":
            case = {"name": value}
            cases.append(case)
        else:
            case[field] = int(value) if field == "chunk" else bytes.fromhex(value)
    return cases


def main():
    for c in vectors(sys.argv[3]):
        made = qelformat2.encrypt(c["key"], c["plain"], c["salt"], c["chunk"])
        check(made == c["file"], f"vector {c['name']} written independently")
        check(qelformat2.decrypt(c["key"], c["file"]) == c["plain"], f"vector {c['name']} read independently")
    check(len(vectors(sys.argv[3])) == 4, "four vectors")

    key = os.urandom(32)
    ctx = ctypes.c_void_p()
    assert lib._InitializeCryptoContext(key, 32, 0, ctypes.byref(ctx)) == 0
    with tempfile.TemporaryDirectory() as d:
        plain_path, enc_path, back_path = (os.path.join(d, n).encode() for n in ("p", "p.dvx", "back"))
        # What the library writes opens here.
        for size in (1, 65535, 65536, 65537, 140000):
            plain = os.urandom(size)
            open(plain_path, "wb").write(plain)
            check(lib._EncryptAFileEx(ctx, plain_path, enc_path, 2) == 0, f"encrypt {size}")
            data = open(enc_path, "rb").read()
            try:
                check(qelformat2.decrypt(key, data) == plain, f"independent reading of {size} bytes")
            except qelformat2.Refused as e:
                check(False, f"independent reading of {size} bytes: {e}")

        # What is written here opens in the library, whatever the chunk size.
        for size, chunk in ((0, 16), (100, 16), (5000, 1000), (3000, 1500), (70000, 65536)):
            plain = os.urandom(size)
            open(enc_path, "wb").write(qelformat2.encrypt(key, plain, os.urandom(32), chunk))
            check(lib._DecryptAFile(ctx, enc_path, back_path) == 0, f"library reads {size} bytes in chunks of {chunk}")
            check(open(back_path, "rb").read() == plain, f"plaintext of {size} bytes in chunks of {chunk}")
    lib._DeleteCryptoContext(ctx)

    print("failures:", failures)
    return 1 if failures else 0


sys.exit(main())
