"""The authenticated file format (format 2) written down independently of
the C++ code.

hashlib and hmac give SHA-256 and HKDF; AES-256-GCM is built here from
AES-256 blocks that the openssl command computes (the counter blocks are
encrypted in ECB mode, GHASH is done in Python), so what these functions
read and write shares nothing with the library but the definition.
"""
import hashlib
import hmac
import struct
import subprocess

OPENSSL = "openssl"

MAGIC = bytes.fromhex("894456580d0a1a0a")
VERSION = 2
HEADER_SIZE = 80
TAG_SIZE = 16
INFO = b"Drovanix file format 2"
DEFAULT_CHUNK = 65536


class Refused(Exception):
    """A file this reader refuses; `code` is what the library reports."""

    def __init__(self, code, why):
        super().__init__(f"{code:#x}: {why}")
        self.code = code


def aes_blocks(key, data):
    args = [OPENSSL, "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()]
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def file_keys(user_key, salt):
    okm = hkdf_sha256(user_key, salt, INFO, 64)
    return okm[:32], okm[32:]


def _gmul(x, y):
    r = 0xE1 << 120
    z, v = 0, y
    for i in range(128):
        if (x >> (127 - i)) & 1:
            z ^= v
        v = (v >> 1) ^ r if v & 1 else v >> 1
    return z


def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = _gmul(y ^ int.from_bytes(data[i:i + 16], "big"), h)
    return y


def _pad16(b):
    return b + bytes(-len(b) % 16)


def gcm(key, nonce, aad, data, tag=None):
    """Seals data (tag None: returns ciphertext and tag) or opens it (returns
    the plaintext, or None when the tag does not verify)."""
    blocks = (len(data) + 15) // 16
    counters = b"".join(nonce + struct.pack(">I", j) for j in range(1, blocks + 2))
    stream = aes_blocks(key, bytes(16) + counters)
    h = int.from_bytes(stream[:16], "big")
    ek_j0, keystream = stream[16:32], stream[32:]
    out = bytes(a ^ b for a, b in zip(data, keystream))
    ciphertext = data if tag is not None else out
    lengths = struct.pack(">QQ", len(aad) * 8, len(ciphertext) * 8)
    s = _ghash(h, _pad16(aad) + _pad16(ciphertext) + lengths)
    computed = (s ^ int.from_bytes(ek_j0, "big")).to_bytes(16, "big")
    if tag is None:
        return out, computed
    return out if hmac.compare_digest(computed, tag) else None


def nonce(index, last):
    return index.to_bytes(11, "big") + (b"\x01" if last else b"\x00")


def header(salt, key_check, chunk=DEFAULT_CHUNK):
    return MAGIC + bytes([VERSION, 0, 0, 0]) + struct.pack("<I", chunk) + salt + key_check


def encrypt(user_key, plain, salt, chunk=DEFAULT_CHUNK):
    k, check = file_keys(user_key, salt)
    head = header(salt, check, chunk)
    n = len(plain) // chunk + 1
    out = head
    for i in range(n):
        ct, tag = gcm(k, nonce(i, i == n - 1), head, plain[i * chunk:(i + 1) * chunk])
        out += ct + tag
    return out


def decrypt(user_key, data):
    """The plaintext of a format 2 file, or Refused with the library's code."""
    if data[:8] != MAGIC:
        raise Refused(0x2000000E, "no format 2 magic")
    if len(data) < HEADER_SIZE:
        raise Refused(0x20000002, "header cut short")
    head = data[:HEADER_SIZE]
    chunk = struct.unpack("<I", head[12:16])[0]
    if head[8] != VERSION or head[9:12] != bytes(3) or not 16 <= chunk <= 1 << 20:
        raise Refused(0x20000002, "header fields")
    k, check = file_keys(user_key, head[16:48])
    if not hmac.compare_digest(check, head[48:80]):
        raise Refused(0x20000017, "key check")
    body = data[HEADER_SIZE:]
    stored = chunk + TAG_SIZE
    n, rest = len(body) // stored + 1, len(body) % stored
    if rest < TAG_SIZE:
        raise Refused(0x20000002, "last chunk cut short")
    plain = b""
    for i in range(n):
        piece = body[i * stored:(i + 1) * stored]
        opened = gcm(k, nonce(i, i == n - 1), head, piece[:-TAG_SIZE], piece[-TAG_SIZE:])
        if opened is None:
            raise Refused(0x20000002, f"chunk {i} does not verify")
        plain += opened
    return plain
