#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the bundled sample BMP and the README's pictures, with the standard
library alone.

    make_sample.py png-to-bmp IN.png OUT.bmp   8-bit RGB(A) PNG -> 24-bit BMP
    make_sample.py bmp-to-png IN.bmp OUT.png   24-bit BMP -> RGB PNG

samples/chelsea.bmp was made with the first form from chelsea.png of Debian's
python3-skimage package (0.19.3-8, /usr/lib/python3/dist-packages/skimage/
data/chelsea.png), a photograph by Stefan van der Walt released under CC0.
"""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or colour not in (2, 6) or interlace:
        raise SystemExit(f"{path}: only 8-bit, non-interlaced RGB or RGBA PNG files")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]) & 0xFF
        rows.append(b"".join(bytes(line[i:i + 3]) for i in range(0, stride, bpp)))
        prev = line
    return width, height, rows  # top-down rows of RGB bytes


def write_bmp(path, width, height, rows):
    padding = width % 4
    body = bytearray()
    for row in reversed(rows):  # bottom-up, blue-green-red
        for x in range(width):
            r, g, b = row[3 * x:3 * x + 3]
            body += bytes((b, g, r))
        body += b"\0" * padding
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    open(path, "wb").write(header + info + bytes(body))


def read_bmp(path):
    data = open(path, "rb").read()
    width, height = struct.unpack("<ii", data[18:26])
    row_bytes = 3 * width + width % 4
    rows = []
    for y in range(height):
        start = 54 + y * row_bytes
        line = data[start:start + 3 * width]
        rows.append(b"".join(bytes((line[i + 2], line[i + 1], line[i])) for i in range(0, 3 * width, 3)))
    return width, height, list(reversed(rows))


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("png-to-bmp", "bmp-to-png"):
        raise SystemExit(__doc__)
    if argv[1] == "png-to-bmp":
        write_bmp(argv[3], *read_png(argv[2]))
    else:
        write_png(argv[3], *read_bmp(argv[2]))


if __name__ == "__main__":
    main(sys.argv)
