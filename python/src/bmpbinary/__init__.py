# SPDX-License-Identifier: MIT
"""Black-and-white conversion of BMP files, BMP bytes and pixel arrays.

Pure Python over ctypes on the installed library (``libbmpbinary.so.1``, or
``bmpbinary.dll``; ``BMPBINARY_LIBRARY`` names another file). A pixel is
black when its gray value, ``0.59 green + 0.3 red + 0.11 blue`` in IEEE
double arithmetic truncated toward zero, is below the threshold, and white
otherwise: the same bits on every machine, whichever function converts it.

Every call releases the GIL while the library works, so threads convert in
parallel. Failures raise :class:`Error`; options this library cannot do raise
it too, never dropped in silence. numpy is needed only by :func:`binarize`.
"""

from __future__ import annotations

import ctypes
import decimal
import fractions
import math
import numbers
import os
import struct
import threading
from typing import TYPE_CHECKING, Literal, Sequence, Union

from . import _library as _lib
from . import _outputs
from ._errors import Cancel, Error
from ._errors import check as _check
from ._errors import lacking as _lacking

if TYPE_CHECKING:
    import numpy

__all__ = [
    "Cancel",
    "Error",
    "auto_threshold",
    "binarize",
    "convert_bytes",
    "convert_file",
    "histogram",
    "library_version",
    "results",
]
__version__ = "1.0.0.1"

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Method = Literal["threshold", "sauvola", "dither"]

#: The library's result codes by name.
results = {
    name[len("ERROR_") :]: getattr(_lib, name) for name in dir(_lib) if name.startswith("ERROR_")
}
results["OK"] = _lib.OK

_METHODS = {"threshold": _lib.METHOD_THRESHOLD, "sauvola": _lib.METHOD_SAUVOLA,
            "dither": _lib.METHOD_DITHER}


def library_version() -> str:
    """The loaded library's version string."""
    return _lib.library().function("bmpbinary_version", "its version")().decode()


# ---------------------------------------------------------------------------
# What the loaded library can do. A library ignores option fields past its
# own struct, so before the package sets one it converts a tiny picture
# whose result shows whether the library acted on it.


def _tiny_bmp(grays: Sequence[int]) -> bytes:
    """A one-row 24-bit BMP of gray pixels."""
    row = b"".join(bytes((g, g, g)) for g in grays)
    row += b"\0" * (-len(row) % 4)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(row), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, len(grays), 1, 1, 24, 0, len(row), 0, 0, 0, 0)
    return header + info + row


def _probe_file_door(library: _lib.Library, grays: Sequence[int], threshold: int,
                     options: _lib.Options) -> bytes | None:
    """The converted file of a one-row BMP of these grays, or None."""
    convert = library.functions["bmpbinary_convert_memory"]
    data = _tiny_bmp(grays)
    out = ctypes.create_string_buffer(256)
    size = ctypes.c_size_t(0)
    result = convert(data, len(data), threshold, out, len(out), ctypes.byref(size),
                     ctypes.byref(options), None)
    return out.raw[: size.value] if result == _lib.OK else None


def _probe_pixel_door(library: _lib.Library, grays: Sequence[int], threshold: int,
                      options: _lib.Options) -> bytes | None:
    """The decided bytes of a row of these gray pixels, or None."""
    convert = library.functions.get("bmpbinary_convert_pixels")
    if convert is None:
        return None
    row = bytes(grays)
    out = ctypes.create_string_buffer(len(row))
    result = convert(row, len(row), 1, len(row), _lib.PIXELS_GRAY8, threshold, out, len(row),
                     _lib.PIXELS_GRAY8, ctypes.byref(options), None)
    return out.raw if result == _lib.OK else None


# Each feature's test picture: its grays, the threshold, the option set and
# the decided values (0 or 255) that show the library did it. For invert, a
# white pixel turns black; for Sauvola, one pixel is its own window, T = 0.8 g,
# so 200 is white even at threshold 255; for dithering, 200 turns white and
# passes 7/16 of its error, -55, on, so 140 turns black.
_FEATURE_PROBES = {
    "inverted output": ([255], 128, ("flags", _lib.INVERT), [0]),
    "Sauvola's method": ([200], 255, ("method", _lib.METHOD_SAUVOLA), [255]),
    "dithering": ([200, 140], 128, ("method", _lib.METHOD_DITHER), [255, 0]),
}


