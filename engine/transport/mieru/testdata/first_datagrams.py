#!/usr/bin/python3
"""Opens a mieru client's first UDP datagrams with nothing but the protocol's published description.

Usage: first_datagrams.py USER PASSWORD UNIX_SECONDS < datagrams
The input is the datagrams in the order sent, each after its length (2 bytes, big-endian). Every
datagram is one segment sealed on its own: a nonce, the sealed 32-byte metadata block, then (when
the payload length is not 0) a second nonce and the sealed payload, then the suffix padding.
Prints the first nonce ("nonce=HEX"), "hint ok" when its last four bytes name USER, then one line
per datagram: "TYPE session=ID seq=N payload=HEX". Exits 1 when no key of the three slots around
UNIX_SECONDS opens the first metadata block, or a datagram's length does not add up.
"""

import struct
import sys

from mieru_keys import find_key, hint_ok, open_sealed

user, password, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = sys.stdin.buffer.read()
datagrams = []
pos = 0
while pos + 2 <= len(data):
    (n,) = struct.unpack(">H", data[pos:pos + 2])
    datagrams.append(data[pos + 2:pos + 2 + n])
    pos += 2 + n

first = datagrams[0]
print("nonce=" + first[:24].hex())
key = find_key(user, password, now, first[:24], first[24:72])
if key is None:
    print("no key opens the first metadata")
    sys.exit(1)
if hint_ok(user, first[:24]):
    print("hint ok")

for d in datagrams:
    meta = open_sealed(key, d[:24], d[24:72])
    kind = meta[0]
    session, seq = struct.unpack(">II", meta[6:14])
    if kind >= 6:
        length, suffix = struct.unpack(">H", meta[22:24])[0], meta[24]
    else:
        length, suffix = struct.unpack(">H", meta[15:17])[0], meta[17]
    payload = b""
    body = 0
    if length:
        body = 24 + length + 16
        payload = open_sealed(key, d[72:96], d[96:96 + length + 16])
    if 72 + body + suffix != len(d):
        print("datagram of %d bytes does not add up" % len(d))
        sys.exit(1)
    print("%d session=%d seq=%d payload=%s" % (kind, session, seq, payload.hex()))
