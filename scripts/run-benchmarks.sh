#!/usr/bin/env bash
# Runs every benchmark binary of a build.
set -euo pipefail
build=${1:-build/default}
found=0
while IFS= read -r b; do
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.05
done < <(find "$build/bench" -maxdepth 2 -type f -perm -u+x -name '*_bench' 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no benchmarks built"