def _file_door_does(feature: str):
    def probe(library: _lib.Library) -> bool:
        o = _new_options()
        if feature == "1-bit output":
            o.output = _lib.OUTPUT_1BIT
            out = _probe_file_door(library, [200], 128, o)
            return out is not None and out[28] == 1
        grays, threshold, (field, value), expected = _FEATURE_PROBES[feature]
        setattr(o, field, value)
        out = _probe_file_door(library, grays, threshold, o)
        return out is not None and [out[54 + 3 * i] for i in range(len(grays))] == expected

    return probe


def _pixel_door_does(feature: str):
    def probe(library: _lib.Library) -> bool:
        grays, threshold, (field, value), expected = _FEATURE_PROBES[feature]
        o = _new_options()
        setattr(o, field, value)
        out = _probe_pixel_door(library, grays, threshold, o)
        return out is not None and list(out) == expected

    return probe


def _require(library: _lib.Library, feature: str, pixel_door: bool = False) -> None:
    key = ("pixels: " if pixel_door else "") + feature
    probe = _pixel_door_does(feature) if pixel_door else _file_door_does(feature)
    if not library.has_feature(key, probe):
        raise _lacking(library, feature + (" on pixel arrays" if pixel_door else ""))


def _new_options() -> _lib.Options:
    o = _lib.Options()
    o.size = ctypes.sizeof(_lib.Options)
    return o


# The options of a call with no keywords: the library only reads them, so
# every thread may pass the same record.
_DEFAULT_OPTIONS = _new_options()


def _options(
    library: _lib.Library,
    *,
    one_bit: bool = False,
    invert: bool = False,
    method: str = "threshold",
    window: int = 31,
    k: float = 0.2,
    no_replace: bool = False,
    max_pixels: int = 0,
    cancel: Cancel | None = None,
    pixel_door: bool = False,
) -> _lib.Options:
    if (not one_bit and not invert and method == "threshold" and not no_replace and
            max_pixels == 0 and cancel is None):
        return _DEFAULT_OPTIONS
    o = _new_options()
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}, not {method!r}")
    if max_pixels < 0:
        raise ValueError("max_pixels must be 0 or more")
    o.max_pixels = max_pixels
    if no_replace:
        o.flags |= _lib.NO_REPLACE
    if cancel is not None:
        if not isinstance(cancel, Cancel):
            raise TypeError("cancel must be a bmpbinary.Cancel")
        o.cancel = cancel._pointer()
    # The pixel door takes its output format as an argument and refuses the
    # flags it does not know by itself.
    if one_bit and not pixel_door:
        _require(library, "1-bit output")
        o.output = _lib.OUTPUT_1BIT
    if invert:
        _require(library, "inverted output", pixel_door)
        o.flags |= _lib.INVERT
    if method == "sauvola":
        _require(library, "Sauvola's method", pixel_door)
        o.method, o.window, o.sauvola_k_milli = _lib.METHOD_SAUVOLA, _window(window), _k_milli(k)
    elif method == "dither":
        _require(library, "dithering", pixel_door)
        o.method = _lib.METHOD_DITHER
    return o


def _window(window: int) -> int:
    """Sauvola's window as the library takes it: odd, 3-1023."""
    if isinstance(window, bool) or not isinstance(window, numbers.Integral):
        raise TypeError(f"window must be an int, not {type(window).__name__}")
    if not 3 <= window <= 1023 or window % 2 == 0:
        raise ValueError(f"window must be an odd number from 3 to 1023, not {window}")
    return int(window)


def _k_milli(k: float) -> int:
    """k in the thousandths the library takes (sauvola_k_milli, where 0
    means 0.2): a number above 0 with at most three decimals, up to
    4294967.295. A float is read as the decimal it prints as (0.35, not the
    binary value nearest it), so what a caller writes is what the library
    gets, or an error: never a k rounded in silence."""
    if isinstance(k, bool) or not isinstance(k, (numbers.Real, decimal.Decimal)):
        raise TypeError(f"k must be a number, not {type(k).__name__}")
    if isinstance(k, decimal.Decimal) and k.is_finite() or isinstance(k, numbers.Rational):
        exact = fractions.Fraction(k)
    elif not isinstance(k, decimal.Decimal) and math.isfinite(k):
        exact = fractions.Fraction(decimal.Decimal(str(k)))
    else:
        raise ValueError(f"k must be a finite number, not {k}")
    milli = exact * 1000
    if milli.denominator != 1 or not 0 < milli < 2**32:
        raise ValueError(f"k must be above 0, at most 4294967.295, with at most three decimals, "
                         f"not {k}")
    return int(milli)


