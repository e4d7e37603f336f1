#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Measures bmpbinary side by side with copying the file and with the programs
users would pick instead, and prints the whole result as markdown tables.

Six sections, the first five run on the test picture (bmpbinary_make_test_bmp) with
its files in the page cache:

  process  whole processes: `bmpbinary in out 128` against `cat in > out`,
           the copy-floor program and, in the first folder, the peers
           (Pillow, OpenCV, ImageMagick, netpbm); in a tmpfs folder and in
           one on the disk's file system. Peak memory from GNU time.
  calls    calls looped inside one process (bmpbinary_inprocess_bench):
           BMPBinary against the copy floor (fread the whole file into fresh
           memory, fwrite it out, every call) and against OpenCV's loop
           (imread, cvtColor, threshold, imwrite in one Python process).
           Time per call and peak memory (VmHWM).
  threads  calls from N threads on different files against one thread, for
           BMPBinary and for the copy floor: the throughput ratio.
  onebit   whole processes writing 1-bit files: `bmpbinary -1 in out 128`
           against `cat in > out` of the same input and against the peers
           that write 1-bit BMPs (netpbm's pipeline, Pillow's mode '1'), on
           8000 x 6000 and on A4 at 300 dpi (2480 x 3508), in tmpfs.
  methods  whole processes writing 1-bit files by Sauvola's method (window
           31) and by dithering, against `cat in > out` and against the
           peers' local thresholds (ImageMagick -lat, netpbm pamthreshold
           -local, OpenCV adaptiveThreshold, scikit-image threshold_sauvola)
           and dithering (Pillow convert('1'), netpbm pamditherbw -fs), on
           the same two sizes, in tmpfs.
  arrays   the Python package's binarize on numpy arrays against OpenCV's
           cvtColor and threshold and the exact numpy expression, N threads
           on N arrays against one, and a call's overhead on 100x100
           (bench/array_section.py, under --peer-python with numpy and cv2).

Every command is run once untimed, then --runs times, round-robin in a new
order each round, so that a change in the machine's load hits every command
alike. Each ratio is the median of the per-round ratios of paired runs. At
the end, the speed and memory targets with what was measured against them.

