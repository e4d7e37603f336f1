#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Dask recipe of docs/many-machines.md (examples/dask/convert_many.py)
# on a LocalCluster of 4 worker processes: 1,000 generated pictures in nested
# folders whose file names repeat, an interruption in the middle, and the
# same command again. Then checks every output against the command's
# single-file conversion, the reports, and that no temporary file is left.
#
#   tests/dask_recipe.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bmpbinary="$build/bin/bmpbinary"
[ -x "$bmpbinary" ] || { echo "no $bmpbinary" >&2; exit 1; }
# Debian's Python, with python3-dask and python3-distributed, and the
# package from the tree over the build's library.
python=/usr/bin/python3
export PYTHONPATH="$here/../python/src" BMPBINARY_LIBRARY="$build/bin/libbmpbinary.so.1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The workers' scratch folders, which killed workers leave, in the job's.
export DASK_TEMPORARY_DIRECTORY="$work/dask-space"
python3 "$here/make_nested_bmps.py"
find scans -name '*.bmp' -print0 >list

run_recipe() {
    "$python" "$here/../examples/dask/convert_many.py" --local-workers 4 -0 list bw reports
}

# The interruption, at a known point, as when a batch system's time limit or
# a lost machine ends the job: one input is a FIFO that nothing writes to, so
# its conversion cannot finish; once 300 outputs exist the client, the
# cluster and every worker are killed. A Dask worker blocked in a call cannot
# be stopped more gently: the cluster would wait for it.
gate=scans/d4/e4/p4.bmp
cp "$gate" "$work/gate.bmp"
rm "$gate"
mkfifo "$gate"
setsid bash -c "$(declare -f run_recipe); python='$python' here='$here' run_recipe" &
group=$!
until [ "$(find bw -type f -name '*.bmp' 2>/dev/null | wc -l)" -ge 300 ]; do
    sleep 0.05
done
kill -KILL -- "-$group"
status=0
wait "$group" || status=$?
[ "$status" -ne 0 ] || { echo "the interrupted run exited 0" >&2; exit 1; }
interrupted=$(find bw -type f -name '*.bmp' | wc -l)
echo "interrupted with $interrupted of 1000 outputs written"
[ "$interrupted" -lt 1000 ] || { echo "the interruption came too late" >&2; exit 1; }

# Resumed: the same command; no_replace skips every output already there,
# and a conversion of an output removes what a killed one left for it.
rm "$gate"
mv "$work/gate.bmp" "$gate"
run_recipe
echo "resumed"

# Every output, and nothing else (no temporary file), is there and equals
# the command's conversion of its input.
"$here/check_recipe_outputs.sh" "$bmpbinary"
python3 "$here/check_recipe_reports.py" "reports/*.json" 1000 killed
echo "dask recipe: ok"
