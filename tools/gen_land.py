#!/usr/bin/env python3
"""Builds the world land mask the map's globe draws its continents from.

Source: Debian's qgis-common, file /usr/share/qgis/resources/data/world_map.gpkg
(layer "countries": Natural Earth 1:10m Admin 0 countries, simplified; public
domain). The union of all country polygons is the land.

Output (committed, built into the page):
  data/ob_land.txt  one line of base64 (10,800 characters) and "\\n": 360 × 180
                    bits, bit k (most significant bit of each byte first) is the
                    1-degree cell whose west edge is longitude -180 + (k mod 360)
                    and whose north edge is latitude 90 - (k div 360); 1 is land.
A cell is land when at least half of its 5 × 5 sample points lie inside a
country.

Usage: tools/gen_land.py [--gpkg PATH] [--out FILE]
"""
import argparse
import base64
import math
import os
import sqlite3
import struct
import sys

GPKG = "/usr/share/qgis/resources/data/world_map.gpkg"
LAYER = "countries"
N = 5                      # samples per cell side
W, H = 360, 180


def wkb_polygons(blob):
    """Polygons (lists of rings of (lon, lat)) of a GeoPackage geometry blob."""
    if blob[:2] != b"GP":
        raise ValueError("not a GeoPackage geometry")
    flags = blob[3]
    env = (flags >> 1) & 7
    off = 8 + {0: 0, 1: 32, 2: 48, 3: 48, 4: 64}[env]
    polys = []

    def geom(o):
        bo = "<" if blob[o] == 1 else ">"
        (typ,) = struct.unpack_from(bo + "I", blob, o + 1)
        o += 5
        base, dims = typ % 1000, {0: 2, 1: 3, 2: 3, 3: 4}[typ // 1000]
        if base == 3:
            (nr,) = struct.unpack_from(bo + "I", blob, o)
            o += 4
            rings = []
            for _ in range(nr):
                (npt,) = struct.unpack_from(bo + "I", blob, o)
                o += 4
                pts = struct.unpack_from(bo + "d" * (npt * dims), blob, o)
                o += 8 * npt * dims
                rings.append([(pts[i], pts[i + 1]) for i in range(0, len(pts), dims)])
            polys.append(rings)
        elif base == 6:
            (n,) = struct.unpack_from(bo + "I", blob, o)
            o += 4
            for _ in range(n):
                o = geom(o)
        else:
            raise ValueError(f"unexpected geometry type {typ}")
        return o

    geom(off)
    return polys


def rasterise(polygons):
    """Sample grid (W*N × H*N) filled even-odd per polygon, holes included."""
    sw, sh = W * N, H * N
    grid = bytearray(sw * sh)
    for rings in polygons:
        rows = {}
        for ring in rings:
            for (x1, y1), (x2, y2) in zip(ring, ring[1:] + ring[:1]):
                if y1 == y2:
                    continue
                lo, hi = min(y1, y2), max(y1, y2)
                # sample row k lies at latitude 90 - (k + 0.5) / N
                k0 = max(0, math.ceil((90 - hi) * N - 0.5))
                k1 = min(sh - 1, math.floor((90 - lo) * N - 0.5))
                for k in range(k0, k1 + 1):
                    yk = 90 - (k + 0.5) / N
                    if (y1 > yk) != (y2 > yk):
                        rows.setdefault(k, []).append(x1 + (yk - y1) * (x2 - x1) / (y2 - y1))
        for k, xs in rows.items():
            xs.sort()
            base = k * sw
            for a, b in zip(xs[0::2], xs[1::2]):
                m0 = max(0, math.ceil((a + 180) * N - 0.5))
                m1 = min(sw, math.ceil((b + 180) * N - 0.5))
                if m1 > m0:
                    grid[base + m0:base + m1] = b"\x01" * (m1 - m0)
    return grid


def mask(grid):
    sw = W * N
    out = bytearray(W * H // 8)
    half = N * N / 2
    for y in range(H):
        rows = [grid[(y * N + j) * sw:(y * N + j + 1) * sw] for j in range(N)]
        for x in range(W):
            s = sum(sum(r[x * N:(x + 1) * N]) for r in rows)
            if s >= half:
                k = y * W + x
                out[k >> 3] |= 0x80 >> (k & 7)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gpkg", default=GPKG)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "data", "ob_land.txt"))
    a = ap.parse_args()
    if not os.path.exists(a.gpkg):
        sys.exit(f"gen_land.py: {a.gpkg} not found (scripts/deps --generators installs qgis-common)")
    db = sqlite3.connect(f"file:{a.gpkg}?mode=ro", uri=True)
    (col,) = db.execute("select column_name from gpkg_geometry_columns where table_name = ?", (LAYER,)).fetchone()
    polygons = []
    for (blob,) in db.execute(f'select "{col}" from "{LAYER}" where "{col}" is not null'):
        polygons.extend(wkb_polygons(blob))
    bits = mask(rasterise(polygons))
    land = sum(bin(b).count("1") for b in bits)
    text = base64.b64encode(bits).decode("ascii") + "\n"
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, a.out)
    print(f"{a.out}: {len(polygons)} polygons, {land} land cells of {W * H}")


if __name__ == "__main__":
    main()
