#!/usr/bin/env python3
"""Draws the app icons: an orange rounded tile with the dark disc of the boot page.

Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.png, icon.icns and icon.ico
next to this script. Uses only the standard library (zlib, struct), so it runs
anywhere python3 does; the output is byte-for-byte reproducible.

The artwork is the boot page's tile, so the window icon and the first thing the
window shows match: the brand figure is read from shell/index.html (the first
<path> of the mask "boot-holes"), the rest is the fixed geometry below, in the
page's 1000-unit space. Run again after changing the figure on the page:

    python3 icons/make_icons.py
"""

import math
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "shell", "index.html")

TILE = (0xFF, 0xA2, 0x0F)   # #ffa20f
MARK = (0x23, 0x24, 0x2A)   # #23242a

# Tile proportions of the page: 112 px tile, 18.67 px corners, the drawing
# inset 18.67 px on every side (74.67 px for 1000 units).
CORNER = 18.67 / 112
INSET = 18.67 / 112
BOX = 74.67 / 112

DISC = (500.0, 500.0, 470.0)
HOLES = [(641.3, 602.7, 34.0), (743.0, 500.7, 56.0), (712.7, 290.9, 92.0)]
DOT = (399.0, 618.0, 14.1)

SUBROWS = 16  # vertical samples per pixel; horizontal coverage is exact


# ---- geometry -----------------------------------------------------------

def read_figure_path():
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    mask = re.search(r'<mask\b[^>]*\bid="boot-holes"[^>]*>(.*?)</mask>', page, re.S)
    if not mask:
        sys.exit("make_icons: no mask \"boot-holes\" in " + PAGE)
    path = re.search(r'<path\b[^>]*\bd="([^"]+)"', mask.group(1))
    if not path:
        sys.exit("make_icons: the mask \"boot-holes\" has no path")
    return path.group(1)


def flatten_path(d, steps=24):
    """Absolute M, L, C, Q, Z commands -> list of closed polygons."""
    tokens = re.findall(r"[MLCQZmlcqz]|-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", d)
    polys, cur, pos, i, cmd = [], [], (0.0, 0.0), 0, None

    def num():
        nonlocal i
        v = float(tokens[i])
        i += 1
        return v

    while i < len(tokens):
        t = tokens[i]
        if t.isalpha():
            if t.islower():
                sys.exit("make_icons: relative path commands are not supported: " + t)
            cmd = t
            i += 1
            if cmd == "Z":
                if cur:
                    polys.append(cur)
                cur = []
                continue
        if cmd == "M":
            if cur:
                polys.append(cur)
            pos = (num(), num())
            cur = [pos]
            cmd = "L"  # further pairs are line-tos
        elif cmd == "L":
            pos = (num(), num())
            cur.append(pos)
        elif cmd == "C":
            c1, c2, end = (num(), num()), (num(), num()), (num(), num())
            p0 = pos
            for s in range(1, steps + 1):
                u = s / steps
                v = 1 - u
                cur.append((v**3 * p0[0] + 3 * v * v * u * c1[0] + 3 * v * u * u * c2[0] + u**3 * end[0],
                            v**3 * p0[1] + 3 * v * v * u * c1[1] + 3 * v * u * u * c2[1] + u**3 * end[1]))
            pos = end
        elif cmd == "Q":
            c1, end = (num(), num()), (num(), num())
            p0 = pos
            for s in range(1, steps + 1):
                u = s / steps
                v = 1 - u
                cur.append((v * v * p0[0] + 2 * v * u * c1[0] + u * u * end[0],
                            v * v * p0[1] + 2 * v * u * c1[1] + u * u * end[1]))
            pos = end
        else:
            sys.exit("make_icons: unexpected token in path: " + t)
    if cur:
        polys.append(cur)
    return polys


def circle(cx, cy, r, steps=256):
    return [[(cx + r * math.cos(2 * math.pi * k / steps), cy + r * math.sin(2 * math.pi * k / steps))
             for k in range(steps)]]


def rounded_square(size, radius, steps=64):
    pts = []
    corners = [(size - radius, radius, -90), (size - radius, size - radius, 0),
               (radius, size - radius, 90), (radius, radius, 180)]
    for cx, cy, start in corners:
        for k in range(steps + 1):
            a = math.radians(start + 90 * k / steps)
            pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return [pts]


