#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Converts the BMP files of a list on a Dask cluster, as `bmpbinary -n
--parents --files-from LIST -o OUT --report ...` does on one machine: each
output under OUT at its input's relative name, existing outputs skipped (so a
run that was interrupted is simply run again), one JSON report line a file
in the command's own form, in a report file per worker process.

    convert_many.py [--scheduler ADDRESS | --local-workers N] [-0] [-t THRESHOLD]
                    LIST OUT REPORTS

LIST holds one name a line (NUL-terminated with -0); names are taken relative
to the current folder, which must be the same on every worker (a shared
folder). Needs python3-dask, python3-distributed and the bmpbinary package.
"""

import argparse
import json
import os
import socket
import sys
import time

import dask.bag
import distributed

import bmpbinary


def read_names(path: str, nul: bool) -> list[bytes]:
    with open(path, "rb") as f:
        data = f.read()
    return [n for n in data.split(b"\0" if nul else b"\n") if n]


def json_name(field: str, name: bytes) -> dict:
    """The command's form of a name: the text, and its bytes in hex beside
    it when they are not UTF-8."""
    try:
        return {field: name.decode("utf-8")}
    except UnicodeDecodeError:
        return {field: name.decode("utf-8", "replace"), field + "_hex": name.hex()}


def report_line(name: bytes, output: bytes, result: int, message: str, seconds: float,
                skipped: bool, filled: int) -> str:
    entry = {**json_name("input", name), **json_name("output", output), "result": result,
             "message": message, "seconds": round(seconds, 6)}
    if skipped:
        entry["skipped"] = True
    if filled:
        entry["filled_bytes"] = filled
    return json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n"


def convert_one(name: bytes, out: bytes, reports: bytes, threshold: int) -> int:
    """One file, on a worker: converted with no_replace, its line appended to
    this worker process's report. Returns the result."""
    output = os.path.join(out, name)
    start = time.monotonic()
    result, message, skipped, filled = bmpbinary.results["OK"], "", False, 0
    try:
        os.makedirs(os.path.dirname(output) or b".", exist_ok=True)
        bmpbinary.convert_file(name, output, threshold, no_replace=True)
    except bmpbinary.Error as e:
        result, filled = e.result, e.filled_bytes
        skipped = result == bmpbinary.results["OUTPUT_EXISTS"]
        message = "the output exists" if skipped else e.message
    except OSError as e:
        result, message = bmpbinary.results["CREATE_OUTPUT"], f"cannot create folder: {e}"
    line = report_line(name, output, result, message, time.monotonic() - start, skipped, filled)
    report = os.path.join(reports, f"{socket.gethostname()}-{os.getpid()}.json".encode())
    # One write of one line to a file opened for appending: lines of other
    # processes never interleave with it.
    fd = os.open(report, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)
    return result


def convert_all(client: distributed.Client, names: list[bytes], out: bytes, reports: bytes,
                threshold: int) -> int:
    """Maps the bag of names to convert_one; returns how many failed."""
    bag = dask.bag.from_sequence(names, partition_size=100)
    results = bag.map(convert_one, out, reports, threshold).compute()
    ok = {bmpbinary.results["OK"], bmpbinary.results["OUTPUT_EXISTS"]}
    return sum(1 for r in results if r not in ok)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="the address of a running distributed scheduler")
    where.add_argument("--local-workers", type=int, default=4,
                       help="without --scheduler: a LocalCluster of this many processes")
    parser.add_argument("-0", dest="nul", action="store_true", help="LIST is NUL-separated")
    parser.add_argument("-t", "--threshold", type=int, default=128)
    parser.add_argument("list")
    parser.add_argument("out")
    parser.add_argument("reports")
    args = parser.parse_args()
    names = read_names(args.list, args.nul)
    out, reports = os.fsencode(args.out), os.fsencode(args.reports)
    os.makedirs(reports, exist_ok=True)
    if args.scheduler:
        with distributed.Client(args.scheduler) as client:
            failed = convert_all(client, names, out, reports, args.threshold)
    else:
        with distributed.LocalCluster(n_workers=args.local_workers, threads_per_worker=1,
                                      processes=True, dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            failed = convert_all(client, names, out, reports, args.threshold)
    print(f"{len(names)} files, {failed} failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
