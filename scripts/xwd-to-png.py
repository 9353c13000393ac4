#!/usr/bin/env python3
"""Crops an Xvfb screen (XWD, 24/32 bits, as Xvfb -fbdir keeps it) to a
rectangle and writes it as PNG: xwd-to-png.py SCREEN X Y W H OUT.png"""
import struct
import sys
import zlib

screen, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
data = open(screen, "rb").read()
f = struct.unpack(">25I", data[:100])
header, width, height, bpp, line, ncolors = f[0], f[4], f[5], f[11], f[12], f[19]
if bpp != 32:
    sys.exit(f"{screen}: {bpp} bits per pixel, not 32")
pixels = header + ncolors * 12
rows = []
for r in range(y, min(y + h, height)):
    start = pixels + r * line + x * 4
    raw = data[start:start + min(w, width - x) * 4]
    # Little-endian 32-bit pixels: B, G, R, unused.
    rows.append(b"\0" + bytes(c for i in range(0, len(raw), 4) for c in (raw[i + 2], raw[i + 1], raw[i])))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", min(w, width - x), len(rows), 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(out, "wb").write(png)
