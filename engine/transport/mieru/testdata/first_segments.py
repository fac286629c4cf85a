#!/usr/bin/python3
"""Opens a mieru client's first bytes with nothing but the protocol's published description.

Usage: first_segments.py USER PASSWORD UNIX_SECONDS < captured-bytes
Prints the first nonce ("nonce=HEX"), then "hint ok" when the nonce's last four bytes name USER,
then one line per segment opened: "TYPE session=ID payload=HEX". Exits 1 when no key of the three slots around UNIX_SECONDS opens the
first metadata block.
"""

import hashlib
import struct
import sys

from Cryptodome.Cipher import ChaCha20_Poly1305

user, password, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = sys.stdin.buffer.read()

hashed = hashlib.sha256(password.encode() + b"\x00" + user.encode()).digest()


def key_at(t):
    rounded = (t + 60) // 120 * 120
    salt = hashlib.sha256(struct.pack(">Q", rounded)).digest()
    return hashlib.pbkdf2_hmac("sha256", hashed, salt, 64, 32)


def open_sealed(key, nonce, sealed):
    c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    return c.decrypt_and_verify(sealed[:-16], sealed[-16:])


def bump(nonce):
    n = int.from_bytes(nonce, "big") + 1
    return (n % (1 << 192)).to_bytes(24, "big")


nonce = data[:24]
print("nonce=" + nonce.hex())
pos = 24
key = None
for t in (now, now - 120, now + 120):
    try:
        meta = open_sealed(key_at(t), nonce, data[pos:pos + 48])
        key = key_at(t)
        break
    except ValueError:
        continue
if key is None:
    print("no key opens the first metadata")
    sys.exit(1)
if hashlib.sha256(user.encode() + nonce[:20]).digest()[:4] == nonce[20:]:
    print("hint ok")

while True:
    kind = meta[0]
    session = struct.unpack(">I", meta[6:10])[0]
    if kind >= 6:
        prefix, length, suffix = meta[21], struct.unpack(">H", meta[22:24])[0], meta[24]
    else:
        prefix, length, suffix = 0, struct.unpack(">H", meta[15:17])[0], meta[17]
    pos += 48 + prefix
    payload = b""
    if length:
        nonce = bump(nonce)
        payload = open_sealed(key, nonce, data[pos:pos + length + 16])
        pos += length + 16
    pos += suffix
    print("%d session=%d payload=%s" % (kind, session, payload.hex()))
    if pos + 48 > len(data):
        break
    nonce = bump(nonce)
    meta = open_sealed(key, nonce, data[pos:pos + 48])
