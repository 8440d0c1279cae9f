#!/usr/bin/env python3
"""Draws the application's icon and logo (python3 standard library only).

The mark is a terminal prompt ">_" in amber inside a tilted orbit ring with a
small satellite, on a near-black rounded square. Shapes are signed distance
functions, so every size is drawn from the same geometry and anti-aliased by
the distance to the edge; the icon sizes up to 32 pixels use a larger prompt and
drop the ring, which would blur into the prompt.

Outputs (committed, embedded into the executable):
  data/app.png   256 x 256 mark
  data/app.ico   PNG-compressed images of 16, 32, 48 and 256 pixels
  data/logo.png  512 x 128: the mark and the word ORBELLINE, transparent background

With --hicolor DIR it writes only the package's theme icons instead:
  DIR/<n>x<n>/apps/NAME.png for n in 16, 24, 32, 48, 64, 128, 256, 512,
  each drawn at its own size (not scaled), NAME given by --name.

Usage: tools/gen_icons.py [--out DIR] | --hicolor DIR --name NAME
"""
import argparse
import math
import os
import struct
import zlib

AMBER = (0xFF, 0xB0, 0x00)
AMBER_DIM = (0xD9, 0x8C, 0x00)
BORDER = (0x3A, 0x2A, 0x06)
NEAR_BLACK = (0x0B, 0x0B, 0x0C)


# ---- distance functions (negative inside) ---------------------------------

