#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Measures how the batch form's -j scales on a list in find order: 10,000
small pictures in a few folders, converted with --parents into a fresh
output folder by `bmpbinary -j N`, against `bmpbinary -j 1` and against
`xargs -P N -n 1000 bmpbinary -j 1` over the same list, at each N.

Every command runs once untimed, then --runs times, round-robin in a new
order each round, so that a change in the machine's load hits every command
alike; each ratio is the median of the per-round ratios of paired runs
(min-max in brackets). Needs only the Python standard library and xargs.

    cmake --preset default && cmake --build --preset default
    bench/batch_jobs.py --jobs 4,8,15
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import tempfile
import time


def small_bmp(width, height, seed):
    row = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += bytes(((x * 7 + y * 3 + seed) & 255, (x + seed) & 255, (y * 5) & 255))
        pixels += line + bytes(row - width * 3)
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + bytes(pixels)


def make_pictures(root, folders, files, size):
    """files pictures spread over folders folders; the list in find order.
    size: the side of a square picture, or 0 for small ones of 24-32 x 16-20."""
    for f in range(folders):
        os.makedirs(os.path.join(root, f"scans{f}"))
    # A large picture is made once, and each file differs in a pixel byte:
    # made pixel by pixel, 10,000 of them would take minutes.
    square = bytearray(small_bmp(size, size, 0)) if size else None
    for k in range(files):
        path = os.path.join(root, f"scans{k % folders}", f"p{k:06d}.bmp")
        with open(path, "wb") as out:
            if square:
                square[54] = k & 255
                out.write(square)
            else:
                out.write(small_bmp(24 + k % 9, 16 + k % 5, k))
    listing = subprocess.run(["find", ".", "-name", "*.bmp"], cwd=root, check=True,
                             capture_output=True, text=True).stdout
    with open(os.path.join(root, "list.txt"), "w") as out:
        out.write(listing)


def timed(argv, root, output):
    shutil.rmtree(output, ignore_errors=True)
    os.mkdir(output)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(argv, cwd=root, check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    made = sum(len(files) for _, _, files in os.walk(output))
    if made != expected_files:
        raise SystemExit(f"{' '.join(argv)}: {made} outputs, not {expected_files}")
    return seconds


def ratio_text(ratios):
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def main():
    global expected_files
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", default=os.path.join(here, "..", "build", "default", "bin"))
    parser.add_argument("--jobs", default="4,8,15", help="values of N (default 4,8,15)")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--folders", type=int, default=4)
    parser.add_argument("--size", type=int, default=0,
                        help="side of square pictures (default: small ones, about 1.5 KB)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default="/var/tmp", help="where the pictures go")
    args = parser.parse_args()
    expected_files = args.files
    host = os.path.abspath(os.path.join(args.bin_dir, "bmpbinary"))
    jobs = [int(n) for n in args.jobs.split(",")]
    root = tempfile.mkdtemp(prefix="bmpbinary-jobs-", dir=args.dir)
    try:
        make_pictures(root, args.folders, args.files, args.size)
        output = os.path.join(root, "out")
        base = [host, "-q", "--parents", "-o", "out"]
        commands = {"-j 1": base[:1] + ["-j", "1"] + base[1:] + ["--files-from", "list.txt"]}
        for n in jobs:
            commands[f"-j {n}"] = base[:1] + ["-j", str(n)] + base[1:] + [
                "--files-from", "list.txt"]
            commands[f"xargs -P {n}"] = ["xargs", "-a", "list.txt", "-P", str(n), "-n", "1000",
                                         host, "-j", "1"] + base[1:]
        samples = {name: [] for name in commands}
        names = list(commands)
        shuffler = random.Random(19)
        for round_number in range(args.runs + 1):
            shuffler.shuffle(names)
            for name in names:
                seconds = timed(commands[name], root, output)
                if round_number > 0:
                    samples[name].append(seconds)
        what = f"{args.size}x{args.size}" if args.size else "small"
        print(f"\n## -j on {args.files} {what} files in {args.folders} folders, find order "
              f"({os.cpu_count()} processors, load {os.getloadavg()[0]:.1f})\n")
        print("| N | -j 1 s | -j N s | xargs -P N s | -j N speed-up over -j 1 | "
              "-j N speed over xargs -P N |")
        print("|---|---|---|---|---|---|")
        one = samples["-j 1"]
        for n in jobs:
            many, peer = samples[f"-j {n}"], samples[f"xargs -P {n}"]
            print(f"| {n} | {statistics.median(one):.3f} | {statistics.median(many):.3f} | "
                  f"{statistics.median(peer):.3f} | "
                  f"{ratio_text([a / b for a, b in zip(one, many)])} | "
                  f"{ratio_text([a / b for a, b in zip(peer, many)])} |")
    finally:
        shutil.rmtree(root, ignore_errors=True)


expected_files = 0

if __name__ == "__main__":
    main()
