#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the many-machines recipe of docs/many-machines.md on this machine, with
# "parallel -S 4/:" in place of the host list: 1,000 generated pictures in
# nested folders whose file names repeat, --parents, a shared --report, an
# interruption in the middle, and a resumed run with -n. Then checks every
# output against the single-file conversion, the report, and that no
# temporary file is left.
#
#   tests/parallel_recipe.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bmpbinary="$build/bin/bmpbinary"
[ -x "$bmpbinary" ] || { echo "no $bmpbinary" >&2; exit 1; }
command -v parallel >/dev/null || { echo "GNU parallel is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 1,000 pictures: scans/dD/eE/pP.bmp, sizes 1x1 to 64x48 (every padding).
python3 "$here/make_nested_bmps.py"
mkdir bw reports

# The recipe, for a shared folder: the list is cut into pieces of $per_call
# names; each piece goes to one bmpbinary on one host, which reads it on
# standard input. PATH makes the build's bmpbinary the one every host runs.
per_call=100
run_recipe() {
    find scans -name '*.bmp' -print0 |
        PATH="$build/bin:$PATH" parallel --will-cite --pipe --recend '\0' -N "$per_call" \
            -S 4/: --workdir "$work" \
            bmpbinary -q -n --parents --files-from - -0 -o bw \
            --report 'reports/$(hostname).json'
}

# The interruption, at a known point: one input is a FIFO that nothing writes
# to, so its call cannot finish; once 300 outputs exist the whole group gets
# SIGINT, as from Ctrl-C.
gate=scans/d4/e4/p4.bmp
cp "$gate" "$work/gate.bmp"
rm "$gate"
mkfifo "$gate"
setsid bash -c "$(declare -f run_recipe); build='$build' work='$work' per_call=$per_call run_recipe" &
group=$!
until [ "$(find bw -type f -name '*.bmp' | wc -l)" -ge 300 ]; do
    sleep 0.05
done
kill -INT -- "-$group"
# Lets the call waiting on the FIFO go on to its end (opening the FIFO for
# reading and writing never blocks).
exec 3<>"$gate"
exec 3>&-
status=0
wait "$group" || status=$?
[ "$status" -ne 0 ] || { echo "the interrupted run exited 0" >&2; exit 1; }
interrupted=$(find bw -type f -name '*.bmp' | wc -l)
echo "interrupted with $interrupted of 1000 outputs written"
[ "$interrupted" -lt 1000 ] || { echo "the interruption came too late" >&2; exit 1; }
leftover=$(find bw -type f ! -name '*.bmp' -o -name '.*' | head -5)
[ -z "$leftover" ] || { echo "temporary files left: $leftover" >&2; exit 1; }

# Resumed: the same command; -n skips every output already there.
rm "$gate"
mv "$work/gate.bmp" "$gate"
run_recipe
echo "resumed"

# Every output, and nothing else (no temporary file), is there and equals
# the command's conversion of its input.
"$here/check_recipe_outputs.sh" "$bmpbinary"

# Every line of the report is one JSON object; every input was converted in
# one run and, if it was converted before the interruption, skipped after.
python3 "$here/check_recipe_reports.py" "reports/*.json" 1000
echo "parallel recipe: ok"
