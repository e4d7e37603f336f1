#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The arrays section of compare.py, run in one Python process with numpy
and OpenCV: bmpbinary.binarize on uint8 BGR arrays against
cv2.threshold(cv2.cvtColor(...)) and against the exact numpy expression of
the gray rule, 8 threads on 8 arrays against 1, and the call's overhead on a
small array. Prints one JSON object of samples; compare.py makes the tables.

Arguments: SIZES (comma-separated WIDTHxHEIGHT) RUNS THREADS THREAD_SIZE
CALL_SECONDS. The package comes from PYTHONPATH, the library from
BMPBINARY_LIBRARY.
"""

import json
import random
import sys
import threading
import time

import cv2
import numpy as np

import bmpbinary

THRESHOLD = 128


def numpy_rule(a):
    """The gray rule written exactly in numpy: each step a separate IEEE
    double operation, truncated, compared."""
    g = a[..., 1].astype(np.float64) * 0.59
    g += a[..., 2].astype(np.float64) * 0.3
    g += a[..., 0].astype(np.float64) * 0.11
    return np.where(g.astype(np.int32) >= THRESHOLD, 255, 0).astype(np.uint8)


def opencv(a):
    # THRESH_BINARY keeps values above t - 1: gray t and up is white.
    return cv2.threshold(cv2.cvtColor(a, cv2.COLOR_BGR2GRAY), THRESHOLD - 1, 255,
                         cv2.THRESH_BINARY)[1]


def picture(width, height, seed):
    """A photograph-like picture: smooth gradients with noise, so that
    many sums fall near the threshold, as in real scans."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x * 255 // max(width - 1, 1)), (y * 255 // max(height - 1, 1)),
                     ((x + y) * 255 // max(width + height - 2, 1))], axis=-1)
    noise = rng.integers(-40, 41, (height, width, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def timed(f, *args):
    start = time.perf_counter()
    f(*args)
    return time.perf_counter() - start


def paired_rounds(commands, runs, seed):
    """Each command once untimed, then runs rounds in a new order each."""
    order = list(commands)
    samples = {name: [] for name in commands}
    for f in commands.values():
        f()
    rng = random.Random(seed)
    for _ in range(runs):
        rng.shuffle(order)
        for name in order:
            samples[name].append(timed(commands[name]))
    return samples


def sizes_section(sizes, runs):
    out = []
    for width, height in sizes:
        a = picture(width, height, width)
        samples = paired_rounds({
            "binarize": lambda: bmpbinary.binarize(a, THRESHOLD),
            "binarize, one thread": lambda: bmpbinary.binarize(a, THRESHOLD, threads=1),
            "binarize, one bit": lambda: bmpbinary.binarize(a, THRESHOLD, one_bit=True),
            "OpenCV": lambda: opencv(a),
            "numpy": lambda: numpy_rule(a),
        }, runs, width * height)
        differ = int(np.count_nonzero(bmpbinary.binarize(a, THRESHOLD) != opencv(a)))
        exact = bool(np.array_equal(bmpbinary.binarize(a, THRESHOLD), numpy_rule(a)))
        out.append({"size": [width, height], "samples": samples,
                    "opencv_differs": differ, "numpy_equal": exact})
    return out


def threads_section(count, size, runs):
    width, height = size
    arrays = [picture(width, height, s) for s in range(count)]
    calls = 4

    # Each call on its own thread: the calls' scaling, not the bands'.
    def one(a):
        for _ in range(calls):
            bmpbinary.binarize(a, THRESHOLD, threads=1)

    def many():
        threads = [threading.Thread(target=one, args=(a,)) for a in arrays]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    samples = paired_rounds({"1 thread": lambda: one(arrays[0]), f"{count} threads": many},
                            runs, count)
    # Throughput: calls a second.
    return {"size": [width, height], "threads": count,
            "one": [calls / s for s in samples["1 thread"]],
            "many": [count * calls / s for s in samples[f"{count} threads"]]}


def overhead_section(seconds, runs):
    a = picture(100, 100, 7)

    def loop(f):
        def run():
            n, start = 0, time.perf_counter()
            while n < 100 or time.perf_counter() - start < seconds:
                f()
                n += 1
            return (time.perf_counter() - start) / n
        return run

    per_call = {"binarize": [], "OpenCV": []}
    loops = {"binarize": loop(lambda: bmpbinary.binarize(a, THRESHOLD)),
             "OpenCV": loop(lambda: opencv(a))}
    order = list(loops)
    rng = random.Random(100)
    for f in loops.values():
        f()
    for _ in range(runs):
        rng.shuffle(order)
        for name in order:
            per_call[name].append(loops[name]())
    return per_call


def main():
    sizes = [tuple(int(v) for v in s.split("x")) for s in sys.argv[1].split(",")]
    runs, threads = int(sys.argv[2]), int(sys.argv[3])
    thread_size = tuple(int(v) for v in sys.argv[4].split("x"))
    call_seconds = float(sys.argv[5])
    result = {
        "opencv_threads": cv2.getNumThreads(),
        "sizes": sizes_section(sizes, runs),
        "threads": threads_section(threads, thread_size, runs),
        "overhead": overhead_section(call_seconds, runs),
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