def _path(path: Path) -> bytes:
    """The path as the OS encodes it; the library takes UTF-8 on Windows,
    which os.fsencode gives there."""
    return os.fsencode(path)


def _bytes_of(data) -> bytes:
    if isinstance(data, bytes):
        return data
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")


def _threshold(threshold: int) -> int:
    if type(threshold) is int and 0 <= threshold <= 255:
        return threshold
    if isinstance(threshold, bool) or not isinstance(threshold, int):
        raise TypeError(f"threshold must be an int, not {type(threshold).__name__}")
    # Outside int32 the library could not be told; it refuses the rest itself.
    return max(-1, min(threshold, 256))


# ---------------------------------------------------------------------------


def convert_file(
    input: Path,
    output: Path,
    threshold: int = 128,
    *,
    one_bit: bool = False,
    invert: bool = False,
    method: Method = "threshold",
    window: int = 31,
    k: float = 0.2,
    no_replace: bool = False,
    max_pixels: int = 0,
    cancel: Cancel | None = None,
) -> None:
    """Converts the BMP file ``input`` into ``output``.

    The output is written to a temporary file and put in place only when
    complete; a failure leaves every file as it was. ``threshold`` is 0-255
    (a gray value below it is black). ``one_bit`` writes a 1-bit BMP,
    ``invert`` swaps black and white, ``method`` is ``"threshold"``,
    ``"sauvola"`` (a local threshold over a ``window`` x ``window`` square,
    ``window`` odd, 3-1023, ``k`` above 0 with at most three decimals; the
    threshold takes no part) or ``"dither"`` (Floyd-Steinberg error
    diffusion around the threshold, rows in the order the file stores
    them). ``no_replace`` leaves an existing output alone (:class:`Error`
    with ``errno`` EEXIST), ``max_pixels`` refuses larger pictures, and
    ``cancel`` (a :class:`Cancel`) stops the call from another thread. Paths
    are ``str``, ``bytes`` or path-like, encoded as the OS does.
    """
    library = _lib.library()
    f = library.function("bmpbinary_convert_file", "file conversion")
    o = _options(library, one_bit=one_bit, invert=invert, method=method, window=window, k=k,
                 no_replace=no_replace, max_pixels=max_pixels, cancel=cancel)
    record = _lib.ErrorRecord()
    result = f(_path(input), _path(output), _threshold(threshold), ctypes.byref(o),
               ctypes.byref(record))
    _check(result, record, os.fspath(input), os.fspath(output))


def convert_bytes(
    data: bytes | bytearray | memoryview,
    threshold: int = 128,
    *,
    one_bit: bool = False,
    invert: bool = False,
    method: Method = "threshold",
    window: int = 31,
    k: float = 0.2,
    max_pixels: int = 0,
    cancel: Cancel | None = None,
) -> bytes:
    """Converts the BMP file held in ``data`` and returns the converted file.

    The keywords are those of :func:`convert_file`.
    """
    library = _lib.library()
    f = library.function("bmpbinary_convert_memory", "conversion in memory")
    o = _options(library, one_bit=one_bit, invert=invert, method=method, window=window, k=k,
                 max_pixels=max_pixels, cancel=cancel)
    data = _bytes_of(data)
    t = _threshold(threshold)
    size = ctypes.c_size_t(0)
    record = _lib.ErrorRecord()
    # The first call judges the headers and gives the size needed.
    result = f(data, len(data), t, None, 0, ctypes.byref(size), ctypes.byref(o),
               ctypes.byref(record))
    if result == _lib.ERROR_BUFFER_TOO_SMALL:
        out = ctypes.create_string_buffer(size.value)
        result = f(data, len(data), t, out, size.value, ctypes.byref(size), ctypes.byref(o),
                   ctypes.byref(record))
        if result == _lib.OK:
            return out.raw[: size.value]
    _check(result, record)
    return b""  # an input that needs no room cannot succeed; kept for the type checker


