#!/usr/bin/env bash
# Stage of the test command: a short smoke of every benchmark and script
# (the parser and generator benchmarks, the instruction counts under
# callgrind, the pacing runs, the report). Nothing here asserts a time: each
# must only run to its end. The pacing runs need root and network namespaces
# and say so when they skip. Uses the default preset's build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build/default
[[ -f "$build/CMakeCache.txt" ]] || cmake --preset default
cmake --build "$build" --target tachyx-bench-parser tachyx-bench-generator tachyx-bench-callgrind
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== tachyx-bench-parser (smoke)"
"$build/bench/tachyx-bench-parser" --benchmark_min_time=0.01
echo "== tachyx-bench-generator (smoke)"
"$build/bench/tachyx-bench-generator" --benchmark_min_time=0.01
echo "== scripts/bench_instructions.sh (smoke)"
bash scripts/bench_instructions.sh "$build" --quick
echo "== scripts/bench_pacing.sh (smoke)"
if [[ "$(id -u)" != 0 ]]; then
    echo "bench: the pacing runs need root and network namespaces; skipped (run as $(id -un))"
fi
bash scripts/bench_pacing.sh "$tmp/pacing.md" --quick
cat "$tmp/pacing.md"
echo "== scripts/bench_report.sh (smoke, not written to docs/)"
bash scripts/bench_report.sh --quick --out "$tmp/performance.md"
grep -q '^## Goals' "$tmp/performance.md"
echo "bench: smoke passed"
