# SPDX-License-Identifier: MIT
"""The package's exceptions and its cancel flag."""

from __future__ import annotations

import ctypes
import errno as errno_codes
import os

from . import _library as lib


class Error(OSError):
    """A failed call of the library.

    ``result`` is the library's result code (a negative ``BMPBINARY_ERROR_*``
    value, see :data:`bmpbinary.results`), ``message`` its one-line message
    naming the file and the reason, ``errno`` the system's error number
    behind the failure (``None`` when there is none), ``filename`` the path
    the failure concerns (``None`` for bytes and arrays) and
    ``filled_bytes`` the pixel bytes a short input lacked.
    """

    def __init__(
        self,
        result: int,
        message: str,
        system_error: int = 0,
        filename: str | bytes | os.PathLike | None = None,
        filled_bytes: int = 0,
    ) -> None:
        if system_error:
            super().__init__(system_error, os.strerror(system_error), filename)
        else:
            super().__init__(message)
            self.filename = filename
        self.result = result
        self.message = message
        self.filled_bytes = filled_bytes

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (
            type(self),
            (self.result, self.message, self.errno or 0, self.filename, self.filled_bytes),
        )


class Cancel:
    """A flag that stops a running call from another thread.

    Pass it as ``cancel=`` to any function; :meth:`set` from another thread
    (or a signal handler) makes the call raise :class:`Error` with ``result``
    ``BMPBINARY_ERROR_CANCELLED`` at its next check, between bands or rows.
    """

    def __init__(self) -> None:
        self._flag = ctypes.c_int(0)

    def set(self) -> None:
        """Asks every call that was given this flag to stop."""
        self._flag.value = 1

    def clear(self) -> None:
        """Lets the next call run again."""
        self._flag.value = 0

    def is_set(self) -> bool:
        return self._flag.value != 0

    def _pointer(self):
        return ctypes.pointer(self._flag)


# Which file a failure concerns, by its result.
_OUTPUT_RESULTS = {lib.ERROR_CREATE_OUTPUT, lib.ERROR_WRITE_OUTPUT, lib.ERROR_OUTPUT_EXISTS}


def from_record(
    record: lib.ErrorRecord,
    input_name: str | bytes | os.PathLike | None = None,
    output_name: str | bytes | os.PathLike | None = None,
) -> Error:
    message = record.message.decode("utf-8", "replace")
    name = output_name if record.result in _OUTPUT_RESULTS else input_name
    system_error = record.system_error
    if record.result == lib.ERROR_OUTPUT_EXISTS and system_error == 0:
        system_error = errno_codes.EEXIST
    return Error(record.result, message, system_error, name, record.filled_bytes)


def check(
    result: int,
    record: lib.ErrorRecord,
    input_name: str | bytes | os.PathLike | None = None,
    output_name: str | bytes | os.PathLike | None = None,
) -> None:
    if result != lib.OK:
        raise from_record(record, input_name, output_name)


def lacking(library: lib.Library, what: str, function: str | None = None) -> Error:
    """The error for an option or function this library does not have: the
    package never drops a request silently."""
    detail = f" (no {function})" if function else ""
    return Error(
        lib.ERROR_BAD_ARGUMENT,
        f"the bmpbinary library {library.name} cannot do {what}{detail}",
    )