def histogram(source: Path | bytes | bytearray | memoryview, *, max_pixels: int = 0,
              cancel: Cancel | None = None) -> list[int]:
    """The count of each gray value 0-255 over every pixel of a BMP, by the
    rule the conversion decides with. ``source`` is a path (``str``,
    path-like, or ``bytes`` without a NUL byte), or the file's contents
    (``bytearray``, ``memoryview``, or ``bytes``, whose headers always hold a
    NUL byte)."""
    library = _lib.library()
    o = _options(library, max_pixels=max_pixels, cancel=cancel)
    counts = (ctypes.c_uint64 * 256)()
    record = _lib.ErrorRecord()
    # A path never holds a NUL byte and a BMP's headers always do.
    if isinstance(source, (bytearray, memoryview)) or (
        isinstance(source, bytes) and b"\0" in source
    ):
        f = library.function("bmpbinary_gray_histogram_memory", "histograms of bytes")
        data = _bytes_of(source)
        result = f(data, len(data), ctypes.byref(o), counts, ctypes.byref(record))
        _check(result, record)
    else:
        f = library.function("bmpbinary_gray_histogram_file", "histograms of files")
        result = f(_path(source), ctypes.byref(o), counts, ctypes.byref(record))
        _check(result, record, os.fspath(source))
    return list(counts)


def auto_threshold(counts: Sequence[int], method: Literal["otsu", "triangle"] = "otsu") -> int:
    """A global threshold chosen from a histogram of 256 gray counts, by
    Otsu's method or the triangle method: a gray value below it is black
    (one more than OpenCV's value, which is the last gray that stays black).
    """
    codes = {"otsu": _lib.AUTO_OTSU, "triangle": _lib.AUTO_TRIANGLE}
    if method not in codes:
        raise ValueError(f"method must be 'otsu' or 'triangle', not {method!r}")
    if len(counts) != 256:
        raise ValueError(f"a histogram has 256 counts, not {len(counts)}")
    library = _lib.library()
    f = library.function("bmpbinary_threshold_from_histogram", "automatic thresholds")
    array = (ctypes.c_uint64 * 256)(*(int(c) for c in counts))
    record = _lib.ErrorRecord()
    result = f(array, codes[method], ctypes.byref(record))
    if result < 0:
        _check(result, record)
    return int(result)


def _address(array: "numpy.ndarray") -> int:
    """Where the array's first element lies. The buffer protocol is quicker
    than array.ctypes for the usual contiguous, writable arrays."""
    flags = array.flags
    if flags.c_contiguous and flags.writeable:
        return ctypes.addressof(ctypes.c_char.from_buffer(array))
    return array.ctypes.data


_UINT8 = None


def binarize(
    array: "numpy.ndarray",
    threshold: int = 128,
    *,
    order: Literal["bgr", "rgb"] = "bgr",
    one_bit: bool = False,
    invert: bool = False,
    method: Method = "threshold",
    window: int = 31,
    k: float = 0.2,
    cancel: Cancel | None = None,
    threads: int | None = None,
) -> "numpy.ndarray":
    """Decides every pixel of a ``uint8`` array and returns a new array.

    ``array`` has the shape (H, W) (gray values themselves), (H, W, 3) or
    (H, W, 4) (colour in ``order``, OpenCV's ``"bgr"`` or Pillow's ``"rgb"``;
    a fourth channel is ignored), with any strides numpy gives. The result
    is ``uint8`` of shape (H, W), 0 or 255 a pixel, or with ``one_bit`` of
    shape (H, ceil(W / 8)), 8 pixels a byte with the leftmost in bit 7 and 1
    for white. The decisions are those the file functions make on a BMP of
    the same pixels, by every method. Dithering takes the rows in the
    array's order, row 0 first: the order of a top-down BMP (a bottom-up
    file stores its last row first, and is dithered from there). The other
    keywords are those of :func:`convert_file`.

    ``threads`` is how many threads share one call's rows with the global
    threshold: ``None`` lets arrays of 4 million pixels and more use up to 8,
    1 keeps the call on the calling thread (for programs that run their own
    threads, one array each). Sauvola's method and dithering are not split
    into bands whatever ``threads`` says, since each row's decisions depend
    on the rows around it; the library decides a large picture's Sauvola
    bands on a few threads of its own, and dithers it with one worker.
    """
    import numpy

    global _UINT8
    if _UINT8 is None:
        _UINT8 = numpy.dtype(numpy.uint8)
    if not isinstance(array, numpy.ndarray):
        raise TypeError(f"array must be a numpy.ndarray, not {type(array).__name__}")
    if array.dtype is not _UINT8 and array.dtype != _UINT8:
        raise TypeError(f"array must be of dtype uint8, not {array.dtype}")
    if order not in ("bgr", "rgb"):
        raise ValueError(f"order must be 'bgr' or 'rgb', not {order!r}")
    if array.ndim == 2:
        pixel_format, size = _lib.PIXELS_GRAY8, 1
    elif array.ndim == 3 and array.shape[2] in (3, 4):
        size = array.shape[2]
        pixel_format = {
            ("bgr", 3): _lib.PIXELS_BGR24, ("rgb", 3): _lib.PIXELS_RGB24,
            ("bgr", 4): _lib.PIXELS_BGRA32, ("rgb", 4): _lib.PIXELS_RGBA32,
        }[order, size]
    else:
        raise ValueError(f"array must have the shape (H, W), (H, W, 3) or (H, W, 4), not "
                         f"{array.shape}")
    library = _lib.library()
    f = library.function("bmpbinary_convert_pixels", "conversion of pixel arrays")
    o = _options(library, one_bit=one_bit, invert=invert, method=method, window=window, k=k,
                 cancel=cancel, pixel_door=True)
    height, width = array.shape[0], array.shape[1]
    # The library walks rows at any stride, either sign, but needs the pixels
    # of a row packed together and rows at least a row apart; other layouts
    # (broadcast rows, a channel view) are copied first. numpy's stride of a
    # dimension of length 1 means nothing.
    packed = (width == 1 or array.strides[1] == size) and (
        array.ndim == 2 or array.strides[2] == 1) and (
        height == 1 or abs(array.strides[0]) >= width * size)
    if not packed:
        array = numpy.ascontiguousarray(array)
    row_stride = array.strides[0] if height > 1 else width * size
    out_width = (width + 7) // 8 if one_bit else width
    out = _outputs.new_output(numpy, height, out_width)
    if height == 0 or width == 0:
        return out
    if height > 0xFFFFFFFF or width > 0xFFFFFFFF:
        raise ValueError("the array is larger than the library takes (2^32 - 1 a side)")
    if threads is not None and (type(threads) is not int or threads < 1):
        raise ValueError("threads must be None or a count of 1 or more")
    request = (_address(array), width, row_stride, pixel_format, _threshold(threshold),
               _address(out), out_width, _lib.PIXELS_BIT1 if one_bit else _lib.PIXELS_GRAY8, o)
    # A local threshold or error diffusion needs its neighbours' rows.
    bands = _band_count(height, width, threads) if method == "threshold" else 1
    if bands == 1:
        _check(*_convert_rows(f, request, 0, height))
        return out
    for outcome in _convert_bands(f, request, height, bands):
        _check(*outcome)
    return out


