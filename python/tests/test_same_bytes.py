# SPDX-License-Identifier: MIT
"""The package gives the same bytes as the library on every target.

tests/methods_test.cpp (Methods.SameDigestsOnEveryTarget) holds these
FNV-1a digests of the bundled photograph's conversions, and runs on x86-64,
on ARM under qemu and as the Windows DLL under Wine. No Windows Python runs
here, so the package is held to the same digests instead: equal digests here
and there mean the same bytes from the package and from the DLL.
"""

from __future__ import annotations

import pathlib

import pytest

import bmpbinary

PHOTO = pathlib.Path(__file__).resolve().parents[2] / "samples" / "chelsea.bmp"


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


CASES = [
    ("Sauvola 31, same layout", dict(method="sauvola"), 128, 0xB14F79B74A4605E3),
    ("Sauvola 31, 1-bit", dict(method="sauvola", one_bit=True), 128, 0x9FFFC95F44F7029C),
    ("Sauvola 15 k 0.5, 1-bit", dict(method="sauvola", window=15, k=0.5, one_bit=True), 128,
     0x05EAEC58CD8422A3),
    ("dither, same layout", dict(method="dither"), 129, 0xDBB577308690C9A8),
    ("dither, 1-bit", dict(method="dither", one_bit=True), 129, 0xA0700EC7B29D897E),
]


@pytest.mark.parametrize("name,keywords,threshold,digest", CASES, ids=[c[0] for c in CASES])
def test_photo_digests_match_every_target(name, keywords, threshold, digest):
    if not PHOTO.exists():
        pytest.skip("the source tree's samples/ is not here")
    converted = bmpbinary.convert_bytes(PHOTO.read_bytes(), threshold, **keywords)
    assert fnv1a(converted) == digest, hex(fnv1a(converted))
