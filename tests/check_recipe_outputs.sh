#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Run in a many-machines recipe's folder after it resumed: every output, and
# nothing else (no temporary file), is under bw/ at its input's name and
# equals the command's single-file conversion of scans/'s input.
#
#   tests/check_recipe_outputs.sh BMPBINARY
set -euo pipefail
bmpbinary=${1:?usage: $0 BMPBINARY}
find scans -name '*.bmp' | sed 's|^|bw/|' | sort >expected
find bw -type f | sort >found
diff expected found || { echo "outputs differ from the inputs' list" >&2; exit 1; }
while IFS= read -r input; do
    "$bmpbinary" -q "$input" single.bmp
    cmp -s single.bmp "bw/$input" || { echo "bw/$input differs" >&2; exit 1; }
done < <(find scans -name '*.bmp')
