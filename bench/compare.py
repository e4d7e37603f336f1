#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the bmpbinary host side by side with the programs users would pick
instead, converting the same 24-bit BMP in the page cache.

For each size it makes the test picture (bmpbinary_make_test_bmp), then runs
every available command once to warm up and --runs more times, round-robin so
that a change in the machine's load hits every command alike, in a new order
each round. It prints each command's median wall time, its ratio to the
in-memory floor (read the whole file, write it back) and its peak resident
memory, then the wall time per megapixel of every size.

Needs only the Python standard library; the Pillow and OpenCV peers run under
--peer-python (Debian's /usr/bin/python3, with python3-pil and
python3-opencv). Build the benchmarks first:

    cmake --preset default -DBMPBINARY_BUILD_BENCHMARKS=ON
    cmake --build --preset default
    bench/compare.py --sizes 1000x1000,4000x3000,8000x6000
"""

import argparse
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PILLOW = (
    "import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert('L').point(lambda v: 255 if v >= 128 else 0)"
    ".convert('RGB').save(sys.argv[2], 'BMP')"
)
OPENCV = (
    "import sys, cv2; "
    "g = cv2.cvtColor(cv2.imread(sys.argv[1]), cv2.COLOR_BGR2GRAY); "
    "_, bw = cv2.threshold(g, 127, 255, cv2.THRESH_BINARY); "
    "cv2.imwrite(sys.argv[2], cv2.cvtColor(bw, cv2.COLOR_GRAY2BGR))"
)
# ppmtobmp would write a 1-bit file for a two-colour picture; -bpp=24 makes
# it write the same 24-bit layout the others do.
NETPBM = 'bmptopnm "$1" | ppmtopgm | pamthreshold | ppmtobmp -bpp=24 > "$2"'


class Command:
    """One way of converting: argv with {in} and {out} placeholders."""

    def __init__(self, name, argv, stdout_to_output=False):
        self.name = name
        self.argv = argv
        self.stdout_to_output = stdout_to_output
        self.walls = []
        self.peaks = []

    def run(self, source, target, time_program, rss_file):
        argv = [a.replace("{in}", source).replace("{out}", target) for a in self.argv]
        if time_program:
            # A process's peak memory counts what its parent held when it
            # forked, so the command starts from GNU time, which is small,
            # rather than from this Python.
            argv = [time_program, "-f", "%M", "-o", rss_file] + argv
        if os.path.exists(target):
            os.unlink(target)
        out = open(target, "wb") if self.stdout_to_output else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            child = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
            # wait4 gives this child's own resource use, its children's
            # included, where getrusage(RUSAGE_CHILDREN) would mix in every
            # command run so far.
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError(f"{self.name} failed with status {code}: {argv}")
        if time_program:
            with open(rss_file) as f:
                return wall, int(f.read().split()[-1]) * 1024
        return wall, usage.ru_maxrss * 1024  # ru_maxrss is in KiB on Linux


def have_python_module(python, module):
    try:
        return subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0
    except OSError:
        return False


def available_commands(bin_dir, peer_python, with_peers):
    host = os.path.join(bin_dir, "bmpbinary")
    floor = os.path.join(bin_dir, "bmpbinary_copy_floor")
    commands = [
        Command("bmpbinary (this project)", [host, "{in}", "{out}", "128"]),
        Command("cat in > out", ["cat", "{in}"], stdout_to_output=True),
        Command("in-memory floor (bench/copy_floor)", [floor, "{in}", "{out}"]),
    ]
    missing = []
    if not with_peers:
        return commands, missing
    if peer_python and have_python_module(peer_python, "PIL"):
        commands.append(Command("Pillow", [peer_python, "-c", PILLOW, "{in}", "{out}"]))
    else:
        missing.append("Pillow (python3-pil)")
    if peer_python and have_python_module(peer_python, "cv2"):
        commands.append(Command("OpenCV (Python)", [peer_python, "-c", OPENCV, "{in}", "{out}"]))
    else:
        missing.append("OpenCV (python3-opencv)")
    if shutil.which("convert"):
        commands.append(
            Command(
                "ImageMagick convert",
                ["convert", "{in}", "-colorspace", "gray", "-threshold", "50%", "{out}"],
            )
        )
    else:
        missing.append("ImageMagick (imagemagick)")
    if all(shutil.which(t) for t in ("bmptopnm", "ppmtopgm", "pamthreshold", "ppmtobmp")):
        commands.append(Command("netpbm pipeline", ["sh", "-c", NETPBM, "sh", "{in}", "{out}"]))
    else:
        missing.append("netpbm (netpbm)")
    return commands, missing


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "unknown"


def parse_size(text):
    width, height = text.lower().split("x")
    return int(width), int(height)


def gnu_time():
    """GNU time, when installed (Debian's package "time")."""
    try:
        probe = subprocess.run(["/usr/bin/time", "-f", "%M", "true"], capture_output=True, text=True)
    except OSError:
        return None
    return "/usr/bin/time" if probe.returncode == 0 and probe.stderr.strip().isdigit() else None


def measure_size(commands, bin_dir, work_dir, width, height, runs, time_program):
    source = os.path.join(work_dir, f"in-{width}x{height}.bmp")
    maker = os.path.join(bin_dir, "bmpbinary_make_test_bmp")
    subprocess.run([maker, str(width), str(height), source], check=True)
    with open(source, "rb") as f:  # into the page cache
        while f.read(1 << 22):
            pass
    size = os.path.getsize(source)
    for c in commands:
        c.walls, c.peaks = [], []
    # One untimed round first: page cache, dynamic loader, Python imports.
    # Each round takes the commands in a new order, so that none always
    # follows the same one (a peer that used much memory leaves the kernel
    # work to do).
    shuffler = random.Random(width * height)
    order = list(range(len(commands)))
    for round_number in range(runs + 1):
        shuffler.shuffle(order)
        for i in order:
            c = commands[i]
            wall, peak = c.run(source, os.path.join(work_dir, f"out-{i}.bmp"), time_program,
                               os.path.join(work_dir, "rss"))
            if round_number > 0:
                c.walls.append(wall)
                c.peaks.append(peak)
    for name in [f"out-{i}.bmp" for i in range(len(commands))] + ["rss", source]:
        path = os.path.join(work_dir, name)
        if os.path.exists(path):
            os.unlink(path)
    return size


def print_table(commands, width, height, size, runs):
    floor = statistics.median(next(c for c in commands if c.name.startswith("in-memory")).walls)
    print(f"\n{width} x {height} ({width * height / 1e6:.1f} megapixels, file {size / 1e6:.1f} MB), "
          f"median of {runs} runs:\n")
    print("| command | median wall | vs floor | peak memory |")
    print("|---|---|---|---|")
    for c in commands:
        wall = statistics.median(c.walls)
        peak = max(c.peaks)
        print(f"| {c.name} | {wall:.3f} s | {wall / floor:.2f} | {peak / 2**20:.1f} MiB |")
    host = commands[0]
    limit = size + 4 * 2**20
    print(f"\nbmpbinary peak memory {max(host.peaks) / 2**20:.1f} MiB; "
          f"file size + 4 MiB = {limit / 2**20:.1f} MiB")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="8000x6000",
                        help="comma-separated WIDTHxHEIGHT list (default 8000x6000)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per command (default 5)")
    parser.add_argument("--bin-dir", default=os.path.join(here, "..", "build", "default", "bin"),
                        help="folder with bmpbinary and the benchmark programs")
    parser.add_argument("--dir", default=None,
                        help="folder for the pictures (default: a new folder under /dev/shm "
                             "when it exists, else the system's temporary folder)")
    parser.add_argument("--peer-python",
                        default="/usr/bin/python3" if os.path.exists("/usr/bin/python3")
                        else shutil.which("python3"),
                        help="Python with PIL and cv2 for the Pillow and OpenCV peers")
    parser.add_argument("--no-peers", action="store_true",
                        help="time only bmpbinary, cat and the floor")
    args = parser.parse_args()
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    bin_dir = os.path.abspath(args.bin_dir)
    for program in ("bmpbinary", "bmpbinary_copy_floor", "bmpbinary_make_test_bmp"):
        if not os.access(os.path.join(bin_dir, program), os.X_OK):
            sys.exit(f"compare.py: {program} not found in {bin_dir}; build with "
                     "-DBMPBINARY_BUILD_BENCHMARKS=ON or pass --bin-dir")
    commands, missing = available_commands(bin_dir, args.peer_python, not args.no_peers)
    parent = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work_dir = tempfile.mkdtemp(prefix="bmpbinary-bench-", dir=parent)

    print(f"Machine: {os.cpu_count()} CPUs ({cpu_model()}), {platform.system()} "
          f"{platform.release()}; load average at start {load_average()}")
    time_program = gnu_time()
    print(f"Pictures in {work_dir}; peak memory from "
          + ("GNU time" if time_program else "wait4 (includes this script's own size)"))
    if missing:
        print("Not installed, skipped: " + ", ".join(missing))
    per_megapixel = []
    try:
        for width, height in sizes:
            size = measure_size(commands, bin_dir, work_dir, width, height, args.runs, time_program)
            print_table(commands, width, height, size, args.runs)
            per_megapixel.append(
                [statistics.median(c.walls) * 1e3 / (width * height / 1e6) for c in commands])
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    if len(sizes) > 1:
        print("\nMilliseconds per megapixel (median wall / megapixels):\n")
        print("| command | " + " | ".join(f"{w}x{h}" for w, h in sizes) + " |")
        print("|---|" + "---|" * len(sizes))
        for i, c in enumerate(commands):
            print(f"| {c.name} | " + " | ".join(f"{row[i]:.1f}" for row in per_megapixel) + " |")
    print(f"\nLoad average at end {load_average()}")


if __name__ == "__main__":
    main()