def _convert_rows(f, request, first: int, rows: int):
    """Converts rows first to first + rows of a binarize request; returns
    the result and the error record."""
    pixels, width, stride, pixel_format, threshold, output, output_stride, output_format, o = (
        request)
    record = _lib.ErrorRecord()
    result = f(pixels + first * stride, width, rows, stride, pixel_format, threshold,
               output + first * output_stride, output_stride, output_format, ctypes.byref(o),
               ctypes.byref(record))
    return result, record


def _convert_bands(f, request, height: int, bands: int):
    """Converts the rows of a binarize request in bands of equal height, the
    first on the calling thread (so that a call waits for one wake-up fewer)
    and the others on the pool's; returns every band's outcome once every band
    has ended, even when one raised."""
    import concurrent.futures

    step = -(-height // bands)
    futures = [_band_pool().submit(_convert_rows, f, request, first, min(step, height - first))
               for first in range(step, height, step)]
    try:
        first = _convert_rows(f, request, 0, step)
    finally:
        concurrent.futures.wait(futures)
    return [first] + [future.result() for future in futures]


# Below _BAND_PIXELS a call's own thread is quicker than handing bands to
# others; above it the rows are split among up to _BAND_THREADS threads, each
# band at least _LEAST_BAND_PIXELS. A band's thread starts only once the
# previous one has passed the GIL on, tens of microseconds apiece, so a band
# must take several times that: an A4 page at 300 dpi goes in 4 bands.
_BAND_PIXELS = 1 << 22
_LEAST_BAND_PIXELS = 1 << 21
_BAND_THREADS = min(8, os.cpu_count() or 1)
_pool = None
_pool_lock = threading.Lock()


def _band_count(height: int, width: int, threads: int | None) -> int:
    """The bands a call's rows go in: as many as asked for (a row each at
    most), or as many as the size is worth."""
    if threads is not None:
        return min(threads, height)
    if height * width < _BAND_PIXELS:
        return 1
    return min(_BAND_THREADS, height, height * width // _LEAST_BAND_PIXELS)


def _band_pool():
    global _pool
    with _pool_lock:
        if _pool is None:
            import concurrent.futures

            _pool = concurrent.futures.ThreadPoolExecutor(
                max_workers=_BAND_THREADS, thread_name_prefix="bmpbinary")
        return _pool
