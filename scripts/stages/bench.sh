#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Stage of the test command: a short smoke of every benchmark and script.
# One quick report runs them all (the parser benchmark with both libpcap
# filters, the fixed-offset filters under callgrind, the generator benchmark,
# bench/instructions.sh, bench/pacing.sh), written to a
# temporary file, never to docs/. Nothing here asserts a time: each piece
# must only run to its end. The peer runs need root and network namespaces
# and say so when they skip. Then the report's refusal of a dirty tree, in
# a throw-away clone. Uses the default preset's build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=$root/build/default
[[ -f "$build/CMakeCache.txt" ]] || cmake --preset default
cmake --build "$build" --target tachyx-bench-parser tachyx-bench-generator tachyx-bench-callgrind
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

if [[ "$(id -u)" != 0 ]]; then
    echo "bench: the peer runs need root and network namespaces; they will be skipped (run as $(id -un))"
fi
echo "== scripts/bench_report.sh --quick (every benchmark and script, short runs)"
bash scripts/bench_report.sh --quick --out "$tmp/performance.md"
for section in '^## Parser: instructions per frame' '^## Parser: time per frame' '^## Generator tick' \
    '^## Peers on a veth pair' '^## Goals' '^- commit: [0-9a-f]'; do
    grep -q "$section" "$tmp/performance.md" || { echo "bench: the quick report has no '$section'" >&2; exit 1; }
done
grep -q 'pcap_fixed/eth_stream' <("$build/bench/tachyx-bench-parser" --benchmark_list_tests) ||
    { echo "bench: the parser benchmark has no fixed-offset filter rows" >&2; exit 1; }

echo "== scripts/bench_report.sh refuses a dirty tree"
if git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    git clone -q --shared "$root" "$tmp/clone"
    touch "$tmp/clone/uncommitted"
    if bash "$tmp/clone/scripts/bench_report.sh" --out "$tmp/dirty.md" >"$tmp/dirty.log" 2>&1; then
        echo "bench: bench_report.sh wrote a report from a dirty tree" >&2
        exit 1
    fi
    grep -q 'refusing' "$tmp/dirty.log" && [[ ! -e "$tmp/dirty.md" ]] ||
        { cat "$tmp/dirty.log" >&2; echo "bench: the refusal did not say why" >&2; exit 1; }
else
    echo "bench: not a git checkout; the dirty-tree check is skipped"
fi
echo "bench: smoke passed"
