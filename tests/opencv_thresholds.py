#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks bmpbinary_threshold_from_histogram against OpenCV's own Otsu and
triangle thresholds: on every picture the library's value is OpenCV's plus
one, since OpenCV gives the last gray that stays black and the library the
first that turns white. The pictures are the sample photograph and
synthetic ones written here, their histograms counted by the library from
the file and from memory; the synthetic histograms (two peaks, one peak,
flat, ...) go straight to both. Usage: opencv_thresholds.py MODULE SAMPLE_BMP
"""
import ctypes
import struct
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

OK = 999
OTSU = 1
TRIANGLE = 2
METHODS = {OTSU: cv2.THRESH_OTSU, TRIANGLE: cv2.THRESH_TRIANGLE}
NAMES = {OTSU: "Otsu", TRIANGLE: "triangle"}


class Error(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int32), ("system_error", ctypes.c_int32),
                ("filled_bytes", ctypes.c_uint64), ("message", ctypes.c_char * 512)]


Histogram = ctypes.c_uint64 * 256


def load(path):
    lib = ctypes.CDLL(path)
    lib.bmpbinary_threshold_from_histogram.argtypes = [Histogram, ctypes.c_uint32,
                                                      ctypes.POINTER(Error)]
    lib.bmpbinary_threshold_from_histogram.restype = ctypes.c_int32
    lib.bmpbinary_gray_histogram_file.argtypes = [ctypes.c_char_p, ctypes.c_void_p, Histogram,
                                                  ctypes.POINTER(Error)]
    lib.bmpbinary_gray_histogram_file.restype = ctypes.c_int32
    lib.bmpbinary_gray_histogram_memory.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                                    ctypes.c_void_p, Histogram,
                                                    ctypes.POINTER(Error)]
    lib.bmpbinary_gray_histogram_memory.restype = ctypes.c_int32
    return lib


def library_threshold(lib, counts, method):
    error = Error()
    t = lib.bmpbinary_threshold_from_histogram(Histogram(*[int(c) for c in counts]), method,
                                               ctypes.byref(error))
    if t < 0 or error.result != OK:
        raise AssertionError(f"{NAMES[method]} failed with {t}: {error.message.decode()}")
    return t


def opencv_threshold(gray, method):
    value, _ = cv2.threshold(gray, 0, 255, cv2.THRESH_BINARY | METHODS[method])
    # A triangle that asks for 256 blackens every pixel; the library's
    # thresholds end at 255.
    return min(int(value) + 1, 255)


def gray_of(bgr):
    """The library's gray rule: 0.59 green + 0.3 red, then + 0.11 blue, in
    doubles, truncated."""
    b, g, r = (bgr[..., i].astype(np.float64) for i in range(3))
    return np.trunc((g * 0.59 + r * 0.3) + b * 0.11).astype(np.uint8)


def bmp24(bgr):
    """A bottom-up 24-bit BMP of the picture (rows top first)."""
    height, width, _ = bgr.shape
    stride = (3 * width + 3) // 4 * 4
    rows = np.zeros((height, stride), np.uint8)
    rows[:, :3 * width] = bgr.reshape(height, 3 * width)
    pixels = rows[::-1].tobytes()
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def read_bmp24(path):
    data = Path(path).read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24
    stride = (3 * width + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)
    bgr = rows[:, :3 * width].reshape(abs(height), width, 3)
    return bgr[::-1] if height > 0 else bgr


def synthetic_pictures():
    rng = np.random.default_rng(22)
    y, x = np.mgrid[0:240, 0:320].astype(np.float64)
    pictures = {}
    # A page with uneven light: text strokes on a sloping background.
    light = 150 + 80 * (x / 320) + rng.normal(0, 6, x.shape)
    text = (np.sin(x / 3.0) > 0.7) & (np.sin(y / 5.0) > 0.3)
    page = np.where(text, light * 0.35, light)
    pictures["uneven page"] = np.repeat(page[..., None], 3, 2)
    # A colour photo-like field: smooth blobs in three channels.
    field = np.stack([np.sin(x / 37 + c) * np.cos(y / 23 - c) for c in (0.0, 1.3, 2.1)], axis=2)
    pictures["colour field"] = 128 + 100 * field + rng.normal(0, 9, field.shape)
    # Dark, low-contrast noise: most gray values within a narrow range.
    pictures["dark noise"] = rng.normal(40, 12, (200, 150, 3))
    # A bright scan with a long dark tail, the triangle method's own case.
    tail = rng.exponential(35, (180, 210))
    pictures["bright with tail"] = np.repeat((250 - tail)[..., None], 3, 2)
    return {name: np.clip(np.rint(p), 0, 255).astype(np.uint8) for name, p in pictures.items()}


def synthetic_histograms():
    g = np.arange(256, dtype=np.float64)
    h = {}
    h["two peaks"] = 4000 * np.exp(-((g - 60) / 12) ** 2) + 9000 * np.exp(-((g - 190) / 20) ** 2)
    h["two unequal peaks, far apart"] = (500 * np.exp(-((g - 20) / 5) ** 2) +
                                         70000 * np.exp(-((g - 230) / 8) ** 2))
    # A symmetric peak ties two of Otsu's splits, which OpenCV then settles by
    # its rounding: the peaks here lean to one side.
    h["one peak"] = 10000 * np.exp(-((g - 140) / np.where(g < 140, 25, 40)) ** 2)
    h["one peak near black"] = 10000 * np.exp(-((g - 30) / np.where(g < 30, 9, 15)) ** 2)
    h["flat"] = np.full(256, 37.0)
    h["flat middle"] = np.where((g >= 50) & (g < 200), 11.0, 0.0)
    h["two tones"] = np.where(g == 40, 100.0, np.where(g == 200, 300.0, 0.0))
    h["black and white"] = np.where(g == 0, 5.0, np.where(g == 255, 5.0, 0.0))
    h["ramp"] = g + 1
    return {name: np.rint(v).astype(np.int64) for name, v in h.items()}


def gray_values(counts):
    return np.repeat(np.arange(256, dtype=np.uint8), counts).reshape(1, -1)


def compare(lib, name, counts, gray, failures):
    for method in (OTSU, TRIANGLE):
        want = opencv_threshold(gray, method)
        got = library_threshold(lib, counts, method)
        if got != want:
            failures.append(f"{name}: {NAMES[method]} {got}, OpenCV + 1 is {want}")


def count_from_file(lib, path, failures):
    histogram = Histogram()
    error = Error()
    if lib.bmpbinary_gray_histogram_file(str(path).encode(), None, histogram,
                                         ctypes.byref(error)) != OK:
        failures.append(f"{path}: {error.message.decode()}")
    data = Path(path).read_bytes()
    from_memory = Histogram()
    if lib.bmpbinary_gray_histogram_memory(data, len(data), None, from_memory,
                                           ctypes.byref(error)) != OK:
        failures.append(f"{path} in memory: {error.message.decode()}")
    if list(from_memory) != list(histogram):
        failures.append(f"{path}: the memory histogram differs from the file's")
    return list(histogram)


def main():
    lib = load(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        pictures = {"sample photograph": read_bmp24(sys.argv[2])}
        pictures.update(synthetic_pictures())
        for name, bgr in pictures.items():
            path = Path(folder) / "picture.bmp"
            path.write_bytes(bmp24(bgr))
            gray = gray_of(bgr)
            counts = count_from_file(lib, path, failures)
            if counts != list(np.bincount(gray.ravel(), minlength=256)):
                failures.append(f"{name}: the library's histogram is not the gray rule's")
            compare(lib, name, counts, gray, failures)
    for name, counts in synthetic_histograms().items():
        compare(lib, name, counts, gray_values(counts), failures)
    for f in failures:
        print("FAILED:", f)
    print(f"{len(synthetic_pictures()) + 1} pictures and {len(synthetic_histograms())} "
          f"histograms checked against OpenCV {cv2.__version__}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
