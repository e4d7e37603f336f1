# SPDX-License-Identifier: MIT
"""The Python package against the library it loads (BMPBINARY_LIBRARY), a
numpy model of the gray rule and BMP files the tests write themselves."""

from __future__ import annotations

import decimal
import errno
import fractions
import functools
import os
import pathlib
import struct
import subprocess
import sys
import threading
import time

import pytest

import bmpbinary

np = pytest.importorskip("numpy")


def gray_model(blue, green, red):
    """The gray rule in IEEE double, one rounded step at a time as the
    library computes it, truncated toward zero."""
    g = green.astype(np.float64) * 0.59
    r = red.astype(np.float64) * 0.3
    s = g + r
    s = s + blue.astype(np.float64) * 0.11
    return s.astype(np.int64)


def bmp_of(bgr, top_down: bool = False) -> bytes:
    """A 24-bit BMP whose picture row y is bgr[y]: bottom-up, or top-down,
    which stores row 0 first."""
    height, width = bgr.shape[:2]
    stride = (3 * width + 3) // 4 * 4
    rows = np.zeros((height, stride), dtype=np.uint8)
    rows[:, : 3 * width] = bgr.reshape(height, 3 * width)
    pixels = (rows if top_down else rows[::-1]).tobytes()
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, 24, 0,
                       len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def picture_rows(data: bytes, stride: int, height: int):
    """The rows of a BMP's pixel data, picture rows top first, whichever
    way up the file stores them."""
    offset = struct.unpack_from("<I", data, 10)[0]
    rows = np.frombuffer(data, dtype=np.uint8, count=stride * height, offset=offset)
    rows = rows.reshape(height, stride)
    return rows if struct.unpack_from("<i", data, 22)[0] < 0 else rows[::-1]


def decisions_of_bmp(data: bytes, width: int, height: int):
    """The blue byte of each pixel of a converted 24-bit BMP, picture rows
    top first: 0 or 255."""
    stride = (3 * width + 3) // 4 * 4
    return picture_rows(data, stride, height)[:, 0 : 3 * width : 3]


def random_picture(height, width, channels=3, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), dtype=np.uint8)


@pytest.fixture(scope="module")
def every_colour():
    """All 2^24 colours as a 4096 x 4096 BGR array, and their gray values."""
    c = np.arange(1 << 24, dtype=np.uint32)
    bgr = np.stack([c & 0xFF, (c >> 8) & 0xFF, c >> 16], axis=-1).astype(np.uint8)
    gray = gray_model(bgr[:, 0], bgr[:, 1], bgr[:, 2])
    return bgr.reshape(4096, 4096, 3), gray.reshape(4096, 4096)


@pytest.mark.parametrize("threshold", [1, 77, 128, 200, 255])
def test_binarize_matches_the_gray_rule_on_every_colour(every_colour, threshold):
    bgr, gray = every_colour
    expected = np.where(gray >= threshold, 255, 0).astype(np.uint8)
    np.testing.assert_array_equal(bmpbinary.binarize(bgr, threshold), expected)
    np.testing.assert_array_equal(bmpbinary.binarize(bgr[..., ::-1], threshold, order="rgb"),
                                  expected)
    bgra = np.concatenate([bgr, np.full(bgr.shape[:2] + (1,), 7, np.uint8)], axis=-1)
    np.testing.assert_array_equal(bmpbinary.binarize(bgra, threshold), expected)
    np.testing.assert_array_equal(bmpbinary.binarize(bgr, threshold, one_bit=True),
                                  np.packbits(expected == 255, axis=1))


