#!/usr/bin/python3
"""Builds the page's JetBrains Mono subsets and copies the update window's TTFs.

Needs Debian's python3-fonttools and python3-brotli (hence the system
interpreter) and the font files of fonts-jetbrains-mono.

Debian ships only static weights, so the subsets are cut from the Regular
face; the page declares them for weights 300-800 and the engine synthesises
the heavier ones. (The static weights are not outline-compatible, so no
variable font can be rebuilt from them.)

Outputs (committed, embedded into the executable):
  data/fonts/jbm-lat.woff2 jbm-cyr.woff2 jbm-latext.woff2 jbm-box.woff2
  data/fonts/JetBrainsMono-Regular.ttf JetBrainsMono-Bold.ttf

Usage: tools/gen_fonts.py [--src DIR] [--out DIR]
"""
import argparse
import os
import shutil

from fontTools import subset
from fontTools.ttLib import TTFont

# Must match the unicode-range texts of app/fonts.cpp.
SUBSETS = [
    ("jbm-lat.woff2",
     "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,"
     "U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD"),
    ("jbm-cyr.woff2",
     "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116"),
    ("jbm-latext.woff2",
     "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+1D00-1DBF,U+1E00-1E9F,"
     "U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF"),
    ("jbm-box.woff2",
     "U+2190-2193,U+2197,U+221E,U+2500,U+2502,U+2504,U+2506,U+250C,U+2510,U+2514,U+2518,"
     "U+251C,U+2524,U+252C,U+2534,U+253C,U+2550-2551,U+2554,U+2557,U+255A,U+255D,U+2560,"
     "U+2563,U+256D-2570,U+2580,U+2584,U+2588,U+258B-258C,U+2590-2593,U+25A0-25A1,U+25AA,"
     "U+25B6,U+25B8-25BA,U+25C0,U+25C6-25C7,U+25CB,U+25CF,U+2713,U+2715"),
]
TTFS = ["JetBrainsMono-Regular.ttf", "JetBrainsMono-Bold.ttf"]


def parse_range(text):
    cps = set()
    for part in text.split(","):
        part = part.strip()
        assert part.startswith("U+"), part
        lo, _, hi = part[2:].partition("-")
        cps.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return cps


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", default="/usr/share/fonts/truetype/jetbrains-mono")
    ap.add_argument("--out", default=os.path.join(here, "..", "data", "fonts"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    for name, ranges in SUBSETS:
        # Keeping the source timestamp makes the output reproducible.
        font = TTFont(os.path.join(args.src, "JetBrainsMono-Regular.ttf"), recalcTimestamp=False)
        opts = subset.Options()
        opts.layout_features = ["*"]  # keep the code ligatures and alternates
        opts.flavor = "woff2"
        sub = subset.Subsetter(opts)
        sub.populate(unicodes=parse_range(ranges))
        sub.subset(font)
        font.flavor = "woff2"
        path = os.path.join(args.out, name)
        font.save(path)
        print(f"{name}: {len(font.getBestCmap())} characters, {os.path.getsize(path)} bytes")

    for name in TTFS:
        shutil.copyfile(os.path.join(args.src, name), os.path.join(args.out, name))
        print(f"{name}: {os.path.getsize(os.path.join(args.out, name))} bytes")


if __name__ == "__main__":
    main()
