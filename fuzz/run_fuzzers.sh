#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each fuzzer for a bounded time on a fresh copy of the seed corpus.
# Exits non-zero on the first finding (crash, leak, timeout, memory limit);
# the input that caused it is left in the artifacts folder.
# Usage: fuzz/run_fuzzers.sh BUILD_DIR SECONDS_EACH
set -euo pipefail
build=${1:?build folder of the fuzz preset}
seconds=${2:-60}
seeds="$(cd "$(dirname "$0")" && pwd)/seeds"
for fuzzer in bmpbinary_call_fuzzer bmpbinary_memory_fuzzer; do
  work="$build/fuzz-run/$fuzzer"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== $fuzzer: $seconds s"
  "$build/bin/$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" \
    >"$work/log" 2>&1 || {
    tail -n 60 "$work/log"
    echo "$fuzzer found a fault; input kept in $work/artifacts" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
done
