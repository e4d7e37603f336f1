#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the dithering kernel against Pillow's convert('1'), Floyd-Steinberg
error diffusion of an 'L' image, at threshold 129: the same gray values in
the same row order must give the same bits. The pictures are the sample
photograph's gray values by the library's rule, and synthetic ones.
Usage: pillow_dither.py DITHER_TOOL SAMPLE_BMP"""
import random
import subprocess
import sys

import PIL
from PIL import Image


def gray(r, g, b):
    s = g * 0.59 + r * 0.3
    s = s + b * 0.11
    return int(s)


def pictures(sample):
    with Image.open(sample) as photo:
        rgb = photo.convert("RGB")
        yield "sample photograph", rgb.size, bytes(gray(*p) for p in rgb.getdata())
    rng = random.Random(22)
    yield "noise", (97, 61), bytes(rng.randrange(256) for _ in range(97 * 61))
    yield "one row", (300, 1), bytes(range(256)) + bytes(44)
    yield "one column", (1, 200), bytes(rng.randrange(256) for _ in range(200))
    yield "one pixel", (1, 1), bytes([128])
    w, h = 256, 40
    yield "ramp", (w, h), bytes(x for _ in range(h) for x in range(w))
    yield "flat mid-gray", (50, 50), bytes([128] * 2500)
    yield "near black and white", (64, 32), bytes(
        rng.choice((0, 1, 2, 253, 254, 255)) for _ in range(64 * 32))


def main():
    tool, sample = sys.argv[1], sys.argv[2]
    failures = []
    count = 0
    for name, (w, h), values in pictures(sample):
        count += 1
        dithered = Image.frombytes("L", (w, h), values).convert("1")
        want = bytes(1 if p else 0 for p in dithered.getdata())
        got = subprocess.run([tool, str(w), str(h), "129"], input=values, capture_output=True,
                             check=True).stdout
        if got != want:
            at = next(i for i in range(len(want)) if i >= len(got) or got[i] != want[i])
            failures.append(f"{name}: pixel {at % w}, {at // w} differs from Pillow's")
    for f in failures:
        print("FAILED:", f)
    print(f"{count} pictures dithered as Pillow {PIL.__version__} does")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
