# SPDX-License-Identifier: MIT
"""The C library, its structs and its functions, loaded once on first use."""

from __future__ import annotations

import ctypes
import os
import sys
import threading

OK = 999
ERROR_BAD_ARGUMENT = -1
ERROR_OPEN_INPUT = -2
ERROR_READ_INPUT = -3
ERROR_IMAGE_TOO_LARGE = -4
ERROR_OUT_OF_MEMORY = -5
ERROR_CREATE_OUTPUT = -6
ERROR_WRITE_OUTPUT = -7
ERROR_INTERNAL = -8
ERROR_BUFFER_TOO_SMALL = -9
ERROR_UNSUPPORTED_FORMAT = -10
ERROR_OUTPUT_EXISTS = -11
ERROR_CANCELLED = -12

NO_REPLACE = 1
INVERT = 2
OUTPUT_SAME = 0
OUTPUT_1BIT = 1
METHOD_THRESHOLD = 0
METHOD_SAUVOLA = 1
METHOD_DITHER = 2
AUTO_OTSU = 1
AUTO_TRIANGLE = 2

PIXELS_BGR24 = 1
PIXELS_RGB24 = 2
PIXELS_BGRA32 = 3
PIXELS_RGBA32 = 4
PIXELS_GRAY8 = 5
PIXELS_BIT1 = 6


class Options(ctypes.Structure):
    """bmpbinary_options with every field the package knows. Fields a
    library does not know are passed as zeros, which every library accepts;
    a nonzero one is set only once the library has shown it does it."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("max_pixels", ctypes.c_uint64),
        ("cancel", ctypes.POINTER(ctypes.c_int)),
        ("output", ctypes.c_uint32),
        ("method", ctypes.c_uint32),
        ("window", ctypes.c_uint32),
        ("sauvola_k_milli", ctypes.c_uint32),
    ]


class ErrorRecord(ctypes.Structure):
    _fields_ = [
        ("result", ctypes.c_int32),
        ("system_error", ctypes.c_int32),
        ("filled_bytes", ctypes.c_uint64),
        ("message", ctypes.c_char * 512),
    ]


def _library_names() -> list[str]:
    given = os.environ.get("BMPBINARY_LIBRARY")
    if given:
        return [given]
    if sys.platform == "win32":
        return ["bmpbinary.dll"]
    if sys.platform == "darwin":
        return ["libbmpbinary.1.dylib"]
    return ["libbmpbinary.so.1"]


_P = ctypes.c_void_p
_I32 = ctypes.c_int32
_U32 = ctypes.c_uint32
_OPT = ctypes.POINTER(Options)
_ERR = ctypes.POINTER(ErrorRecord)
_HIST = ctypes.POINTER(ctypes.c_uint64)

# name: (result type, argument types). Functions a library lacks are left
# out of it, and the package says so when one is asked for.
_PROTOTYPES = {
    "bmpbinary_convert_file": (_I32, [ctypes.c_char_p, ctypes.c_char_p, _I32, _OPT, _ERR]),
    "bmpbinary_convert_memory": (
        _I32,
        [_P, ctypes.c_size_t, _I32, _P, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t), _OPT,
         _ERR],
    ),
    "bmpbinary_gray_histogram_file": (_I32, [ctypes.c_char_p, _OPT, _HIST, _ERR]),
    "bmpbinary_gray_histogram_memory": (_I32, [_P, ctypes.c_size_t, _OPT, _HIST, _ERR]),
    "bmpbinary_threshold_from_histogram": (_I32, [_HIST, _U32, _ERR]),
    "bmpbinary_convert_pixels": (
        _I32,
        [_P, _U32, _U32, ctypes.c_ssize_t, _U32, _I32, _P, ctypes.c_ssize_t, _U32, _OPT, _ERR],
    ),
    "bmpbinary_version": (ctypes.c_char_p, []),
    "bmpbinary_result_string": (ctypes.c_char_p, [_I32]),
}


class Library:
    """The loaded library: its functions by name, and what it can do."""

    def __init__(self, handle: ctypes.CDLL, name: str) -> None:
        self.name = name
        self.functions: dict[str, ctypes._CFuncPtr] = {}
        for function, (restype, argtypes) in _PROTOTYPES.items():
            try:
                f = getattr(handle, function)
            except AttributeError:
                continue
            f.restype = restype
            f.argtypes = argtypes
            self.functions[function] = f
        self._features: dict[str, bool] = {}
        self._features_lock = threading.Lock()

    def function(self, name: str, what: str) -> ctypes._CFuncPtr:
        """The C function, or the package's error that this library lacks
        what the caller asked for."""
        f = self.functions.get(name)
        if f is None:
            from . import _errors

            raise _errors.lacking(self, what, name)
        return f

    def has_feature(self, feature: str, probe) -> bool:
        with self._features_lock:
            if feature not in self._features:
                self._features[feature] = bool(probe(self))
            return self._features[feature]


_loaded: Library | None = None
_load_lock = threading.Lock()


def library() -> Library:
    """The library, loaded on first use (ctypes.CDLL releases the GIL for
    every call, so threads convert in parallel)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is None:
            errors = []
            for name in _library_names():
                try:
                    _loaded = Library(ctypes.CDLL(name), name)
                    break
                except OSError as e:
                    errors.append(f"{name}: {e}")
            else:
                raise OSError(
                    "cannot load the bmpbinary library ("
                    + "; ".join(errors)
                    + "); install libbmpbinary1 or set BMPBINARY_LIBRARY"
                )
        return _loaded
