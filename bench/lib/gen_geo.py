#!/usr/bin/env python3
"""Large geo data files for the geo update benchmark.

  gen_geo.py site OUT MB SEED      a site list of about MB megabytes: a "cn" list of 100,000
                                   domains (the one rules use) and filler lists beside it
  gen_geo.py mmdb IN OUT MB SEED   the MaxMind database IN grown to about MB megabytes by
                                   unreferenced bytes at the end of its data section (pointers
                                   stay valid; the reader maps the whole file)
"""
import random
import sys


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def domain(value):
    return field(2, varint(1 << 3) + varint(2) + field(2, value.encode()))


def site(code, domains):
    return field(1, field(1, code.encode()) + b"".join(domain(d) for d in domains))


def main():
    kind = sys.argv[1]
    if kind == "site":
        out, mb, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        rnd = random.Random(seed)
        parts = [site("cn", ["bench.example.com"] +
                      ["d%d-%d.example.cn" % (i, seed) for i in range(100000)])]
        size = len(parts[0])
        n = 0
        while size < mb << 20:
            entry = site("x%d" % n, ["%x.filler%d.test" % (rnd.getrandbits(48), n)
                                     for _ in range(5000)])
            parts.append(entry)
            size += len(entry)
            n += 1
        with open(out, "wb") as f:
            f.write(b"".join(parts))
    elif kind == "mmdb":
        src, out, mb, seed = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        data = open(src, "rb").read()
        marker = data.rindex(b"\xab\xcd\xefMaxMind.com")
        pad = random.Random(seed).randbytes((mb << 20) - len(data))
        with open(out, "wb") as f:
            f.write(data[:marker] + pad + data[marker:])


main()
