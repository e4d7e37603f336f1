#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Decodes every 1-bit output with Pillow, an independent BMP reader, which
must read it as a two-colour picture, and checks that its pixels are the
decisions of the same-layout output of the same input, threshold and
inversion, where Pillow reads that one right: its RLE4 decoder (9.4, as
Debian 12 has it) drops the last pixel of an absolute run of odd length,
so RLE4 outputs are read but not compared."""
import shutil
import subprocess
import sys
from pathlib import Path

from PIL import Image


def bilevel_pixels(path):
    with Image.open(path) as image:
        if image.mode not in ("1", "P"):
            raise AssertionError(f"mode {image.mode}, expected 1 or P")
        return image.size, [p == (255, 255, 255) for p in image.convert("RGB").getdata()]


def same_layout_pixels(path):
    with Image.open(path) as image:
        rgb = image.convert("RGB")
        pixels = list(rgb.getdata())
        if any(p not in ((0, 0, 0), (255, 255, 255)) for p in pixels):
            raise ValueError("not black and white as Pillow reads it")
        return rgb.size, [p == (255, 255, 255) for p in pixels]


def main():
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} FIXTURE_WRITER FOLDER")
        return 2
    folder = Path(sys.argv[2])
    shutil.rmtree(folder, ignore_errors=True)
    if subprocess.run([sys.argv[1], str(folder)]).returncode != 0:
        print("the fixture writer failed")
        return 1
    listed = folder / "bilevel.txt"
    read = compared = 0
    failures = []
    for line in listed.read_text().splitlines():
        same, bilevel, name = line.split("\t")
        try:
            size, whites = bilevel_pixels(bilevel)
        except Exception as e:  # every 1-bit output must be readable
            failures.append(f"{bilevel} ({name}): {e}")
            continue
        read += 1
        if name == "BI_RLE4":
            continue
        try:
            want_size, want = same_layout_pixels(same)
        except (OSError, ValueError, SyntaxError):  # a layout Pillow cannot read
            continue
        compared += 1
        if size != want_size or whites != want:
            failures.append(f"{bilevel} ({name}): pixels differ from {same}")
    for f in failures:
        print("FAILED:", f)
    print(f"{read} 1-bit outputs read by Pillow, {compared} compared with the same layout")
    if compared < 40:
        print("too few layouts could be compared")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