Needs only the Python standard library; the peers run under --peer-python
(Debian's /usr/bin/python3, with python3-pil and python3-opencv). Build the
benchmarks first:

    cmake --preset default -DBMPBINARY_BUILD_BENCHMARKS=ON
    cmake --build --preset default
    bench/compare.py
"""

import argparse
import json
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
# OpenCV's in-process loop, reporting as bmpbinary_inprocess_bench does.
# THRESH_BINARY keeps values above 127: gray 128 and up is white, as for
# BMPBinary at 128.
OPENCV_LOOP = """
import sys, time, cv2
source, target, seconds, min_calls = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
def peak_kib():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM:'))
def convert():
    g = cv2.cvtColor(cv2.imread(source), cv2.COLOR_BGR2GRAY)
    _, bw = cv2.threshold(g, 127, 255, cv2.THRESH_BINARY)
    if not cv2.imwrite(target, bw):
        sys.exit('imwrite failed')
start_kib = peak_kib()
convert()
calls, start = 0, time.perf_counter()
while calls < min_calls or time.perf_counter() - start < seconds:
    convert()
    calls += 1
print('calls=%d seconds=%.6f peak_kib=%d start_kib=%d'
      % (calls, time.perf_counter() - start, peak_kib(), start_kib))
"""
# ppmtobmp would write a 1-bit file for a two-colour picture; -bpp=24 makes
# it write the same 24-bit layout the others do.
NETPBM = 'bmptopnm "$1" | ppmtopgm | pamthreshold | ppmtobmp -bpp=24 > "$2"'

# Pillow's and netpbm's ways to a 1-bit BMP at the same threshold.
PILLOW_ONE_BIT = (
    "import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert('L').point(lambda v: 255 if v >= 128 else 0)"
    ".convert('1').save(sys.argv[2], 'BMP')"
)
NETPBM_ONE_BIT = ('bmptopnm "$1" | ppmtopgm | pamthreshold -simple -threshold=0.5 | pamtopnm '
                  '| ppmtobmp > "$2"')

# The peers' local thresholds and dithering, each through its usual program.
OPENCV_ADAPTIVE = (
    "import sys, cv2; "
    "g = cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE); "
    "cv2.imwrite(sys.argv[2], cv2.adaptiveThreshold(g, 255, cv2.ADAPTIVE_THRESH_MEAN_C, "
    "cv2.THRESH_BINARY, 31, 5))"
)
SKIMAGE_SAUVOLA = (
    "import sys, numpy; from PIL import Image; from skimage.filters import threshold_sauvola; "
    "g = numpy.asarray(Image.open(sys.argv[1]).convert('L')); "
    "Image.fromarray(g >= threshold_sauvola(g, window_size=31)).save(sys.argv[2], 'BMP')"
)
PILLOW_DITHER = (
    "import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert('L').convert('1').save(sys.argv[2], 'BMP')"
)
NETPBM_LOCAL = ('bmptopnm "$1" | ppmtopgm | pamthreshold -local=31x31 | pamtopnm '
                '| ppmtobmp > "$2"')
NETPBM_DITHER = 'bmptopnm "$1" | ppmtopgm | pamditherbw -fs | pamtopnm | ppmtobmp > "$2"'
# Against cat of the same input, at most; the peers slower by at least.
SAUVOLA_CAT_LIMIT = 5.0
SAUVOLA_PEER_FACTOR = 20.0
DITHER_CAT_LIMIT = 3.0
DITHER_PEER_FACTOR = 8.0

DEFAULT_PROCESS_SIZES = [(8000, 6000)]
DEFAULT_ONE_BIT_SIZES = [(8000, 6000), (2480, 3508)]
# 1-bit output against cat of the same input, by size; and the peers slower
# by at least this factor.
ONE_BIT_RATIO_LIMITS = {(8000, 6000): 0.75, (2480, 3508): 1.0}
ONE_BIT_PEER_FACTOR = 10.0
DEFAULT_CALL_SIZES = [(100, 100), (640, 480), (2000, 1500), (4000, 3000), (8000, 6000)]
DEFAULT_THREAD_SIZE = (2000, 1500)

# The targets: the host's whole process against cat, and its peak memory.
PROCESS_SIZE_OF_TARGET = (8000, 6000)
PROCESS_RATIO_LIMIT = 1.3
PROCESS_RATIO_STRETCH = 1.15
PEAK_LIMIT = 16 * 2**20
# In-process calls against the copy floor, by size; and faster than OpenCV.
CALL_RATIO_LIMITS = {(100, 100): 1.5, (640, 480): 1.25, (2000, 1500): 1.25,
                     (4000, 3000): 1.0, (8000, 6000): 1.0}
THREAD_SCALING_LIMIT = 6.0


# ---------------------------------------------------------------------------
# The machine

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


def file_system(path):
    """The mount point and file system type that hold path."""
    path = os.path.realpath(path)
    best_point, best_kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                point, kind = line.split()[1:3]
                inside = path == point or path.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= len(best_point):
                    best_point, best_kind = point, kind
    except OSError:
        pass
    return best_point or "?", best_kind


def gnu_time():
    """GNU time, when installed (Debian's package "time")."""
    try:
        probe = subprocess.run(["/usr/bin/time", "-f", "%M", "true"], capture_output=True, text=True)
    except OSError:
        return None
    return "/usr/bin/time" if probe.returncode == 0 and probe.stderr.strip().isdigit() else None


def is_imagemagick(program):
    """True when program is ImageMagick's, not some other tool of that name."""
    try:
        probe = subprocess.run([program, "-version"], capture_output=True, text=True)
    except OSError:
        return False
    return probe.returncode == 0 and "ImageMagick" in probe.stdout


def have_python_module(python, module):
    try:
        return subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Pictures and formatting

def parse_size(text):
    width, height = text.lower().split("x")
    return int(width), int(height)


def size_name(size):
    return f"{size[0]} x {size[1]}"


def make_picture(bin_dir, folder, size, name=None):
    path = os.path.join(folder, name or f"in-{size[0]}x{size[1]}.bmp")
    if not os.path.exists(path):
        maker = os.path.join(bin_dir, "bmpbinary_make_test_bmp")
        subprocess.run([maker, str(size[0]), str(size[1]), path], check=True)
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 22):
            pass
    return path


def seconds_text(s):
    """Three significant figures, in µs, ms or s."""
    for unit, scale in (("µs", 1e6), ("ms", 1e3), ("s", 1)):
        value = s * scale
        if value < 1000 or unit == "s":
            decimals = 2 if value < 10 else (1 if value < 100 else 0)
            return f"{value:.{decimals}f} {unit}"
    return f"{s:.2f} s"


def mib_text(b):
    return f"{b / 2**20:.1f} MiB"


def remove(path):
    if os.path.exists(path):
        os.unlink(path)


def paired_ratios(numerator, denominator):
    return [a / b for a, b in zip(numerator, denominator)]


def run_rounds(commands, runs, seed, run_one):
    """Runs every command runs + 1 times, the first round untimed, each round
    in a new order; run_one(command) returns that run's sample."""
    shuffler = random.Random(seed)
    order = list(range(len(commands)))
    for c in commands:
        c.samples = []
    for round_number in range(runs + 1):
        shuffler.shuffle(order)
        for i in order:
            sample = run_one(commands[i])
            if round_number > 0:
                commands[i].samples.append(sample)


def parse_report(text):
    fields = dict(item.split("=", 1) for item in text.split())
    return {k: float(v) for k, v in fields.items()}


# ---------------------------------------------------------------------------
# Whole processes

class ProcessCommand:
    """One way of converting: argv with {in} and {out} placeholders."""

    def __init__(self, name, argv, stdout_to_output=False):
        self.name = name
        self.argv = argv
        self.stdout_to_output = stdout_to_output
        self.samples = []

    def run(self, source, target, time_program, rss_file):
        """Returns (wall seconds, peak resident bytes)."""
        argv = [a.replace("{in}", source).replace("{out}", target) for a in self.argv]
        if time_program:
            # A process's peak memory counts what its parent held when it
            # forked, so the command starts from GNU time, which is small,
            # rather than from this Python.
            argv = [time_program, "-f", "%M", "-o", rss_file] + argv
        remove(target)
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


def process_commands(bin_dir, peer_python, with_peers):
    host = os.path.join(bin_dir, "bmpbinary")
    floor = os.path.join(bin_dir, "bmpbinary_copy_floor")
    base = [
        ProcessCommand("`bmpbinary in out 128`", [host, "{in}", "{out}", "128"]),
        ProcessCommand("`cat in > out`", ["cat", "{in}"], stdout_to_output=True),
        ProcessCommand("copy floor (`bmpbinary_copy_floor in out`)", [floor, "{in}", "{out}"]),
    ]
    peers, missing = [], []
    if not with_peers:
        return base, peers, missing
    if peer_python and have_python_module(peer_python, "PIL"):
        peers.append(ProcessCommand("Pillow: open, `convert('L')`, `point`, `convert('RGB')`, save",
                                    [peer_python, "-c", PILLOW, "{in}", "{out}"]))
    else:
        missing.append("Pillow (python3-pil)")
    if peer_python and have_python_module(peer_python, "cv2"):
        peers.append(ProcessCommand("OpenCV: `imread`, `cvtColor`, `threshold`, `cvtColor`, "
                                    "`imwrite`", [peer_python, "-c", OPENCV, "{in}", "{out}"]))
    else:
        missing.append("OpenCV (python3-opencv)")
    if is_imagemagick("convert"):
        peers.append(ProcessCommand(
            "ImageMagick `convert -colorspace gray -threshold 50%`",
            ["convert", "{in}", "-colorspace", "gray", "-threshold", "50%", "{out}"]))
    else:
        missing.append("ImageMagick (imagemagick)")
    if all(shutil.which(t) for t in ("bmptopnm", "ppmtopgm", "pamthreshold", "ppmtobmp")):
        peers.append(ProcessCommand("netpbm `bmptopnm | ppmtopgm | pamthreshold | ppmtobmp`",
                                    ["sh", "-c", NETPBM, "sh", "{in}", "{out}"]))
    else:
        missing.append("netpbm (netpbm)")
    return base, peers, missing


def measure_processes(commands, bin_dir, folder, size, runs, time_program):
    """Returns the file's size; each command's samples are (wall, peak)."""
    source = make_picture(bin_dir, folder, size)
    rss = os.path.join(folder, "rss")
    index = {id(c): i for i, c in enumerate(commands)}

    def run_one(c):
        return c.run(source, os.path.join(folder, f"out-{index[id(c)]}.bmp"), time_program, rss)

    run_rounds(commands, runs, size[0] * size[1], run_one)
    file_size = os.path.getsize(source)
    for i in range(len(commands)):
        remove(os.path.join(folder, f"out-{i}.bmp"))
    remove(rss)
    remove(source)
    return file_size


def process_section(args, bin_dir, folders, time_program, results):
    base, peers, _ = process_commands(bin_dir, args.peer_python, not args.no_peers)
    print("\n## Whole process\n")
    print("Files in the page cache; each command a process of its own, started from GNU time"
          if time_program else "Files in the page cache; peak memory from wait4, which "
          "includes this script's own size (GNU time is not installed)")
    print("(`cat`'s output file is opened by the script).")
    per_megapixel = []
    for size in args.process_sizes:
        columns = []
        for n, folder in enumerate(folders):
            commands = base + (peers if n == 0 else [])
            file_size = measure_processes(commands, bin_dir, folder, size, args.runs, time_program)
            columns.append((folder, {c.name: list(c.samples) for c in commands}))
        host, cat, floor = (c.name for c in base)
        print(f"\n### {size_name(size)} ({size[0] * size[1] / 1e6:.2f} megapixels, "
              f"{file_size / 1e6:.1f} MB), median of {args.runs} runs\n")
        header = "| command |"
        rule = "|---|"
        for folder, _ in columns:
            point, kind = file_system(folder)
            header += f" {kind} ({point}): wall | peak memory |"
            rule += "---|---|"
        print(header)
        print(rule)
        for c in base + peers:
            row = f"| {c.name} |"
            for _, samples in columns:
                s = samples.get(c.name)
                if s is None:
                    row += " - | - |"
                else:
                    row += (f" {seconds_text(statistics.median(w for w, _ in s))} |"
                            f" {mib_text(max(p for _, p in s))} |")
            print(row)
        print("\n| ratio of paired runs (median) |" +
              "".join(f" {file_system(f)[1]} |" for f, _ in columns))
        print("|---|" + "---|" * len(columns))
        for other in (cat, floor):
            row = f"| bmpbinary / {other.split('(')[0].strip()} |"
            for folder, samples in columns:
                ratios = paired_ratios([w for w, _ in samples[host]], [w for w, _ in samples[other]])
                median = statistics.median(ratios)
                row += f" {median:.2f} ({min(ratios):.2f}-{max(ratios):.2f}) |"
                if other == cat:
                    results.setdefault("process", []).append(
                        (size, folder, median, max(p for _, p in samples[host])))
            print(row)
        first = columns[0][1]
        per_megapixel.append({name: statistics.median(w for w, _ in s) * 1e3 /
                              (size[0] * size[1] / 1e6) for name, s in first.items()})
    if len(args.process_sizes) > 1:
        print(f"\nMilliseconds per megapixel in {folders[0]}:\n")
        print("| command | " + " | ".join(size_name(s) for s in args.process_sizes) + " |")
        print("|---|" + "---|" * len(args.process_sizes))
        for c in base + peers:
            print(f"| {c.name} | " + " | ".join(f"{row[c.name]:.1f}" for row in per_megapixel) +
                  " |")


# ---------------------------------------------------------------------------
# Whole processes writing 1-bit files

def measure_and_print_processes(commands, bin_dir, folder, size, runs, time_program):
    """Runs the commands on a picture of size and prints their walls and peak
    memory, then the head of the table of ratios that the caller fills."""
    file_size = measure_processes(commands, bin_dir, folder, size, runs, time_program)
    print(f"\n### {size_name(size)} ({size[0] * size[1] / 1e6:.2f} megapixels, "
          f"{file_size / 1e6:.1f} MB), median of {runs} runs\n")
    print("| command | wall | peak memory |")
    print("|---|---|---|")
    for c in commands:
        print(f"| {c.name} | {seconds_text(statistics.median(w for w, _ in c.samples))} | "
              f"{mib_text(max(p for _, p in c.samples))} |")
    print("\n| ratio of paired runs (median, range) | |")
    print("|---|---|")


def one_bit_commands(bin_dir, peer_python, with_peers):
    host = os.path.join(bin_dir, "bmpbinary")
    base = [
        ProcessCommand("`bmpbinary -1 in out 128`", [host, "-1", "{in}", "{out}", "128"]),
        ProcessCommand("`cat in > out`", ["cat", "{in}"], stdout_to_output=True),
    ]
    peers = []
    if with_peers and all(shutil.which(t) for t in
                          ("bmptopnm", "ppmtopgm", "pamthreshold", "pamtopnm", "ppmtobmp")):
        peers.append(ProcessCommand("netpbm `bmptopnm | ppmtopgm | pamthreshold -simple | "
                                    "pamtopnm | ppmtobmp`",
                                    ["sh", "-c", NETPBM_ONE_BIT, "sh", "{in}", "{out}"]))
    if with_peers and peer_python and have_python_module(peer_python, "PIL"):
        peers.append(ProcessCommand("Pillow: open, `convert('L')`, `point`, `convert('1')`, save",
                                    [peer_python, "-c", PILLOW_ONE_BIT, "{in}", "{out}"]))
    return base, peers


def one_bit_section(args, bin_dir, folder, time_program, results):
    base, peers = one_bit_commands(bin_dir, args.peer_python, not args.no_peers)
    host, cat = base
    print("\n## Whole process, 1-bit output\n")
    print(f"Files in the page cache in {folder} ({file_system(folder)[1]}); the host writes a "
          "1-bit BMP, the peers too.")
    for size in args.one_bit_sizes:
        commands = base + peers
        measure_and_print_processes(commands, bin_dir, folder, size, args.runs, time_program)
        host_walls = [w for w, _ in host.samples]
        ratios = paired_ratios(host_walls, [w for w, _ in cat.samples])
        median = statistics.median(ratios)
        print(f"| bmpbinary -1 / cat | {median:.2f} ({min(ratios):.2f}-{max(ratios):.2f}) |")
        entry = {"size": size, "cat": median, "peak": max(p for _, p in host.samples),
                 "peers": []}
        for peer in peers:
            slower = paired_ratios([w for w, _ in peer.samples], host_walls)
            peer_median = statistics.median(slower)
            print(f"| {peer.name.split(' ')[0].rstrip(':')} / bmpbinary -1 | {peer_median:.1f} "
                  f"({min(slower):.1f}-{max(slower):.1f}) |")
            entry["peers"].append((peer.name.split(" ")[0].rstrip(":"), peer_median))
        results.setdefault("onebit", []).append(entry)


# ---------------------------------------------------------------------------
# Whole processes deciding each pixel by its neighbourhood

def method_commands(bin_dir, peer_python, with_peers):
    """The host's two methods and cat, then (method, command) of each peer."""
    host = os.path.join(bin_dir, "bmpbinary")
    base = [
        ProcessCommand("`bmpbinary -1 -m sauvola in out`",
                       [host, "-1", "-m", "sauvola", "{in}", "{out}"]),
        ProcessCommand("`bmpbinary -1 -m dither -t 129 in out`",
                       [host, "-1", "-m", "dither", "-t", "129", "{in}", "{out}"]),
        ProcessCommand("`cat in > out`", ["cat", "{in}"], stdout_to_output=True),
    ]
    peers = []
    if not with_peers:
        return base, peers
    if is_imagemagick("convert"):
        peers.append(("sauvola", ProcessCommand(
            "ImageMagick `convert -colorspace gray -lat 31x31-5%`",
            ["convert", "{in}", "-colorspace", "gray", "-lat", "31x31-5%", "{out}"])))
    netpbm = all(shutil.which(t) for t in ("bmptopnm", "ppmtopgm", "pamtopnm", "ppmtobmp"))
    if netpbm and shutil.which("pamthreshold"):
        peers.append(("sauvola", ProcessCommand(
            "netpbm `pamthreshold -local=31x31`", ["sh", "-c", NETPBM_LOCAL, "sh", "{in}", "{out}"])))
    if peer_python and have_python_module(peer_python, "cv2"):
        peers.append(("sauvola", ProcessCommand(
            "OpenCV `adaptiveThreshold`, block 31",
            [peer_python, "-c", OPENCV_ADAPTIVE, "{in}", "{out}"])))
    if peer_python and have_python_module(peer_python, "skimage") and \
            have_python_module(peer_python, "PIL"):
        peers.append(("sauvola", ProcessCommand(
            "scikit-image `threshold_sauvola`, window 31",
            [peer_python, "-c", SKIMAGE_SAUVOLA, "{in}", "{out}"])))
    if peer_python and have_python_module(peer_python, "PIL"):
        peers.append(("dither", ProcessCommand(
            "Pillow `convert('L').convert('1')`",
            [peer_python, "-c", PILLOW_DITHER, "{in}", "{out}"])))
    if netpbm and shutil.which("pamditherbw"):
        peers.append(("dither", ProcessCommand(
            "netpbm `pamditherbw -fs`", ["sh", "-c", NETPBM_DITHER, "sh", "{in}", "{out}"])))
    return base, peers


def methods_section(args, bin_dir, folder, time_program, results):
    base, peers = method_commands(bin_dir, args.peer_python, not args.no_peers)
    sauvola, dither, cat = base
    hosts = {"sauvola": sauvola, "dither": dither}
    print("\n## Whole process, Sauvola's method and dithering, 1-bit output\n")
    print(f"Files in the page cache in {folder} ({file_system(folder)[1]}); every command "
          "writes a two-colour file.")
    for size in args.one_bit_sizes:
        commands = base + [c for _, c in peers]
        measure_and_print_processes(commands, bin_dir, folder, size, args.runs, time_program)
        cat_walls = [w for w, _ in cat.samples]
        entry = {"size": size, "peers": []}
        for method, host in hosts.items():
            ratios = paired_ratios([w for w, _ in host.samples], cat_walls)
            entry[method] = statistics.median(ratios)
            entry[method + " peak"] = max(p for _, p in host.samples)
            print(f"| bmpbinary -m {method} / cat | {entry[method]:.2f} "
                  f"({min(ratios):.2f}-{max(ratios):.2f}) |")
        for method, peer in peers:
            slower = paired_ratios([w for w, _ in peer.samples],
                                   [w for w, _ in hosts[method].samples])
            peer_median = statistics.median(slower)
            print(f"| {peer.name} / bmpbinary -m {method} | {peer_median:.1f} "
                  f"({min(slower):.1f}-{max(slower):.1f}) |")
            entry["peers"].append((method, peer.name, peer_median))
        results.setdefault("methods", []).append(entry)


def method_target_rows(results):
    rows = []
    limits = {"sauvola": (SAUVOLA_CAT_LIMIT, SAUVOLA_PEER_FACTOR),
              "dither": (DITHER_CAT_LIMIT, DITHER_PEER_FACTOR)}
    for entry in results.get("methods", []):
        size = entry["size"]
        for method, (cat_limit, _) in limits.items():
            ratio = round(entry[method], 2)
            rows.append((f"-m {method}, {size_name(size)}: bmpbinary / cat", f"{ratio:.2f}",
                         f"≤ {cat_limit:.0f}", verdict(ratio <= cat_limit)))
            peak = entry[method + " peak"]
            rows.append((f"-m {method}, {size_name(size)}: bmpbinary's peak memory",
                         mib_text(peak), f"≤ {mib_text(PEAK_LIMIT)}", verdict(peak <= PEAK_LIMIT)))
        for method, name, slower in entry["peers"]:
            slower = round(slower, 1)
            factor = limits[method][1]
            rows.append((f"-m {method}, {size_name(size)}: {name} / bmpbinary", f"{slower:.1f}",
                         f"≥ {factor:.0f}", verdict(slower >= factor)))
    return rows


# ---------------------------------------------------------------------------
# Calls inside one process

class LoopCommand:
    """A loop of calls in one process, reporting as inprocess_bench does."""

    def __init__(self, name, argv):
        self.name = name
        self.argv = argv
        self.samples = []

    def run(self, pairs):
        """Converts each (source, target) pair on a thread of its own; a
        command with {in} and {out} in its argv takes the first pair there."""
        if "{in}" in self.argv:
            source, target = pairs[0]
            argv = [a.replace("{in}", source).replace("{out}", target) for a in self.argv]
        else:
            argv = list(self.argv) + [path for pair in pairs for path in pair]
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{self.name} failed: {argv}\n{done.stderr}")
        return parse_report(done.stdout.strip().splitlines()[-1])


def loop_commands(args, bin_dir, with_opencv):
    bench = os.path.join(bin_dir, "bmpbinary_inprocess_bench")
    module = os.path.join(bin_dir, "libbmpbinary.so")
    timing = ["--seconds", str(args.call_seconds), "--min-calls", "3"]
    commands = [
        LoopCommand("BMPBinary", [bench, "--module", module] + timing),
        LoopCommand("copy floor", [bench] + timing),
        LoopCommand("copy floor through a temporary file", [bench, "--through-temporary"] + timing),
    ]
    if with_opencv:
        commands.append(LoopCommand(
            "OpenCV loop", [args.peer_python, "-c", OPENCV_LOOP, "{in}", "{out}",
                            str(args.call_seconds), "3"]))
    return commands


def calls_section(args, bin_dir, folder, with_opencv, results):
    commands = loop_commands(args, bin_dir, with_opencv)
    module, floor, careful = commands[0], commands[1], commands[2]
    opencv = commands[3] if with_opencv else None
    columns = []
    for size in args.call_sizes:
        source = make_picture(bin_dir, folder, size)
        index = {id(c): i for i, c in enumerate(commands)}

        def run_one(c):
            return c.run([(source, os.path.join(folder, f"call-out-{index[id(c)]}.bmp"))])

        run_rounds(commands, args.runs, size[0] * size[1] + 1, run_one)
        columns.append({c.name: list(c.samples) for c in commands})
        for i in range(len(commands)):
            remove(os.path.join(folder, f"call-out-{i}.bmp"))
        remove(source)

    def per_call(sample):
        return sample["seconds"] / sample["calls"]

    print(f"\n## In-process calls, looped (files on {file_system(folder)[1]})\n")
    print("Each run is one process looping calls for at least "
          f"{args.call_seconds} s after one untimed call; time per call is its mean, "
          f"medians of {args.runs} runs, ratios the median of the paired runs' ratios. "
          "Peak memory is the process's VmHWM.\n")
    print("| | " + " | ".join(size_name(s) for s in args.call_sizes) + " |")
    print("|---|" + "---|" * len(args.call_sizes))
    for c in commands:
        print(f"| {c.name}, time per call | " + " | ".join(
            seconds_text(statistics.median(per_call(s) for s in col[c.name])) for col in columns)
            + " |")
    ratio_rows = [(floor, "copy floor"), (careful, "copy floor through a temporary file")] + (
        [(opencv, "OpenCV")] if opencv else [])
    for other, label in ratio_rows:
        cells = []
        for size, col in zip(args.call_sizes, columns):
            ratios = paired_ratios([per_call(s) for s in col[module.name]],
                                   [per_call(s) for s in col[other.name]])
            median = statistics.median(ratios)
            cells.append(f"{median:.2f}")
            results.setdefault("calls", []).append((size, label, median))
        print(f"| BMPBinary / {label} | " + " | ".join(cells) + " |")
    for c in commands:
        print(f"| {c.name}, peak memory | " + " | ".join(
            mib_text(max(s["peak_kib"] for s in col[c.name]) * 1024) for col in columns) + " |")
    starts = ", ".join(
        f"{c.name} {mib_text(max(s['start_kib'] for s in columns[0][c.name]) * 1024)}"
        for c in commands)
    print(f"\nPeak memory before the first call: {starts}.")
    if results.get("calls"):
        peaks = [max(s["peak_kib"] for s in col[module.name]) * 1024 for col in columns]
        results["call_peak"] = max(peaks)


# ---------------------------------------------------------------------------
# Threads

def threads_section(args, bin_dir, folder, results):
    size = args.thread_size
    count = args.threads
    source = make_picture(bin_dir, folder, size)
    # Each thread its own file, so the page cache holds count copies; and
    # the same again with each thread's files in a folder of their own, which
    # shows what the folder's lock costs (creating the temporary file and
    # renaming it lock the folder they are in).
    pairs, apart = [], []
    for t in range(count):
        copy = os.path.join(folder, f"thread-in-{t}.bmp")
        shutil.copyfile(source, copy)
        pairs.append((copy, os.path.join(folder, f"thread-out-{t}.bmp")))
        own = os.path.join(folder, f"thread-{t}")
        os.mkdir(own)
        shutil.copyfile(source, os.path.join(own, "in.bmp"))
        apart.append((os.path.join(own, "in.bmp"), os.path.join(own, "out.bmp")))
    module, floor, careful = loop_commands(args, bin_dir, False)
    commands = [
        (LoopCommand("BMPBinary, 1 thread", module.argv), pairs[:1]),
        (LoopCommand(f"BMPBinary, {count} threads", module.argv), pairs),
        (LoopCommand(f"BMPBinary, {count} threads, a folder each", module.argv), apart),
        (LoopCommand("copy floor, 1 thread", floor.argv), pairs[:1]),
        (LoopCommand(f"copy floor, {count} threads", floor.argv), pairs),
        (LoopCommand("copy floor through a temporary file, 1 thread", careful.argv), pairs[:1]),
        (LoopCommand(f"copy floor through a temporary file, {count} threads", careful.argv),
         pairs),
    ]
    for c, p in commands:
        c.pairs = p
    run_rounds([c for c, _ in commands], args.runs, count, lambda c: c.run(c.pairs))
    for p in pairs + apart:
        remove(p[0])
        remove(p[1])
    for t in range(count):
        os.rmdir(os.path.join(folder, f"thread-{t}"))
    remove(source)

    def throughput(sample):
        return sample["calls"] / sample["seconds"]

    print(f"\n## {count} threads on different files against 1 thread, {size_name(size)} "
          f"(files on {file_system(folder)[1]})\n")
    print("| | 1 thread: calls/s | " + f"{count} threads: calls/s | "
          f"{count} / 1 (median of paired runs) |")
    print("|---|---|---|---|")
    variants = (("BMPBinary, one folder", commands[0][0], commands[1][0]),
                ("BMPBinary, a folder each", commands[0][0], commands[2][0]),
                ("copy floor, one folder", commands[3][0], commands[4][0]),
                ("copy floor through a temporary file, one folder", commands[5][0],
                 commands[6][0]))
    for label, one, many in variants:
        ratios = paired_ratios([throughput(s) for s in many.samples],
                               [throughput(s) for s in one.samples])
        median = statistics.median(ratios)
        print(f"| {label} | {statistics.median(throughput(s) for s in one.samples):.1f} | "
              f"{statistics.median(throughput(s) for s in many.samples):.1f} | "
              f"{median:.2f} ({min(ratios):.2f}-{max(ratios):.2f}) |")
        results.setdefault("threads", []).append((label, median))


# ---------------------------------------------------------------------------
# Arrays: the Python package on numpy arrays, in one Python process
# (bench/array_section.py), against OpenCV and the exact numpy expression.

ARRAY_SIZES = [(2480, 3508), (8000, 6000)]


def arrays_section(args, bin_dir, results):
    here = os.path.dirname(os.path.abspath(__file__))
    sizes = args.array_sizes
    env = dict(os.environ, BMPBINARY_LIBRARY=os.path.join(bin_dir, "libbmpbinary.so"),
               PYTHONPATH=os.path.join(here, "..", "python", "src"))
    argv = [args.peer_python, os.path.join(here, "array_section.py"),
            ",".join(f"{w}x{h}" for w, h in sizes), str(args.runs), str(args.threads),
            "x".join(str(v) for v in args.thread_size), str(args.call_seconds)]
    done = subprocess.run(argv, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"the arrays section failed: {argv}\n{done.stderr}")
    data = json.loads(done.stdout)
    print("\n## Arrays in one Python process: bmpbinary.binarize, OpenCV, numpy\n")
    print("The same uint8 BGR array (gradients with noise) to 0/255 at threshold 128: "
          "`bmpbinary.binarize(a, 128)` (its rows in bands on up to 8 threads; and with "
          "`threads=1`), OpenCV's `cv2.threshold(cv2.cvtColor(a, "
          "cv2.COLOR_BGR2GRAY), 127, 255, cv2.THRESH_BINARY)` "
          f"({data['opencv_threads']} threads) and the exact numpy expression of the rule. "
          f"Medians of {args.runs} runs; ratios the median of the paired runs' ratios.\n")
    print("| | " + " | ".join(size_name(tuple(c["size"])) for c in data["sizes"]) + " |")
    print("|---|" + "---|" * len(data["sizes"]))
    names = list(data["sizes"][0]["samples"])
    for name in names:
        print(f"| {name} | " + " | ".join(
            seconds_text(statistics.median(c["samples"][name])) for c in data["sizes"]) + " |")
    for label, top, bottom in (("binarize / OpenCV", "binarize", "OpenCV"),
                               ("numpy / binarize", "numpy", "binarize")):
        cells = []
        for c in data["sizes"]:
            median = statistics.median(paired_ratios(c["samples"][top], c["samples"][bottom]))
            cells.append(f"{median:.2f}")
            results.setdefault("arrays", []).append((tuple(c["size"]), label, median))
        print(f"| {label} | " + " | ".join(cells) + " |")
    print("| pixels where OpenCV's bits differ | " + " | ".join(
        str(c["opencv_differs"]) for c in data["sizes"]) + " |")
    print("| binarize equals the numpy expression | " + " | ".join(
        "yes" if c["numpy_equal"] else "**no**" for c in data["sizes"]) + " |")
    t = data["threads"]
    ratios = paired_ratios(t["many"], t["one"])
    median = statistics.median(ratios)
    results["array_threads"] = median
    print(f"\n{t['threads']} threads on {t['threads']} arrays of "
          f"{size_name(tuple(t['size']))} against 1: "
          f"{statistics.median(t['one']):.1f} and {statistics.median(t['many']):.1f} calls/s, "
          f"ratio {median:.2f} ({min(ratios):.2f}-{max(ratios):.2f}).")
    o = data["overhead"]
    ratio = statistics.median(paired_ratios(o["binarize"], o["OpenCV"]))
    results["array_overhead"] = ratio
    print(f"A call on 100x100: binarize {seconds_text(statistics.median(o['binarize']))}, "
          f"OpenCV {seconds_text(statistics.median(o['OpenCV']))}, ratio {ratio:.2f}.")


# ---------------------------------------------------------------------------
# Targets

def verdict(met):
    return "yes" if met else "**no**"


def print_targets(args, results):
    """Each ratio is judged as printed, to two decimals, so that the table
    never shows 6.00 beside a "no" for a limit of 6."""
    rows = []
    for size, folder, ratio, peak in results.get("process", []):
        if size != PROCESS_SIZE_OF_TARGET:
            continue
        ratio = round(ratio, 2)
        kind = file_system(folder)[1]
        rows.append((f"whole process, {size_name(size)}, {kind}: bmpbinary / cat",
                     f"{ratio:.2f}", f"≤ {PROCESS_RATIO_LIMIT} (stretch {PROCESS_RATIO_STRETCH})",
                     verdict(ratio <= PROCESS_RATIO_LIMIT) +
                     (" (stretch met)" if ratio <= PROCESS_RATIO_STRETCH else "")))
        rows.append((f"whole process, {size_name(size)}, {kind}: bmpbinary's peak memory",
                     mib_text(peak), f"≤ {mib_text(PEAK_LIMIT)}", verdict(peak <= PEAK_LIMIT)))
    for size, label, ratio in results.get("calls", []):
        if size not in CALL_RATIO_LIMITS or label not in ("copy floor", "OpenCV"):
            continue  # the temporary-file floor is for reading, not a target
        ratio = round(ratio, 2)
        limit = CALL_RATIO_LIMITS[size] if label == "copy floor" else 1.0
        met = ratio <= limit if label == "copy floor" else ratio < limit
        rows.append((f"in-process calls, {size_name(size)}: BMPBinary / {label}", f"{ratio:.2f}",
                     f"≤ {limit}" if label == "copy floor" else "< 1 (faster)", verdict(met)))
    for entry in results.get("onebit", []):
        size = entry["size"]
        if size in ONE_BIT_RATIO_LIMITS:
            ratio = round(entry["cat"], 2)
            limit = ONE_BIT_RATIO_LIMITS[size]
            rows.append((f"1-bit output, {size_name(size)}: bmpbinary -1 / cat", f"{ratio:.2f}",
                         f"≤ {limit}", verdict(ratio <= limit)))
        for name, slower in entry["peers"]:
            slower = round(slower, 1)
            rows.append((f"1-bit output, {size_name(size)}: {name} / bmpbinary -1",
                         f"{slower:.1f}", f"≥ {ONE_BIT_PEER_FACTOR:.0f}",
                         verdict(slower >= ONE_BIT_PEER_FACTOR)))
        rows.append((f"1-bit output, {size_name(size)}: bmpbinary -1's peak memory",
                     mib_text(entry["peak"]), f"≤ {mib_text(PEAK_LIMIT)}",
                     verdict(entry["peak"] <= PEAK_LIMIT)))
    rows += method_target_rows(results)
    for label, ratio in results.get("threads", []):
        if label != "BMPBinary, one folder":
            continue
        ratio = round(ratio, 2)
        rows.append((f"{args.threads} threads / 1 thread, {size_name(args.thread_size)}, "
                     "one folder: throughput", f"{ratio:.2f}", f"≥ {THREAD_SCALING_LIMIT}",
                     verdict(ratio >= THREAD_SCALING_LIMIT)))
    for size, label, ratio in results.get("arrays", []):
        ratio = round(ratio, 2)
        if label == "binarize / OpenCV":
            rows.append((f"arrays, {size_name(size)}: binarize / OpenCV", f"{ratio:.2f}", "≤ 1.0",
                         verdict(ratio <= 1.0)))
        else:
            rows.append((f"arrays, {size_name(size)}: numpy / binarize", f"{ratio:.2f}", "≥ 10",
                         verdict(ratio >= 10)))
    if "array_threads" in results:
        ratio = round(results["array_threads"], 2)
        rows.append((f"arrays, {args.threads} threads / 1 thread: throughput", f"{ratio:.2f}",
                     "≥ 6", verdict(ratio >= 6)))
    if "array_overhead" in results:
        ratio = round(results["array_overhead"], 2)
        rows.append(("arrays, a call on 100x100: binarize / OpenCV", f"{ratio:.2f}", "≤ 2",
                     verdict(ratio <= 2)))
    if not rows:
        return
    print("\n## Targets\n")
    print("| target | measured | limit | met |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


# ---------------------------------------------------------------------------

def parse_arguments():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sections", default="process,calls,threads,onebit,methods,arrays",
                        help="comma-separated list of process, calls, threads, onebit, methods, arrays "
                             "(default: all)")
    parser.add_argument("--sizes", default=None,
                        help="comma-separated WIDTHxHEIGHT list for every section (default: "
                             "8000x6000 for processes; 100x100, 640x480, 2000x1500, 4000x3000 "
                             "and 8000x6000 for calls; 2000x1500 for threads, which takes the "
                             "last size given)")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed runs per command (default 7)")
    parser.add_argument("--call-seconds", type=float, default=0.3,
                        help="seconds each in-process run loops for, at least 3 calls "
                             "(default 0.3)")
    parser.add_argument("--threads", type=int, default=8, help="threads against 1 (default 8)")
    parser.add_argument("--bin-dir", default=os.path.join(here, "..", "build", "default", "bin"),
                        help="folder with bmpbinary, its module and the benchmark programs")
    parser.add_argument("--dir", default=None,
                        help="folder for the pictures (default: a new folder under /dev/shm "
                             "when it exists, else the system's temporary folder)")
    parser.add_argument("--disk-dir", default="/var/tmp",
                        help="a folder on the disk's file system for the whole-process "
                             "comparison, or 'none' (default /var/tmp)")
    parser.add_argument("--peer-python",
                        default="/usr/bin/python3" if os.path.exists("/usr/bin/python3")
                        else shutil.which("python3"),
                        help="Python with PIL and cv2 for the Pillow and OpenCV peers")
    parser.add_argument("--no-peers", action="store_true",
                        help="leave out Pillow, OpenCV, ImageMagick and netpbm")
    args = parser.parse_args()
    args.sections = set(args.sections.split(","))
    if not args.sections <= {"process", "calls", "threads", "onebit", "methods", "arrays"}:
        parser.error("--sections takes process, calls, threads, onebit, methods and arrays")
    if args.runs < 1 or args.threads < 1:
        parser.error("--runs and --threads must be at least 1")
    given = [parse_size(s) for s in args.sizes.split(",")] if args.sizes else None
    args.process_sizes = given or DEFAULT_PROCESS_SIZES
    args.call_sizes = given or DEFAULT_CALL_SIZES
    args.thread_size = given[-1] if given else DEFAULT_THREAD_SIZE
    args.one_bit_sizes = given or DEFAULT_ONE_BIT_SIZES
    args.array_sizes = given or ARRAY_SIZES
    return args


def main():
    args = parse_arguments()
    bin_dir = os.path.abspath(args.bin_dir)
    for program in ("bmpbinary", "libbmpbinary.so", "bmpbinary_copy_floor",
                    "bmpbinary_make_test_bmp", "bmpbinary_inprocess_bench"):
        if not os.path.exists(os.path.join(bin_dir, program)):
            sys.exit(f"compare.py: {program} not found in {bin_dir}; build with "
                     "-DBMPBINARY_BUILD_BENCHMARKS=ON or pass --bin-dir")
    _, _, missing = process_commands(bin_dir, args.peer_python, not args.no_peers)
    with_opencv = not args.no_peers and bool(args.peer_python) and \
        have_python_module(args.peer_python, "cv2")
    with_arrays = bool(args.peer_python) and have_python_module(args.peer_python, "numpy") and \
        have_python_module(args.peer_python, "cv2")
    parent = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    folders = [tempfile.mkdtemp(prefix="bmpbinary-bench-", dir=parent)]
    if "process" in args.sections and args.disk_dir != "none":
        folders.append(tempfile.mkdtemp(prefix="bmpbinary-bench-", dir=args.disk_dir))

    print("# bmpbinary benchmarks\n")
    print(f"Machine: {os.cpu_count()} CPUs ({cpu_model()}), {platform.system()} "
          f"{platform.release()}; load average at start {load_average()}.")
    print("Folders: " + ", ".join(f"{f} ({file_system(f)[1]} at {file_system(f)[0]})"
                                  for f in folders) + ".")
    time_program = gnu_time()
    if missing:
        print("Not installed, skipped: " + ", ".join(missing) + ".")
    elif args.no_peers:
        print("Peers left out (--no-peers).")
    results = {}
    try:
        if "process" in args.sections:
            process_section(args, bin_dir, folders, time_program, results)
        if "calls" in args.sections:
            calls_section(args, bin_dir, folders[0], with_opencv, results)
        if "threads" in args.sections:
            threads_section(args, bin_dir, folders[0], results)
        if "onebit" in args.sections:
            one_bit_section(args, bin_dir, folders[0], time_program, results)
        if "methods" in args.sections:
            methods_section(args, bin_dir, folders[0], time_program, results)
        if "arrays" in args.sections:
            if with_arrays:
                arrays_section(args, bin_dir, results)
            else:
                print("\nArrays section skipped: it needs numpy and cv2 under --peer-python.")
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    print_targets(args, results)
    print(f"\nLoad average at end {load_average()}.")


if __name__ == "__main__":
    main()