def test_gray_arrays_are_the_gray_value_itself():
    a = np.arange(256, dtype=np.uint8).reshape(16, 16)
    for threshold in (0, 1, 128, 255):
        np.testing.assert_array_equal(bmpbinary.binarize(a, threshold),
                                      np.where(a >= threshold, 255, 0))


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::-1],  # negative row stride
        lambda a: a[::2, ::3],  # rows and pixels apart
        lambda a: a[:, ::-1],  # pixels walked backwards
        lambda a: a[3:-2, 5:-4],  # a window in a larger array
        lambda a: np.asfortranarray(a),
        lambda a: np.concatenate([a, a[..., :1]], axis=-1)[..., : a.shape[-1]],  # a spare byte a pixel
    ],
    ids=["upside-down", "strided", "mirrored", "window", "fortran", "alpha-padded"],
)
def test_any_strides_numpy_gives(view):
    a = random_picture(37, 53, seed=3)
    v = view(a)
    expected = np.where(gray_model(v[..., 0], v[..., 1], v[..., 2]) >= 100, 255, 0)
    np.testing.assert_array_equal(bmpbinary.binarize(v, 100), expected)
    np.testing.assert_array_equal(bmpbinary.binarize(v, 100, one_bit=True),
                                  np.packbits(expected == 255, axis=1))
    gray = np.ascontiguousarray(a[..., 1])
    gv = view(gray[..., None])[..., 0]
    np.testing.assert_array_equal(bmpbinary.binarize(gv, 100), np.where(gv >= 100, 255, 0))


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (13, 8), (5, 17)])
def test_binarize_equals_convert_bytes_of_the_same_pixels(shape):
    a = random_picture(*shape, seed=shape[1])
    for threshold in (0, 90, 128, 255):
        converted = bmpbinary.convert_bytes(bmp_of(a), threshold)
        np.testing.assert_array_equal(bmpbinary.binarize(a, threshold),
                                      decisions_of_bmp(converted, shape[1], shape[0]))


def test_rows_numpy_gives_odd_strides_to():
    a = random_picture(1, 9, seed=4)
    expected = np.where(gray_model(a[..., 0], a[..., 1], a[..., 2]) >= 128, 255, 0)
    # A dimension of length 1 may have any stride at all in numpy.
    odd = np.lib.stride_tricks.as_strided(a, shape=(1, 9, 3), strides=(1, 3, 1))
    np.testing.assert_array_equal(bmpbinary.binarize(odd), expected)
    # Rows broadcast from one: stride 0, each row the same pixels.
    broadcast = np.broadcast_to(a, (5, 9, 3))
    np.testing.assert_array_equal(bmpbinary.binarize(broadcast), np.repeat(expected, 5, axis=0))
    column = np.ascontiguousarray(random_picture(7, 1, seed=2))
    np.testing.assert_array_equal(
        bmpbinary.binarize(column),
        np.where(gray_model(column[..., 0], column[..., 1], column[..., 2]) >= 128, 255, 0))


