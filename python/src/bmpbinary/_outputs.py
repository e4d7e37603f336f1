# SPDX-License-Identifier: MIT
"""The memory of binarize's results, kept for the next call once an array is gone.

A large numpy array is fresh memory from the system each time: the kernel
zeroes every page on its first write, which for a picture of 48 million
pixels takes as long as deciding them. A program that binarizes picture after
picture (pages of a scan, frames of a video) gets each result's memory back
from here instead, already in place. Memory is handed out only while no Python
object refers to it: the array's base is a ctypes array over the memory, made
for that array alone and leading to nothing else, and the memory returns to
the cache when that base is freed, that is when the array and every view of
it are.
"""

from __future__ import annotations

import ctypes
import mmap
import threading
import weakref
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy

#: Results smaller than this come from numpy.empty: the C library's heap
#: keeps them without faults and is quicker for them.
KEPT_LEAST = 1 << 20

#: The most memory kept for later calls, and in how many blocks. A block
#: beyond either is given back to the system.
KEPT_MOST_BYTES = 1 << 28
KEPT_MOST_BLOCKS = 16

# Blocks are whole multiples of this, so that results of nearby sizes share
# blocks and the ctypes array types made for the bases stay few (ctypes keeps
# every one). The pages past a result's end are never touched and so take no
# memory.
_GRAIN = 1 << 21

# Free blocks by their size, the newest last.
_free: dict[int, list[mmap.mmap]] = {}
_free_bytes = 0
# Reentrant: a collection inside a locked step may free a result and so run
# _give_back on the same thread.
_lock = threading.RLock()


def _block_size(nbytes: int) -> int:
    return -(-nbytes // _GRAIN) * _GRAIN


def _take_block(size: int) -> mmap.mmap | None:
    global _free_bytes
    with _lock:
        blocks = _free.get(size)
        if not blocks:
            return None
        _free_bytes -= size
        block = blocks.pop()
        if not blocks:
            del _free[size]
        return block


def _give_back(block: mmap.mmap, size: int) -> None:
    """Keeps a block no array uses any more, while the cache has room."""
    global _free_bytes
    with _lock:
        count = sum(len(blocks) for blocks in _free.values())
        if _free_bytes + size <= KEPT_MOST_BYTES and count < KEPT_MOST_BLOCKS:
            _free.setdefault(size, []).append(block)
            _free_bytes += size
            return
    block.close()


def _new_block(size: int) -> mmap.mmap:
    """Memory for size bytes from a multiple of _GRAIN on, which the system
    may back with 2 MiB pages: a fault apiece for each 2 MiB, as numpy
    asks for its own large arrays."""
    # Private: an anonymous mmap is shared memory by default, which the
    # system neither backs with huge pages nor faults in as quickly.
    private = getattr(mmap, "MAP_PRIVATE", None)
    if private is None:
        block = mmap.mmap(-1, size + _GRAIN)
    else:
        block = mmap.mmap(-1, size + _GRAIN, flags=private)
    hugepage = getattr(mmap, "MADV_HUGEPAGE", None)
    if hugepage is not None:
        try:
            block.madvise(hugepage)
        except OSError:
            pass  # a kernel without transparent huge pages
    return block


def kept_bytes() -> int:
    """The bytes of memory the cache holds for later calls."""
    with _lock:
        return _free_bytes


def new_output(numpy_module, height: int, width: int) -> "numpy.ndarray":
    """An uninitialised uint8 array of shape (height, width) for a result."""
    nbytes = height * width
    if nbytes < KEPT_LEAST:
        return numpy_module.empty((height, width), dtype=numpy_module.uint8)
    size = _block_size(nbytes)
    block = _take_block(size)
    if block is None:
        block = _new_block(size)
    # from_address keeps no reference to the block, so the base leads a
    # caller nowhere the cache could hand out again; the finalizer holds the
    # block until the base is freed.
    probe = ctypes.c_char.from_buffer(block)
    address = -(-ctypes.addressof(probe) // _GRAIN) * _GRAIN
    del probe
    base = (ctypes.c_uint8 * size).from_address(address)
    weakref.finalize(base, _give_back, block, size).atexit = False
    return numpy_module.ndarray((height, width), dtype=numpy_module.uint8, buffer=base)
