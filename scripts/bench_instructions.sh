#!/usr/bin/env bash
# Instructions per frame (parser, libpcap filter) and per packet (generator
# tick) from callgrind: tachyx-bench-callgrind runs each piece of work with
# two counts and dumps each run on its own; bench/callgrind_costs.py takes the
# difference and divides by the difference of the counts.
#
#   scripts/bench_instructions.sh [BUILD_DIR] [--json OUT] [--quick]
#
# BUILD_DIR defaults to build/default (configured and built when missing).
# --quick uses small counts (the smoke of the test command).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/default
json=()
counts=(2000 12000 20)
while (($#)); do
    case $1 in
    --json) json=(--json "$2"); shift ;;
    --quick) counts=(200 1200 4) ;;
    *) build=$1 ;;
    esac
    shift
done
driver=$build/bench/tachyx-bench-callgrind
if [[ ! -x "$driver" ]]; then
    [[ -f "$build/CMakeCache.txt" ]] || cmake --preset default >/dev/null
    cmake --build "$build" --target tachyx-bench-callgrind >/dev/null
fi
command -v valgrind >/dev/null || { echo "bench_instructions: valgrind is not installed" >&2; exit 1; }
dumps=$(mktemp -d)
trap 'rm -rf "$dumps"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$dumps/cg.out" "$driver" "${counts[@]}" \
    >"$dumps/log" 2>&1 || { cat "$dumps/log" >&2; exit 1; }
python3 "$root/bench/callgrind_costs.py" "$dumps"/cg.out.* "${json[@]}"
