#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the reports of a many-machines recipe run that was interrupted
and resumed: every line one JSON object, every input converted in exactly
one run and, when it was converted before the interruption, skipped after.
With "killed" the first run was killed, so a conversion it finished may
have no line of its own: such an input is skipped on resuming.

    check_recipe_reports.py REPORTS_GLOB COUNT [killed]
"""
import glob
import json
import sys

pattern, count = sys.argv[1], int(sys.argv[2])
killed = sys.argv[3:] == ["killed"]
done, skipped = set(), set()
for name in glob.glob(pattern):
    for line in open(name, encoding="utf-8"):
        entry = json.loads(line)
        if entry.get("skipped"):
            skipped.add(entry["input"])
        elif entry["result"] == 999:
            assert entry["input"] not in done, "converted twice: " + entry["input"]
            done.add(entry["input"])
assert skipped, "the resumed run skipped nothing"
if killed:
    assert len(done | skipped) == count, f"{len(done | skipped)} inputs accounted for"
else:
    assert len(done) == count, f"{len(done)} inputs converted"
    assert skipped < done, "an input was skipped that no run converted"
print(f"report: {len(done)} converted, {len(skipped)} skipped on resuming")
