#!/usr/bin/env python3
"""Draws the program icon (a chip with a load arrow) and writes it as an ICO, PNGs and an SVG.

One drawing, defined in unit coordinates, is rasterised with 4x4 supersampling at 256, 128,
64, 48, 32 and 16 pixels. qel-loader.ico holds the 48, 32 and 16 pixel images, each at 4 bpp
(the 16-colour VGA palette), 8 bpp (a 6x6x6 colour cube plus greys) and 32 bpp (BGRA), each
with its AND mask; qel-loader-<n>.png holds the 32-bit images for desktop themes, and
qel-loader.svg the same shapes as vectors, for software centres and large launchers.
Deterministic: rerunning reproduces the files.

Usage: make_icon.py [output-dir]   (default: the folder of this script)
"""
import os
import struct
import sys
import zlib

SIZES = (48, 32, 16)  # in the ICO
PNG_SIZES = (256, 128, 64) + SIZES
SUPER = 4

BODY = (0x34, 0x3A, 0x48)
PIN = (0xC8, 0xCC, 0xD2)
ARROW = (0x2A, 0xAA, 0x3C)
MARK = (0x8A, 0x93, 0xA6)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


# The shapes, in unit coordinates, both the raster and the vector output draw from.
ARROW_SHAFT = (0.43, 0.22, 0.57, 0.52)
ARROW_HEAD = ((0.28, 0.50), (0.72, 0.50), (0.50, 0.78))
MARK_CENTRE, MARK_RADIUS = (0.30, 0.25), 0.045
BODY_RECT, BODY_RADIUS = (0.18, 0.12, 0.82, 0.88), 0.08
PINS = [r for cy in (0.28, 0.50, 0.72)
        for r in ((0.04, cy - 0.05, 0.20, cy + 0.05), (0.80, cy - 0.05, 0.96, cy + 0.05))]


def colour_at(x, y):
    """The drawing: the topmost shape under (x, y) in [0,1]^2, or None for transparent."""
    if in_rect_any(x, y, [ARROW_SHAFT]) or in_triangle(x, y, *ARROW_HEAD):
        return ARROW
    if (x - MARK_CENTRE[0]) ** 2 + (y - MARK_CENTRE[1]) ** 2 <= MARK_RADIUS ** 2:
        return MARK
    if in_round_rect(x, y, *BODY_RECT, BODY_RADIUS):
        return BODY
    if in_rect_any(x, y, PINS):
        return PIN
    return None


def svg():
    """The same shapes, bottom first, on a 256-unit canvas."""
    u = 256

    def n(v):
        return "%g" % round(v * u, 3)

    def colour(c):
        return "#%02x%02x%02x" % c

    def rect(r, c, radius=0.0):
        x0, y0, x1, y1 = r
        rounded = ' rx="%s"' % n(radius) if radius else ""
        return '  <rect x="%s" y="%s" width="%s" height="%s"%s fill="%s"/>\n' % (
            n(x0), n(y0), n(x1 - x0), n(y1 - y0), rounded, colour(c))

    out = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d">\n' % (u, u, u, u))
    out += "".join(rect(p, PIN) for p in PINS)
    out += rect(BODY_RECT, BODY, BODY_RADIUS)
    out += '  <circle cx="%s" cy="%s" r="%s" fill="%s"/>\n' % (
        n(MARK_CENTRE[0]), n(MARK_CENTRE[1]), n(MARK_RADIUS), colour(MARK))
    out += rect(ARROW_SHAFT, ARROW)
    out += '  <polygon points="%s" fill="%s"/>\n' % (
        " ".join("%s,%s" % (n(x), n(y)) for x, y in ARROW_HEAD), colour(ARROW))
    return out + "</svg>\n"


def in_rect_any(x, y, rects):
    return any(x0 <= x <= x1 and y0 <= y <= y1 for x0, y0, x1, y1 in rects)


def render(n):
    """Rows of (r, g, b, a) tuples, top row first."""
    rows = []
    for py in range(n):
        row = []
        for px in range(n):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((px + (sx + 0.5) / SUPER) / n, (py + (sy + 0.5) / SUPER) / n)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                a = round(255 * hits / (SUPER * SUPER))
                row.append(tuple(round(v / hits) for v in acc) + (a,))
        rows.append(row)
    return rows


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
CUBE256 = ([(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
           + [(round(i * 255 / 41),) * 3 for i in range(1, 41)])
assert len(CUBE256) == 256


def nearest(palette, c):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - c[k]) ** 2 for k in range(3)))


def and_mask(rows):
    """1 bpp, bottom-up, rows padded to 32 bits; 1 = transparent."""
    n = len(rows)
    stride = ((n + 31) // 32) * 4
    out = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, px in enumerate(row):
            if px[3] < 128:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def dib(rows, bpp):
    n = len(rows)
    palette = {4: VGA16, 8: CUBE256}.get(bpp)
    stride = ((n * bpp + 31) // 32) * 4
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (r, g, b, a) in enumerate(row):
            if bpp == 32:
                line[4 * x:4 * x + 4] = bytes((b, g, r, a))
                continue
            i = 0 if a < 128 else nearest(palette, (r, g, b))
            if bpp == 8:
                line[x] = i
            else:
                line[x // 2] |= i << (4 if x % 2 == 0 else 0)
        pixels += line
    mask = and_mask(rows)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, bpp, 0, len(pixels) + len(mask),
                         0, 0, len(palette) if palette else 0, 0)
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette) if palette else b""
    return header + pal + bytes(pixels) + mask


def ico(images):
    """images: list of (size, bpp, data)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for n, bpp, data in images:
        out += struct.pack("<BBBBHHII", n, n, 16 if bpp == 4 else 0, 0, 1, bpp, len(data),
                           offset + len(body))
        body += data
    return out + body


def png(rows):
    n = len(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(outdir, exist_ok=True)
    images = []
    for n in PNG_SIZES:
        rows = render(n)
        with open(os.path.join(outdir, "qel-loader-%d.png" % n), "wb") as f:
            f.write(png(rows))
        if n in SIZES:
            for bpp in (32, 8, 4):
                images.append((n, bpp, dib(rows, bpp)))
    with open(os.path.join(outdir, "qel-loader.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(outdir, "qel-loader.svg"), "w", encoding="utf-8") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
