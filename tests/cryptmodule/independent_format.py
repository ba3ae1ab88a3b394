#!/usr/bin/env python3
"""Checks qelcrypt's formats against an independent reading of them.

The library is called through ctypes, as any C caller would; the expected
bytes are built here from the format's definition with hashlib and the
openssl command (AES-256-ECB without padding). Files written here with other
chunk sizes must open in the library too.

usage: independent_format.py <libqelcrypt.so> <openssl>
"""
import ctypes
import hashlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qelformat  # noqa: E402
from qelformat import aes, buffer_plaintext, expected_file, to_text  # noqa: E402

lib = ctypes.CDLL(sys.argv[1])
qelformat.OPENSSL = sys.argv[2]
u32 = ctypes.c_uint32
for name in ("_InitializeCryptoContext", "_EncryptAFile", "_DecryptAFile", "_EncryptText", "_MakeK5", "_MakeU5"):
    getattr(lib, name).restype = u32

failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def context(key, edc):
    ctx = ctypes.c_void_p()
    rc = lib._InitializeCryptoContext(key, len(key), 1 if edc else 0, ctypes.byref(ctx))
    assert rc == 0, rc
    return ctx


def main():
    key = bytes((i * 13 + 5) & 0xFF for i in range(32))
    with tempfile.TemporaryDirectory() as d:
        plain_path, enc_path, back_path = (os.path.join(d, n).encode() for n in ("p", "p.dvx", "back"))
        # What the library writes is byte for byte what the definition gives.
        for size in (1, 11, 12, 100, 524288, 524289, 1200000):
            for edc in (False, True):
                plain = os.urandom(size)
                open(plain_path, "wb").write(plain)
                ctx = context(key, edc)
                check(lib._EncryptAFile(ctx, plain_path, enc_path) == 0, f"encrypt {size} {edc}")
                got = open(enc_path, "rb").read()
                check(got == expected_file(key, plain, edc), f"file bytes for {size} bytes, edc {edc}")
                lib._DeleteCryptoContext(ctx)

        # Files made here with other chunk sizes open in the library.
        for size, piece, edc in ((1000, 59, False), (5000, 300, True), (70000, 65536, True)):
            plain = os.urandom(size)
            open(enc_path, "wb").write(expected_file(key, plain, edc, piece))
            ctx = context(key, False)
            check(lib._DecryptAFile(ctx, enc_path, back_path) == 0, f"decrypt chunk piece {piece}")
            check(open(back_path, "rb").read() == plain, f"plaintext with piece {piece}")
            lib._DeleteCryptoContext(ctx)

        # The text form is the encrypted buffer in Base64 with [ . ] for + / =.
        for n in (0, 5, 11, 40):
            for edc in (False, True):
                ctx = context(key, edc)
                data = os.urandom(n)
                out = ctypes.create_string_buffer(256)
                length = u32(256)
                check(lib._EncryptText(ctx, data, n, out, ctypes.byref(length)) == 0, "text")
                want = to_text(aes(key, buffer_plaintext(data, edc)))
                check(out.raw[:length.value].decode() == want, f"text form of {n} bytes, edc {edc}")
                lib._DeleteCryptoContext(ctx)

    # K5 = G(H(user) || H(password)), G(s) = SHA-1(SHA-1(s) || 44 zero bytes).
    g = qelformat.g
    user, password = "Zoë".encode("utf-16-le") + b"\0\0", "pässwörd!".encode("utf-16-le")
    k5 = ctypes.create_string_buffer(20)
    check(lib._MakeK5(user, len(user), password, len(password), k5) == 0, "K5")
    check(k5.raw == g(hashlib.sha1(user).digest() + hashlib.sha1(password).digest()), "K5 value")
    u5 = ctypes.create_string_buffer(20)
    check(lib._MakeU5(user, len(user), password, len(password), u5) == 0, "U5")
    check(u5.raw == g(aes(qelformat.material(k5.raw), buffer_plaintext(user, False))), "U5 value")

    print("independent format check:", "FAILED" if failures else "all formats match")
    return 1 if failures else 0


sys.exit(main())
