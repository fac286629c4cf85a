#!/usr/bin/python3
"""Opens a mieru client's first bytes with nothing but the protocol's published description.

Usage: first_segments.py USER PASSWORD UNIX_SECONDS < captured-bytes
Prints the first nonce ("nonce=HEX"), then "hint ok" when the nonce's last four bytes name USER,
then one line per segment opened: "TYPE session=ID payload=HEX". Exits 1 when no key of the three slots around UNIX_SECONDS opens the
first metadata block.
"""

import struct
import sys

from mieru_keys import find_key, hint_ok, open_sealed

user, password, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = sys.stdin.buffer.read()


def bump(nonce):
    n = int.from_bytes(nonce, "big") + 1
    return (n % (1 << 192)).to_bytes(24, "big")


nonce = data[:24]
print("nonce=" + nonce.hex())
pos = 24
key = find_key(user, password, now, nonce, data[pos:pos + 48])
if key is None:
    print("no key opens the first metadata")
    sys.exit(1)
meta = open_sealed(key, nonce, data[pos:pos + 48])
if hint_ok(user, nonce):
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