def coverage(polys, n):
    """Fraction of each pixel of an n x n image inside the polygons (even-odd)."""
    rows = n * SUBROWS
    crossings = [[] for _ in range(rows)]
    for poly in polys:
        for k in range(len(poly)):
            (x0, y0), (x1, y1) = poly[k], poly[(k + 1) % len(poly)]
            if y0 == y1:
                continue
            lo, hi = (y0, y1) if y0 < y1 else (y1, y0)
            # sample rows whose centre y lies in [lo, hi)
            first = max(0, math.ceil(lo * SUBROWS - 0.5))
            last = min(rows - 1, math.ceil(hi * SUBROWS - 0.5) - 1)
            for r in range(first, last + 1):
                y = (r + 0.5) / SUBROWS
                crossings[r].append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    cov = [0.0] * (n * n)
    w = 1.0 / SUBROWS
    for r, xs in enumerate(crossings):
        if not xs:
            continue
        xs.sort()
        base = (r // SUBROWS) * n
        for a, b in zip(xs[0::2], xs[1::2]):
            a, b = max(a, 0.0), min(b, float(n))
            if b <= a:
                continue
            ia, ib = int(a), min(int(b), n - 1)
            if ia == ib:
                cov[base + ia] += (b - a) * w
                continue
            cov[base + ia] += (ia + 1 - a) * w
            for i in range(ia + 1, ib):
                cov[base + i] += w
            cov[base + ib] += (b - ib) * w
    return [min(c, 1.0) for c in cov]


def render(n, figure):
    """RGBA bytes of the icon at n x n pixels."""
    scale = n * BOX / 1000.0
    off = n * INSET

    def to_px(polys):
        return [[(off + x * scale, off + y * scale) for x, y in p] for p in polys]

    tile = coverage(rounded_square(n, n * CORNER), n)
    disc = coverage(to_px(circle(*DISC)), n)
    holes = [coverage(to_px(figure), n)] + [coverage(to_px(circle(*h)), n) for h in HOLES]
    dot = coverage(to_px(circle(*DOT)), n)

    out = bytearray(n * n * 4)
    for p in range(n * n):
        keep = 1.0
        for h in holes:
            keep *= 1.0 - h[p]
        mark = disc[p] * keep
        mark = mark + dot[p] * (1.0 - mark)
        for c in range(3):
            out[4 * p + c] = round(TILE[c] + (MARK[c] - TILE[c]) * mark)
        out[4 * p + 3] = round(255 * tile[p])
    return bytes(out)


# ---- containers ---------------------------------------------------------

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png(n, rgba):
    """8-bit RGBA PNG; each row takes the filter with the smallest residue."""
    stride = n * 4
    prev = bytes(stride)
    raw = bytearray()
    for y in range(n):
        row = rgba[y * stride:(y + 1) * stride]
        candidates = []
        for ftype in range(5):
            f = bytearray(stride)
            for x in range(stride):
                a = row[x - 4] if x >= 4 else 0
                b = prev[x]
                c = prev[x - 4] if x >= 4 else 0
                pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[ftype]
                f[x] = (row[x] - pred) & 0xFF
            score = sum(v if v < 128 else 256 - v for v in f)
            candidates.append((score, ftype, f))
        _, ftype, f = min(candidates, key=lambda t: (t[0], t[1]))
        raw.append(ftype)
        raw += f
        prev = row

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico(images):
    """ICO with PNG-compressed entries; images: list of (size, png bytes)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(entries):
    """ICNS with PNG entries; entries: list of (type, png bytes)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(blob)) + blob for kind, blob in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    figure = flatten_path(read_figure_path())
    sizes = [16, 24, 32, 48, 64, 128, 256, 512, 1024]
    pngs = {}
    for n in sizes:
        pngs[n] = png(n, render(n, figure))
        print(f"rendered {n}x{n}", file=sys.stderr)

    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.png": pngs[512],
        "icon.ico": ico([(n, pngs[n]) for n in (16, 24, 32, 48, 64, 256)]),
        "icon.icns": icns([(b"icp4", pngs[16]), (b"ic11", pngs[32]), (b"icp5", pngs[32]),
                           (b"ic12", pngs[64]), (b"ic07", pngs[128]), (b"ic13", pngs[256]),
                           (b"ic08", pngs[256]), (b"ic14", pngs[512]), (b"ic09", pngs[512]),
                           (b"ic10", pngs[1024])]),
    }
    for name, blob in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(blob)
        print(f"wrote icons/{name} ({len(blob)} bytes)", file=sys.stderr)


if __name__ == "__main__":
    main()
