"""Writes an X window dump (xwd -root, 24 or 32 bits per pixel, ZPixmap) as a PNG, and fails
when the picture is one colour (a blank window). Standard library only.

Usage: xwd_png.py IN.xwd OUT.png
"""
import struct
import sys
import zlib


def main(src, dst):
    data = open(src, "rb").read()
    header_size, = struct.unpack(">I", data[:4])
    fields = struct.unpack(">25I", data[:100])
    (_, version, pixmap_format, depth, width, height, _xoffset, byte_order, _unit, _bit_order,
     _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb,
     _entries, ncolors, _ww, _wh, _wx, _wy, _bw) = fields
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        sys.exit(f"unsupported dump: version {version}, format {pixmap_format}, {bits_per_pixel} bpp")
    pixels = data[header_size + ncolors * 12:]
    step = bits_per_pixel // 8
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    colours = set()
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        out = bytearray(b"\x00")
        for x in range(0, width * step, step):
            chunk = line[x:x + step] + (b"\x00" if step == 3 else b"")
            v, = struct.unpack(order + "I", chunk)
            rgb = ((v & red_mask) >> rs, (v & green_mask) >> gs, (v & blue_mask) >> bs)
            out += bytes(rgb)
            if len(colours) < 64:
                colours.add(rgb)
        rows.append(bytes(out))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6))
    png += chunk(b"IEND", b"")
    open(dst, "wb").write(png)
    if len(colours) < 2:
        sys.exit(f"{dst}: the picture is blank")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