def bits_of_one_bit_bmp(data: bytes, width: int, height: int):
    """The rows of a converted 1-bit BMP, picture rows top first, as
    binarize packs them (a row's bytes, no padding)."""
    assert struct.unpack_from("<H", data, 28)[0] == 1
    stride = ((width + 7) // 8 + 3) // 4 * 4
    return picture_rows(data, stride, height)[:, : (width + 7) // 8]


@pytest.mark.parametrize("shape", [(1, 1), (3, 9), (13, 17)])
def test_one_bit_and_invert_equal_the_file_door(shape):
    from bmpbinary import _library

    library = _library.library()
    if not bmpbinary._file_door_does("1-bit output")(library):
        pytest.skip("this library writes no 1-bit files")
    a = random_picture(*shape, seed=11)
    data = bmp_of(a)
    for threshold in (1, 128, 254):
        for invert in (False, True):
            if invert and not bmpbinary._pixel_door_does("inverted output")(library):
                continue
            bits = bmpbinary.binarize(a, threshold, one_bit=True, invert=invert)
            converted = bmpbinary.convert_bytes(data, threshold, one_bit=True, invert=invert)
            np.testing.assert_array_equal(bits, bits_of_one_bit_bmp(converted, shape[1], shape[0]))
            gray = bmpbinary.binarize(a, threshold, invert=invert)
            same = bmpbinary.convert_bytes(data, threshold, invert=invert)
            np.testing.assert_array_equal(gray, decisions_of_bmp(same, shape[1], shape[0]))


def test_empty_arrays_give_empty_results():
    assert bmpbinary.binarize(np.zeros((0, 5, 3), np.uint8)).shape == (0, 5)
    assert bmpbinary.binarize(np.zeros((4, 0), np.uint8), one_bit=True).shape == (4, 0)


@pytest.mark.parametrize(
    "array, exception",
    [
        (np.zeros((4, 4, 3), np.uint16), TypeError),
        (np.zeros((4, 4, 2), np.uint8), ValueError),
        (np.zeros((4,), np.uint8), ValueError),
        ([[1, 2]], TypeError),
    ],
)
def test_binarize_refuses_arrays_it_cannot_take(array, exception):
    with pytest.raises(exception):
        bmpbinary.binarize(array)


def test_a_bad_threshold_is_the_librarys_bad_argument():
    for threshold in (-1, 256, 10**20):
        with pytest.raises(bmpbinary.Error) as e:
            bmpbinary.binarize(np.zeros((2, 2), np.uint8), threshold)
        assert e.value.result == bmpbinary.results["BAD_ARGUMENT"]
        assert "threshold is outside 0-255" in e.value.message
        assert e.value.errno is None


def test_convert_file_takes_every_kind_of_path(tmp_path):
    a = random_picture(6, 7)
    data = bmp_of(a)
    expected = bmpbinary.convert_bytes(data, 150)
    names = [str(tmp_path / "in.bmp"), pathlib.Path(tmp_path / "in2.bmp"),
             os.fsencode(tmp_path / "in3.bmp")]
    if sys.platform != "win32":
        names.append(os.fsencode(tmp_path) + b"/\xff\xfe not utf-8.bmp")
    for i, name in enumerate(names):
        pathlib.Path(os.fsdecode(name)).write_bytes(data)
        out = tmp_path / f"out{i}.bmp"
        bmpbinary.convert_file(name, out, 150)
        assert out.read_bytes() == expected


def test_convert_file_errors_carry_their_fields(tmp_path):
    missing = tmp_path / "missing.bmp"
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.convert_file(missing, tmp_path / "out.bmp")
    assert isinstance(e.value, OSError)
    assert e.value.result == bmpbinary.results["OPEN_INPUT"]
    assert e.value.errno == errno.ENOENT
    assert e.value.filename == os.fspath(missing)
    assert "missing.bmp" in e.value.message and str(e.value) == e.value.message

    source = tmp_path / "in.bmp"
    source.write_bytes(bmp_of(random_picture(3, 3)))
    existing = tmp_path / "existing.bmp"
    existing.write_bytes(b"keep")
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.convert_file(source, existing, no_replace=True)
    assert e.value.result == bmpbinary.results["OUTPUT_EXISTS"]
    assert e.value.errno == errno.EEXIST
    assert e.value.filename == os.fspath(existing)
    assert existing.read_bytes() == b"keep"

    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.convert_file(source, tmp_path / "big.bmp", max_pixels=8)
    assert e.value.result == bmpbinary.results["IMAGE_TOO_LARGE"]
    assert not (tmp_path / "big.bmp").exists()

    text = tmp_path / "text.bmp"
    text.write_bytes(b"not a picture at all, only words" * 4)
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.convert_file(text, tmp_path / "o.bmp")
    assert e.value.result == bmpbinary.results["UNSUPPORTED_FORMAT"]
    assert e.value.filename == os.fspath(text)
    assert sorted(os.listdir(tmp_path)) == ["existing.bmp", "in.bmp", "text.bmp"]


def test_convert_bytes_takes_bytes_like_and_reports_short_input():
    a = random_picture(4, 5)
    data = bmp_of(a)
    expected = bmpbinary.convert_bytes(data, 99)
    assert bmpbinary.convert_bytes(bytearray(data), 99) == expected
    assert bmpbinary.convert_bytes(memoryview(data), 99) == expected
    with pytest.raises(TypeError):
        bmpbinary.convert_bytes("text")
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.convert_bytes(data[:20])
    assert e.value.result == bmpbinary.results["UNSUPPORTED_FORMAT"]
    assert e.value.filename is None


def test_histogram_of_a_file_counts_the_gray_values(tmp_path):
    a = random_picture(9, 11, seed=5)
    path = tmp_path / "in.bmp"
    path.write_bytes(bmp_of(a))
    expected = np.bincount(gray_model(a[..., 0], a[..., 1], a[..., 2]).ravel(), minlength=256)
    assert bmpbinary.histogram(path) == expected.tolist()
    assert bmpbinary.histogram(os.fsencode(path)) == expected.tolist()
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.histogram(tmp_path / "missing.bmp")
    assert e.value.errno == errno.ENOENT


def library_can(function: str) -> bool:
    from bmpbinary import _library

    return function in _library.library().functions


def test_histogram_of_bytes_or_a_clear_refusal():
    a = random_picture(9, 11, seed=6)
    data = bmp_of(a)
    if library_can("bmpbinary_gray_histogram_memory"):
        expected = np.bincount(gray_model(a[..., 0], a[..., 1], a[..., 2]).ravel(), minlength=256)
        assert bmpbinary.histogram(data) == expected.tolist()
        assert bmpbinary.histogram(bytearray(data)) == expected.tolist()
    else:
        with pytest.raises(bmpbinary.Error, match="no bmpbinary_gray_histogram_memory"):
            bmpbinary.histogram(data)


def test_auto_threshold_or_a_clear_refusal():
    counts = [0] * 256
    counts[40], counts[200] = 500, 700
    with pytest.raises(ValueError):
        bmpbinary.auto_threshold(counts, "mean")
    with pytest.raises(ValueError):
        bmpbinary.auto_threshold(counts[:10])
    if library_can("bmpbinary_threshold_from_histogram"):
        for method in ("otsu", "triangle"):
            t = bmpbinary.auto_threshold(counts, method)
            assert 40 < t <= 200
    else:
        with pytest.raises(bmpbinary.Error, match="no bmpbinary_threshold_from_histogram"):
            bmpbinary.auto_threshold(counts)


@pytest.mark.parametrize(
    "keywords, feature",
    [
        ({"one_bit": True}, "1-bit output"),
        ({"invert": True}, "inverted output"),
        ({"method": "sauvola"}, "Sauvola's method"),
        ({"method": "dither"}, "dithering"),
    ],
)
def test_options_the_library_lacks_are_refused_never_dropped(keywords, feature):
    from bmpbinary import _library

    library = _library.library()
    data = bmp_of(random_picture(5, 6))
    probe = bmpbinary._file_door_does(feature)
    if probe(library):
        out = bmpbinary.convert_bytes(data, 128, **keywords)
        assert out != bmpbinary.convert_bytes(data, 128) or feature == "dithering"
    else:
        with pytest.raises(bmpbinary.Error, match=feature) as e:
            bmpbinary.convert_bytes(data, 128, **keywords)
        assert e.value.result == bmpbinary.results["BAD_ARGUMENT"]
    if feature != "1-bit output" and not bmpbinary._pixel_door_does(feature)(library):
        with pytest.raises(bmpbinary.Error, match=feature):
            bmpbinary.binarize(random_picture(5, 6), 128, **keywords)
    with pytest.raises(ValueError):
        bmpbinary.convert_bytes(data, 128, method="otsu")


# ---------------------------------------------------------------------------
# Sauvola's method and dithering

METHODS = [
    pytest.param("sauvola", {"window": 3, "k": 0.35}, id="sauvola-3"),
    pytest.param("sauvola", {"window": 31}, id="sauvola-31"),
    pytest.param("sauvola", {"window": 101}, id="sauvola-101-past-the-picture"),
    pytest.param("dither", {"threshold": 129}, id="dither-129"),
    pytest.param("dither", {"threshold": 70}, id="dither-70"),
]


@functools.cache
def colour_of_each_gray():
    """A BGR colour of each gray value 0-255 by the gray rule: (g, g, g)
    itself is a shade darker for 67 of the 256."""
    c = np.arange(1 << 16)
    table = np.full((256, 3), -1)
    for red in range(0, 256, 51):
        bgr = np.stack([c & 0xFF, c >> 8, np.full_like(c, red)], axis=-1).astype(np.uint8)
        values, first = np.unique(gray_model(bgr[:, 0], bgr[:, 1], bgr[:, 2]), return_index=True)
        new = table[values, 0] < 0
        table[values[new]] = bgr[first[new]]
    assert (table >= 0).all()
    return table.astype(np.uint8)


def bgr_of(array, order):
    """The colours of an array binarize takes, as a BMP holds them."""
    if array.ndim == 2:
        return colour_of_each_gray()[array]
    colours = array[..., :3]
    return colours[..., ::-1] if order == "rgb" else colours


# Arrays of both orders, 3 and 4 channels and gray, contiguous or not, with
# rows walked down or up; each made from a 4-channel and a 3-channel picture.
METHOD_ARRAYS = [
    pytest.param(lambda a4, a3: a3, "bgr", id="bgr"),
    pytest.param(lambda a4, a3: a3, "rgb", id="rgb"),
    pytest.param(lambda a4, a3: a4, "bgr", id="bgra"),
    pytest.param(lambda a4, a3: a4, "rgb", id="rgba"),
    pytest.param(lambda a4, a3: np.ascontiguousarray(a4[..., 1]), "bgr", id="gray"),
    pytest.param(lambda a4, a3: a4[..., 2], "bgr", id="gray-channel-view"),
    pytest.param(lambda a4, a3: a3[::-1], "bgr", id="upside-down"),
    pytest.param(lambda a4, a3: np.ascontiguousarray(a4[..., 0])[::-1], "bgr",
                 id="gray-upside-down"),
    pytest.param(lambda a4, a3: a3[1::2, 3:-2], "rgb", id="rows-apart"),
    pytest.param(lambda a4, a3: a4[:, ::-1], "bgr", id="mirrored"),
]


@pytest.mark.parametrize("make, order", METHOD_ARRAYS)
@pytest.mark.parametrize("method, keywords", METHODS)
def test_methods_of_binarize_equal_convert_bytes_of_the_same_pixels(make, order, method, keywords):
    a4 = random_picture(70, 45, 4, seed=12)
    a3 = random_picture(90, 50, 3, seed=13)
    array = make(a4, a3)
    height, width = array.shape[:2]
    # Stored top-down, the file's rows are the array's in its order, which
    # dithering goes by.
    data = bmp_of(bgr_of(array, order), top_down=True)
    for one_bit in (False, True):
        for invert in (False, True):
            options = dict(keywords, method=method, one_bit=one_bit, invert=invert)
            got = bmpbinary.binarize(array, order=order, **options)
            converted = bmpbinary.convert_bytes(data, **options)
            expected = (bits_of_one_bit_bmp(converted, width, height) if one_bit else
                        decisions_of_bmp(converted, width, height))
            np.testing.assert_array_equal(got, expected, err_msg=f"{options}")


def sauvola_model(gray, window: int, k_milli: int):
    """Sauvola's formula over the clipped windows, in numpy: the window sums
    exact from integral images, then each step one IEEE double operation in
    the library's order."""
    height, width = gray.shape
    g = gray.astype(np.int64)
    reach = window // 2

    def window_sums(values):
        table = np.zeros((height + 1, width + 1), np.int64)
        table[1:, 1:] = values.cumsum(0).cumsum(1)
        y0 = np.clip(np.arange(height) - reach, 0, height)[:, None]
        y1 = np.clip(np.arange(height) + reach + 1, 0, height)[:, None]
        x0 = np.clip(np.arange(width) - reach, 0, width)[None, :]
        x1 = np.clip(np.arange(width) + reach + 1, 0, width)[None, :]
        return table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0], (y1 - y0) * (x1 - x0)

    s1, n = window_sums(g)
    s2, _ = window_sums(g * g)
    m = s1 / n
    v = np.maximum(s2 / n - m * m, 0.0)
    t = m * (1 + (k_milli / 1000) * (np.sqrt(v) / 128 - 1))
    return np.where(g >= t, 255, 0)


@pytest.mark.parametrize(
    "keywords, window, k_milli",
    [
        ({}, 31, 200),
        ({"window": 15, "k": 0.35}, 15, 350),
        ({"window": 9, "k": decimal.Decimal("1.5")}, 9, 1500),
        ({"window": 5, "k": fractions.Fraction(1, 8)}, 5, 125),
        ({"window": 63, "k": 7}, 63, 7000),
        ({"window": 3, "k": np.float32(0.05)}, 3, 50),
    ],
)
def test_sauvola_takes_window_and_k_as_given(keywords, window, k_milli):
    # Light that falls off across the page, and noise on it.
    rng = np.random.default_rng(window)
    light = np.linspace(250, 60, 80)[None, :] * np.linspace(1, 0.7, 60)[:, None]
    gray = np.clip(light + rng.normal(0, 25, light.shape), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(bmpbinary.binarize(gray, method="sauvola", **keywords),
                                  sauvola_model(gray, window, k_milli))


def test_dithering_at_129_is_pillows():
    image = pytest.importorskip("PIL.Image")
    gray = random_picture(41, 67, 1, seed=21)[..., 0]
    pillow = np.asarray(image.fromarray(gray, "L").convert("1"), dtype=np.uint8)
    np.testing.assert_array_equal(bmpbinary.binarize(gray, 129, method="dither"),
                                  np.where(pillow != 0, 255, 0))


def test_methods_are_never_split_into_bands():
    # Large enough for the global threshold to split it among threads.
    a = random_picture(2100, 2000, seed=22)[::-1]
    for method in ("sauvola", "dither"):
        one = bmpbinary.binarize(a, 129, method=method, threads=1)
        for threads in (None, 4):
            np.testing.assert_array_equal(
                bmpbinary.binarize(a, 129, method=method, threads=threads), one)


@pytest.mark.parametrize(
    "keywords, exception",
    [
        ({"window": 1}, ValueError),
        ({"window": 4}, ValueError),
        ({"window": 1025}, ValueError),
        ({"window": 31.0}, TypeError),
        ({"window": True}, TypeError),
        ({"k": 0}, ValueError),  # the library's 0 means 0.2
        ({"k": -0.2}, ValueError),
        ({"k": 0.0005}, ValueError),
        ({"k": 0.2001}, ValueError),
        ({"k": 4294967.296}, ValueError),
        ({"k": float("nan")}, ValueError),
        ({"k": float("inf")}, ValueError),
        ({"k": fractions.Fraction(1, 3)}, ValueError),
        ({"k": "0.2"}, TypeError),
        ({"k": None}, TypeError),
    ],
)
def test_sauvola_refuses_what_the_library_cannot_be_told(keywords, exception):
    data = bmp_of(random_picture(4, 5))
    array = random_picture(4, 5)
    for call in (lambda: bmpbinary.convert_bytes(data, method="sauvola", **keywords),
                 lambda: bmpbinary.binarize(array, method="sauvola", **keywords)):
        with pytest.raises(exception):
            call()


def test_the_largest_k_reaches_the_library():
    # 4294967.295 is 2^32 - 1 thousandths. A window's standard deviation is
    # at most 127.5, so s / 128 - 1 is below 0 and T far below every gray
    # value: all white, where k = 0.2 leaves some pixels black.
    array = random_picture(6, 7)
    assert not bmpbinary.binarize(array, method="sauvola").all()
    assert bmpbinary.binarize(array, method="sauvola", k=4294967.295).all()


def test_a_set_cancel_stops_every_kind_of_call(tmp_path):
    cancel = bmpbinary.Cancel()
    cancel.set()
    a = random_picture(40, 40)
    path = tmp_path / "in.bmp"
    path.write_bytes(bmp_of(a))
    calls = [
        lambda: bmpbinary.binarize(a, cancel=cancel),
        lambda: bmpbinary.convert_bytes(bmp_of(a), cancel=cancel),
        lambda: bmpbinary.convert_file(path, tmp_path / "out.bmp", cancel=cancel),
    ]
    for call in calls:
        with pytest.raises(bmpbinary.Error) as e:
            call()
        assert e.value.result == bmpbinary.results["CANCELLED"]
    assert not (tmp_path / "out.bmp").exists()
    cancel.clear()
    assert not cancel.is_set()
    bmpbinary.binarize(a, cancel=cancel)
    with pytest.raises(TypeError):
        bmpbinary.binarize(a, cancel=True)


def test_cancel_from_another_thread_stops_a_running_loop_of_calls():
    a = random_picture(2000, 2000)
    cancel = bmpbinary.Cancel()
    done = []
    started = threading.Event()

    def convert_until_cancelled():
        try:
            while True:
                bmpbinary.binarize(a, cancel=cancel)
                done.append(1)
                started.set()
        except bmpbinary.Error as e:
            done.append(e)

    worker = threading.Thread(target=convert_until_cancelled)
    worker.start()
    assert started.wait(60)
    cancel.set()
    worker.join(60)
    assert not worker.is_alive()
    assert isinstance(done[-1], bmpbinary.Error)
    assert done[-1].result == bmpbinary.results["CANCELLED"]


def test_threads_convert_at_once_with_the_same_results():
    pictures = [random_picture(300, 400, seed=s) for s in range(8)]
    expected = [bmpbinary.binarize(p, 120) for p in pictures]
    got = [None] * 8

    def convert(i):
        for _ in range(5):
            got[i] = bmpbinary.binarize(pictures[i], 120)

    threads = [threading.Thread(target=convert, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(e, g)


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "bmpbinary", *args], capture_output=True,
                          text=True, env=os.environ.copy(), timeout=60)


def test_python_m_bmpbinary_converts_one_file(tmp_path):
    source = tmp_path / "in.bmp"
    data = bmp_of(random_picture(8, 9))
    source.write_bytes(data)
    r = run_module(str(source), str(tmp_path / "out.bmp"), "77")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert (tmp_path / "out.bmp").read_bytes() == bmpbinary.convert_bytes(data, 77)
    r = run_module(str(source), str(tmp_path / "default.bmp"))
    assert (tmp_path / "default.bmp").read_bytes() == bmpbinary.convert_bytes(data, 128)
    r = run_module(str(tmp_path / "missing.bmp"), str(tmp_path / "o.bmp"))
    assert r.returncode == 1 and "missing.bmp" in r.stderr
    r = run_module(str(source), str(tmp_path / "o.bmp"), "300")
    assert r.returncode == 1 and "threshold" in r.stderr
    r = run_module(str(source))
    assert r.returncode == 2
    assert not (tmp_path / "o.bmp").exists()


def test_errors_survive_pickling():
    import pickle

    e = bmpbinary.Error(bmpbinary.results["OPEN_INPUT"], "cannot open", errno.ENOENT, "x.bmp")
    copy = pickle.loads(pickle.dumps(e))
    assert (copy.result, copy.message, copy.errno, copy.filename) == (
        e.result, e.message, e.errno, e.filename)


def test_files_and_bytes_need_no_numpy(tmp_path):
    source = tmp_path / "in.bmp"
    data = bmp_of(random_picture(3, 4))
    source.write_bytes(data)
    script = f"""
import sys
sys.modules["numpy"] = None
import bmpbinary
bmpbinary.convert_file({str(source)!r}, {str(tmp_path / "out.bmp")!r}, 128)
sys.stdout.buffer.write(bmpbinary.convert_bytes(open({str(source)!r}, "rb").read(), 128))
try:
    bmpbinary.binarize(None)
except ImportError:
    print("no numpy", file=sys.stderr)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == bmpbinary.convert_bytes(data, 128) == (tmp_path / "out.bmp").read_bytes()
    assert r.stderr == b"no numpy\n"


def test_rows_shared_among_threads_give_the_same_array():
    a = random_picture(2301, 1907, seed=9)[::-1]  # upward rows, a band split mid-way
    one = bmpbinary.binarize(a, 131, threads=1)
    for threads in (None, 2, 3, 8):
        np.testing.assert_array_equal(bmpbinary.binarize(a, 131, threads=threads), one)
        np.testing.assert_array_equal(bmpbinary.binarize(a, 131, threads=threads, one_bit=True),
                                      np.packbits(one == 255, axis=1))
    cancel = bmpbinary.Cancel()
    cancel.set()
    with pytest.raises(bmpbinary.Error) as e:
        bmpbinary.binarize(a, threads=4, cancel=cancel)
    assert e.value.result == bmpbinary.results["CANCELLED"]
    for threads in (0, -1, 1.5):
        with pytest.raises(ValueError):
            bmpbinary.binarize(a, threads=threads)


def test_a_results_memory_serves_again_only_once_nothing_refers_to_it():
    from bmpbinary import _outputs

    a = random_picture(1200, 1000, seed=3)
    expected = bmpbinary.binarize(a, 128, threads=1)
    held = bmpbinary.binarize(a, 128)
    view, base = held[7:], held.base
    del held
    for keeper in (view, base):
        other = bmpbinary.binarize(255 - a, 128)
        assert not np.shares_memory(other, keeper)
        del other, keeper
    np.testing.assert_array_equal(view, expected[7:])
    kept = _outputs.kept_bytes()
    del view
    assert _outputs.kept_bytes() == kept  # the base still holds the memory
    del base
    assert _outputs.kept_bytes() == kept + _outputs._block_size(a.shape[0] * a.shape[1])
    again = bmpbinary.binarize(a, 100)
    assert _outputs.kept_bytes() == kept
    np.testing.assert_array_equal(again, bmpbinary.binarize(a, 100, threads=1))


@pytest.mark.parametrize("most_bytes, most_blocks", [(1 << 28, 16), (9 << 20, 16), (1 << 28, 3)])
def test_the_memory_kept_for_results_stays_within_its_limits(monkeypatch, most_bytes,
                                                              most_blocks):
    from bmpbinary import _outputs

    monkeypatch.setattr(_outputs, "_free", {})
    monkeypatch.setattr(_outputs, "_free_bytes", 0)
    monkeypatch.setattr(_outputs, "KEPT_MOST_BYTES", most_bytes)
    monkeypatch.setattr(_outputs, "KEPT_MOST_BLOCKS", most_blocks)
    results = [bmpbinary.binarize(np.zeros((1100 + 60 * i, 1024), np.uint8)) for i in range(40)]
    del results
    assert 0 < _outputs.kept_bytes() <= most_bytes
    assert sum(len(b) for b in _outputs._free.values()) <= most_blocks


def test_a_band_that_raises_waits_for_the_others(monkeypatch):
    """The calling thread's band raising must not hand the result's memory
    back while other bands still write to it."""
    convert = bmpbinary._convert_rows
    ended = []

    def band(f, request, first, rows):
        if first == 0:
            raise KeyboardInterrupt
        time.sleep(0.05)
        outcome = convert(f, request, first, rows)
        ended.append(first)
        return outcome

    monkeypatch.setattr(bmpbinary, "_convert_rows", band)
    with pytest.raises(KeyboardInterrupt):
        bmpbinary.binarize(random_picture(64, 30), threads=4)
    assert sorted(ended) == [16, 32, 48]
