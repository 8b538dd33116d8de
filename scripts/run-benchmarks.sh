#!/usr/bin/env bash
# run-benchmarks.sh [BUILD_DIR]: runs every benchmark built under BUILD_DIR/bench
# (default build/bench) one after another; each prints its own ratio to its goal.
set -uo pipefail
build=${1:-build}
status=0
for bench in "$build"/bench/*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  "$bench" || { echo "run-benchmarks: $(basename "$bench") failed" >&2; status=1; }
done
exit $status
