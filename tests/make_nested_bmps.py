#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""1,000 pictures for the many-machines recipes: scans/dD/eE/pP.bmp in the
current folder, sizes 1x1 to 64x48 (every padding), file names repeating
across folders."""
import os
import random
import struct

random.seed(7)
for d in range(10):
    for e in range(10):
        os.makedirs(f"scans/d{d}/e{e}", exist_ok=True)
        for p in range(10):
            w, h = random.randint(1, 64), random.randint(1, 48)
            row = (3 * w + 3) // 4 * 4
            pixels = bytes(random.getrandbits(8) for _ in range(row * h))
            header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
            with open(f"scans/d{d}/e{e}/p{p}.bmp", "wb") as f:
                f.write(header + pixels)