def seg(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def polyline(pts, width):
    def d(x, y):
        return min(seg(x, y, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1)) - width / 2
    return d


def round_box(cx, cy, hw, hh, r):
    def d(x, y):
        qx, qy = abs(x - cx) - hw + r, abs(y - cy) - hh + r
        return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r
    return d


def ellipse_ring(cx, cy, a, b, angle, width):
    ca, sa = math.cos(angle), math.sin(angle)

    def d(x, y):
        ux, uy = x - cx, y - cy
        px, py = ux * ca + uy * sa, -ux * sa + uy * ca
        k0 = math.hypot(px / a, py / b)
        k1 = math.hypot(px / (a * a), py / (b * b))
        dist = k0 * (k0 - 1.0) / k1 if k1 > 0 else -min(a, b)
        return abs(dist) - width / 2
    return d


def ellipse_point(cx, cy, a, b, angle, t):
    ca, sa = math.cos(angle), math.sin(angle)
    px, py = a * math.cos(t), b * math.sin(t)
    return cx + px * ca - py * sa, cy + px * sa + py * ca


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def offset(f, amount):
    return lambda x, y: f(x, y) - amount


def shift(f, dx, dy, scale):
    return lambda x, y: f((x - dx) / scale, (y - dy) / scale) * scale


# ---- scenes -----------------------------------------------------------------
# A layer is (distance function, colour, kind); kind "fill" is anti-aliased
# coverage, "glow" a soft falloff outside the shape.

def mark_layers(size, background=True):
    small = size <= 32
    mid = size <= 48
    if small:
        # Larger prompt, no ring: a few pixels cannot carry both.
        w = 0.14
        chevron = polyline([(0.23, 0.29), (0.46, 0.50), (0.23, 0.71)], w)
        under = polyline([(0.55, 0.71), (0.79, 0.71)], w)
    else:
        w = 0.095 if mid else 0.075
        chevron = polyline([(0.29, 0.35), (0.45, 0.50), (0.29, 0.65)], w)
        under = polyline([(0.52, 0.65), (0.71, 0.65)], w)
    prompt = union(chevron, under)
    layers = []
    if background:
        margin = 0.0 if mid else 0.02
        box = round_box(0.5, 0.5, 0.5 - margin, 0.5 - margin, 0.2)
        layers.append((box, NEAR_BLACK, "fill"))
        if not small:
            inner = offset(box, 0.012 if not mid else 0.02)
            layers.append((lambda x, y: max(box(x, y), -inner(x, y)), BORDER, "fill"))
    if not small:
        rw = 0.045 if mid else 0.03
        ring = ellipse_ring(0.5, 0.5, 0.41, 0.165, math.radians(-22), rw)
        # The ring passes behind the prompt: cut a gap around the strokes.
        gap = offset(prompt, 0.035 if not mid else 0.05)
        layers.append((lambda x, y: max(ring(x, y), -gap(x, y)), AMBER_DIM, "fill"))
        sx, sy = ellipse_point(0.5, 0.5, 0.41, 0.165, math.radians(-22), math.radians(-40))
        moon = circle(sx, sy, 0.05 if mid else 0.042)
        layers.append((offset(moon, 0.03), NEAR_BLACK, "fill"))
        layers.append((moon, AMBER, "fill"))
    layers.append((prompt, AMBER, "glow"))
    layers.append((prompt, AMBER, "fill"))
    return layers


# Uppercase letters drawn with strokes on a 0..0.6 x 0..1 cell, terminal-style.
def letter(ch, w):
    L, R, T, B, M = 0.0, 0.6, 0.0, 1.0, 0.48
    rr = 0.2
    if ch == "O":
        box = round_box(0.3, 0.5, 0.3, 0.5, 0.24)
        return lambda x, y: abs(box(x, y)) - w / 2
    if ch == "I":
        return union(polyline([(0.3, T), (0.3, B)], w), polyline([(0.1, T), (0.5, T)], w),
                     polyline([(0.1, B), (0.5, B)], w))
    if ch == "L":
        return polyline([(L, T), (L, B), (R, B)], w)
    if ch == "E":
        return union(polyline([(R, T), (L, T), (L, B), (R, B)], w),
                     polyline([(L, M), (0.5, M)], w))
    if ch == "N":
        return polyline([(L, B), (L, T), (R, B), (R, T)], w)

    def bowl(top, bottom, right):
        # A box outline with round right-hand corners; its left side lies on
        # the stem, so only the bowl shows.
        cx, cy = (L + right) / 2, (top + bottom) / 2
        hw, hh = (right - L) / 2, (bottom - top) / 2
        r = min(rr, hh)

        def d(x, y):
            rad = r if x > cx else 0.0
            qx, qy = abs(x - cx) - hw + rad, abs(y - cy) - hh + rad
            e = math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - rad
            return abs(e) - w / 2
        return d

    if ch == "B":
        return union(polyline([(L, T), (L, B)], w), bowl(T, M, R - 0.04), bowl(M, B, R))
    if ch == "R":
        return union(polyline([(L, T), (L, B)], w), bowl(T, M + 0.04, R),
                     polyline([(0.28, M + 0.04), (R, B)], w))
    raise ValueError(ch)


def logo_layers(width, height):
    # Coordinates are in units of the logo height.
    layers = []
    for f, colour, kind in mark_layers(int(height)):
        layers.append((shift(f, 0.0, 0.0, 1.0), colour, kind))
    text = "ORBELLINE"
    cap = 0.38
    advance = 0.305
    x0 = 1.17
    y0 = 0.5 - cap / 2
    glyphs = [shift(letter(ch, 0.12), x0 + i * advance, y0, cap) for i, ch in enumerate(text)]
    word = union(*glyphs)
    assert x0 + (len(text) - 1) * advance + 0.6 * cap < width / height
    layers.append((word, AMBER, "glow"))
    layers.append((word, AMBER, "fill"))
    return layers


# ---- rendering --------------------------------------------------------------

def render(width, height, unit, layers):
    """unit: pixels per scene unit. Returns RGBA rows (premultiplied maths, straight output)."""
    px = 1.0 / unit
    rows = []
    for j in range(height):
        y = (j + 0.5) * px
        row = bytearray()
        for i in range(width):
            x = (i + 0.5) * px
            r = g = b = a = 0.0  # premultiplied
            for f, (cr, cg, cb), kind in layers:
                d = f(x, y)
                if kind == "fill":
                    cov = min(1.0, max(0.0, 0.5 - d / px))
                else:
                    cov = 0.0 if d <= 0 else 0.22 * math.exp(-d / 0.035)
                if cov <= 0.0:
                    continue
                r = cr / 255 * cov + r * (1 - cov)
                g = cg / 255 * cov + g * (1 - cov)
                b = cb / 255 * cov + b * (1 - cov)
                a = cov + a * (1 - cov)
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255),
                              round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    raw = bytearray()
    prev = bytes(width * 4)
    for row in rows:
        # Up filter: the flat areas of the artwork compress to almost nothing.
        raw.append(2)
        raw += bytes((row[k] - prev[k]) & 0xFF for k in range(len(row)))
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, png bytes); PNG-compressed entries are valid since Vista."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def mark_png(size):
    return png(size, size, render(size, size, size, mark_layers(size)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(here, "..", "data"))
    ap.add_argument("--hicolor", help="write the theme icons under this folder")
    ap.add_argument("--name", default="orbelline", help="icon name in the theme")
    args = ap.parse_args()
    if args.hicolor:
        for s in HICOLOR_SIZES:
            folder = os.path.join(args.hicolor, f"{s}x{s}", "apps")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, args.name + ".png"), "wb") as f:
                f.write(mark_png(s))
        return
    os.makedirs(args.out, exist_ok=True)

    images = {s: mark_png(s) for s in (16, 32, 48, 256)}
    files = {
        "app.png": images[256],
        "app.ico": ico([(s, images[s]) for s in (16, 32, 48, 256)]),
        "logo.png": png(512, 128, render(512, 128, 128, logo_layers(512, 128))),
    }
    for name, data in files.items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
