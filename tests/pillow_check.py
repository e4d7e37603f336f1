#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Decodes each fixture's input and output with Pillow, an independent BMP
reader, and checks that every output pixel is the input pixel's colour
thresholded by the gray rule: 0.59 green + 0.3 red, then + 0.11 blue, in
IEEE doubles, truncated. The fixtures come from the writer named first
(pillow_fixtures.cpp), into the folder named second. 16-bit files are left out: Pillow scales 5- and
6-bit channels differently from the rule the module uses."""
import shutil
import subprocess
import sys
from pathlib import Path

from PIL import Image


def gray(r, g, b):
    s = g * 0.59 + r * 0.3
    s = s + b * 0.11
    return int(s)


def check(inp, out, threshold):
    with Image.open(inp) as a, Image.open(out) as b:
        a = a.convert("RGB")
        b = b.convert("RGB")
        if a.size != b.size:
            return f"size {a.size} != {b.size}"
        for (r, g, bl), got in zip(a.getdata(), b.getdata()):
            want = (255, 255, 255) if gray(r, g, bl) >= threshold else (0, 0, 0)
            if got != want:
                return f"pixel {(r, g, bl)} became {got}, expected {want}"
    return None


def main():
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} FIXTURE_WRITER FOLDER")
        return 2
    # The writer makes every layout's input and outputs and lists them.
    folder = Path(sys.argv[2])
    shutil.rmtree(folder, ignore_errors=True)
    if subprocess.run([sys.argv[1], str(folder)]).returncode != 0:
        print("the fixture writer failed")
        return 1
    fixtures = folder / "fixtures.txt"
    checked = skipped = 0
    failures = []
    for line in fixtures.read_text().splitlines():
        inp, out, threshold, bits, name = line.split("\t")
        if bits == "16":
            skipped += 1
            continue
        try:
            problem = check(inp, out, int(threshold))
        except (OSError, ValueError, SyntaxError) as e:  # a layout Pillow cannot read
            print(f"skipped (Pillow cannot read it: {e}): {name}")
            skipped += 1
            continue
        checked += 1
        if problem:
            failures.append(f"{name} at {threshold}: {problem}")
    for f in failures:
        print("FAILED:", f)
    print(f"{checked} checked with Pillow, {skipped} skipped")
    # Pillow reads the common layouts; far fewer checks means the fixtures broke.
    if checked < 40:
        print("too few layouts could be checked")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
