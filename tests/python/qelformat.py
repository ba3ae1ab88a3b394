"""The system's formats written down independently of the C++ code.

hashlib gives SHA-1, the openssl command gives AES-256-ECB without padding;
everything else (buffers, text form, key material, key derivation, key files,
encrypted files and names) is built here from the definitions, so the tests
that use it check the C++ code against a reading that shares nothing with it.
"""
import base64
import hashlib
import struct
import subprocess

OPENSSL = "openssl"


def aes(key, data, decrypt=False):
    args = [OPENSSL, "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()] + (["-d"] if decrypt else [])
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def material(k):
    """Key material repeated with 0xCA separators, cut at 32 bytes."""
    k = k[:32]
    out = b""
    while len(out) < 32:
        out += k + b"\xca"
    return out[:32]


def g(seed):
    """First output of the FIPS 186-2 generator seeded with seed."""
    return hashlib.sha1(hashlib.sha1(seed).digest() + bytes(44)).digest()


def k5(user_bytes, password_bytes):
    return g(hashlib.sha1(user_bytes).digest() + hashlib.sha1(password_bytes).digest())


def buffer_plaintext(data, edc):
    e = 20 if edc else 0
    length = 16 * ((len(data) + 5 + e + 15) // 16)
    out = data + b" " * (length - len(data) - 5 - e) + struct.pack(">I", len(data))
    if edc:
        out += hashlib.sha1(data).digest()
    return out + (b"\x01" if edc else b"\x00")


def encrypt_buffer(key, data, edc):
    return aes(material(key), buffer_plaintext(data, edc))


def decrypt_buffer(key, data):
    """The plaintext of an encrypted buffer, or None when its checks fail."""
    clear = aes(material(key), data, decrypt=True)
    if clear[-1] == 1:
        n = struct.unpack(">I", clear[-25:-21])[0]
        return clear[:n] if n <= len(clear) and hashlib.sha1(clear[:n]).digest() == clear[-21:-1] else None
    n = struct.unpack(">I", clear[-5:-1])[0]
    return clear[:n] if n <= len(clear) else None


def to_text(b):
    return base64.b64encode(b).decode().replace("+", "[").replace("/", ".").replace("=", "]")


def from_text(t):
    t = t.split("]")[0].replace("[", "+").replace(".", "/")
    return base64.b64decode(t + "=" * (-len(t) % 4))


def expected_file(key, plain, edc, piece_size=524288):
    p = min(len(plain), piece_size)
    pieces = [plain[i:i + p] for i in range(0, len(plain), p)]
    chunk = 16 * ((p + 5 + (20 if edc else 0) + 15) // 16)
    header = bytes([12, 1, 0, 1, 1 if edc else 0, 0, 0, 0]) + struct.pack("<I", chunk)
    return header + aes(material(key), b"".join(buffer_plaintext(x, edc) for x in pieces))


def decrypt_file(key, data):
    h = data[0]
    chunk = struct.unpack("<I", data[8:12])[0]
    out = b""
    for i in range(h, len(data), chunk):
        piece = decrypt_buffer(key, data[i:i + chunk])
        if piece is None:
            return None
        out += piece
    return out


def write_keyfile(path, key, user_bytes, password_bytes):
    value = to_text(encrypt_buffer(k5(user_bytes, password_bytes), key, True))
    with open(path, "wb") as f:
        f.write(b"PseudoBio=" + value.encode() + b"\n")


def read_keyfile(path, user_bytes, password_bytes):
    content = open(path, "rb").read()
    line = content.split(b"PseudoBio=", 1)[1].split(b"\n", 1)[0].decode()
    return decrypt_buffer(k5(user_bytes, password_bytes), from_text(line))


def encrypted_name(key, plain_name):
    return "orv" + to_text(encrypt_buffer(key, plain_name.encode("utf-16-le"), False)) + ".dvx"


def decrypt_name(key, name):
    if not name.startswith("orv"):
        return None
    plain = decrypt_buffer(key, from_text(name[3:-4]))
    return None if plain is None else plain.decode("utf-16-le")
