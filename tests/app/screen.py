#!/usr/bin/env python3
"""Screenshots of the test's X server, for the app's end-to-end scripts, without an imaging
library: xwd's dump of a window, as PNG, and a comparison of two of them.

  screen.py png OUT.png [WINDOW]   dumps WINDOW (default: the root window) through xwd
  screen.py topng IN.xwd OUT.png   converts a dump taken earlier (xwd -out: a quick capture)
  screen.py rows A.png B.png [Y0 Y1]
                                   prints how many pixel rows of A and B differ (of rows Y0 to
                                   Y1 only, when given)
  screen.py region A.png X Y W H   prints the mean colour of a region as R G B
  screen.py shot OUT.png WINDOW    dumps WINDOW as png; exits 1 when the picture is blank
                                   (one colour)

Only what xwd writes for a 24- or 32-bit TrueColor screen is read (Xvfb's -screen ...x24).
"""

import struct
import subprocess
import sys
import zlib


def read_xwd(data):
    header = struct.unpack(">25I", data[:100])
    (header_size, _version, _format, depth, width, height, _xoffset, byte_order, _unit,
     _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask,
     _bits_rgb, _entries, ncolors) = header[:20]
    if bits_per_pixel not in (24, 32) or depth < 24:
        raise SystemExit("screen.py: only 24-bit TrueColor dumps are read (depth %d)" % depth)
    pixels = data[header_size + ncolors * 12:]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    fast = (step == 4 and order == "little" and
            (red_mask, green_mask, blue_mask) == (0xFF0000, 0xFF00, 0xFF))
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        out = bytearray(width * 3)
        if fast:
            out[0::3], out[1::3], out[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(out))
            continue
        for x in range(width):
            v = int.from_bytes(line[x * step:x * step + step], order)
            out[3 * x] = (v & red_mask) >> rs
            out[3 * x + 1] = (v & green_mask) >> gs
            out[3 * x + 2] = (v & blue_mask) >> bs
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def read_png(path):
    """Reads back what write_png wrote (8-bit RGB, filter 0 on every row)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


def main(argv):
    if len(argv) >= 2 and argv[0] == "png":
        cmd = ["xwd", "-silent"] + (["-id", argv[2]] if len(argv) > 2 else ["-root"])
        width, height, rows = read_xwd(subprocess.run(cmd, check=True,
                                                      stdout=subprocess.PIPE).stdout)
        write_png(argv[1], width, height, rows)
    elif len(argv) == 3 and argv[0] == "shot":
        width, height, rows = read_xwd(subprocess.run(["xwd", "-silent", "-id", argv[2]],
                                                      check=True, stdout=subprocess.PIPE).stdout)
        write_png(argv[1], width, height, rows)
        first = rows[0][:3] if rows else b""
        if all(r == first * width for r in rows):
            raise SystemExit("%s: the picture is blank" % argv[1])
    elif len(argv) == 3 and argv[0] == "topng":
        with open(argv[1], "rb") as f:
            width, height, rows = read_xwd(f.read())
        write_png(argv[2], width, height, rows)
    elif len(argv) in (3, 5) and argv[0] == "rows":
        _, _, a = read_png(argv[1])
        _, _, b = read_png(argv[2])
        if len(argv) == 5:
            y0, y1 = int(argv[3]), int(argv[4])
            a, b = a[y0:y1 + 1], b[y0:y1 + 1]
        print(sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b)))
    elif len(argv) == 6 and argv[0] == "region":
        _, _, rows = read_png(argv[1])
        x, y, w, h = map(int, argv[2:])
        total, n = [0, 0, 0], 0
        for row in rows[y:y + h]:
            for i in range(x, x + w):
                for c in range(3):
                    total[c] += row[3 * i + c]
                n += 1
        print(" ".join(str(t // max(n, 1)) for t in total))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
