# SPDX-License-Identifier: MIT
"""python -m bmpbinary IN OUT [THRESHOLD]: one conversion, silent on success."""

from __future__ import annotations

import argparse
import sys

from . import Error, convert_file


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m bmpbinary",
        description="Turns a BMP picture black and white: a pixel whose gray value is below "
        "the threshold becomes black, every other one white.",
    )
    parser.add_argument("input", help="the BMP file to read")
    parser.add_argument("output", help="the BMP file to write (replaced when complete)")
    parser.add_argument("threshold", nargs="?", type=int, default=128,
                        help="0-255 (default 128)")
    args = parser.parse_args(argv)
    try:
        convert_file(args.input, args.output, args.threshold)
    except Error as e:
        print(f"python -m bmpbinary: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
