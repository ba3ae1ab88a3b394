#!/usr/bin/env python3
"""Checks qelcrypt's formats against an independent reading of them.

The library is called through ctypes, as any C caller would; the expected
bytes are built here from the format's definition with hashlib and the
openssl command (AES-256-ECB without padding). Files written here with other
chunk sizes must open in the library too.

usage: independent_format.py <libqelcrypt.so> <openssl>
"""
import base64
import ctypes
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

lib = ctypes.CDLL(sys.argv[1])
OPENSSL = sys.argv[2]
u32 = ctypes.c_uint32
for name in ("_InitializeCryptoContext", "_EncryptAFile", "_DecryptAFile", "_EncryptText", "_MakeK5", "_MakeU5"):
    getattr(lib, name).restype = u32

failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def aes(key, data, decrypt=False):
    args = [OPENSSL, "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def buffer_plaintext(piece, edc):
    e = 20 if edc else 0
    length = 16 * ((len(piece) + 5 + e + 15) // 16)
    pad = length - len(piece) - 5 - e
    out = piece + b" " * pad + struct.pack(">I", len(piece))
    if edc:
        out += hashlib.sha1(piece).digest()
    return out + (b"\x01" if edc else b"\x00")


def expected_file(key, plain, edc, piece_size=524288):
    p = min(len(plain), piece_size)
    pieces = [plain[i:i + p] for i in range(0, len(plain), p)]
    chunk = 16 * ((p + 5 + (20 if edc else 0) + 15) // 16)
    header = bytes([12, 1, 0, 1, 1 if edc else 0, 0, 0, 0]) + struct.pack("<I", chunk)
    return header + aes(key, b"".join(buffer_plaintext(x, edc) for x in pieces))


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
                want = base64.b64encode(aes(key, buffer_plaintext(data, edc))).decode()
                want = want.replace("+", "[").replace("/", ".").replace("=", "]")
                check(out.raw[:length.value].decode() == want, f"text form of {n} bytes, edc {edc}")
                lib._DeleteCryptoContext(ctx)

    # K5 = G(H(user) || H(password)), G(s) = SHA-1(SHA-1(s) || 44 zero bytes).
    def g(s):
        return hashlib.sha1(hashlib.sha1(s).digest() + bytes(44)).digest()

    user, password = "Zoë".encode("utf-16-le") + b"\0\0", "pässwörd!".encode("utf-16-le")
    k5 = ctypes.create_string_buffer(20)
    check(lib._MakeK5(user, len(user), password, len(password), k5) == 0, "K5")
    check(k5.raw == g(hashlib.sha1(user).digest() + hashlib.sha1(password).digest()), "K5 value")
    u5 = ctypes.create_string_buffer(20)
    check(lib._MakeU5(user, len(user), password, len(password), u5) == 0, "U5")
    material = (k5.raw + b"\xca" + k5.raw)[:32]
    check(u5.raw == g(aes(material, buffer_plaintext(user, False))), "U5 value")

    print("independent format check:", "FAILED" if failures else "all formats match")
    return 1 if failures else 0


sys.exit(main())
