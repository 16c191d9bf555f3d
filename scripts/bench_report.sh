#!/usr/bin/env bash
# Regenerates docs/performance.md from one run of every benchmark: the parser
# and generator benchmarks, the callgrind instruction counts, and the pacing
# runs (root only). Run from anywhere:
#
#   bash scripts/bench_report.sh [--quick] [--out FILE] [--build DIR]
#
# It builds what it needs in DIR (build/default, the default preset's). --quick uses short runs and
# writes to --out (the smoke of the test command uses it; its figures are not
# the report's). The pacing runs need tachyx-sim (build/default/tools) for the
# tachyx rows.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=0
out=$root/docs/performance.md
build=$root/build/default
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "bench_report: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    if [[ "$build" == "$root/build/default" ]]; then
        cmake --preset default >/dev/null
    else
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
fi
cmake --build "$build" --target tachyx-bench-parser tachyx-bench-generator tachyx-bench-callgrind >/dev/null
if cmake --build "$build" --target help 2>/dev/null | grep -q 'tachyx-sim'; then
    cmake --build "$build" --target tachyx-sim >/dev/null || true
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ((quick)); then
    gb=(--benchmark_min_time=0.01)
    iq=(--quick)
    pq=(--quick)
else
    gb=(--benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
    iq=()
    pq=()
fi
parser_cmd="$build/bench/tachyx-bench-parser ${gb[*]}"
generator_cmd="$build/bench/tachyx-bench-generator ${gb[*]}"
echo "bench_report: parser benchmark"
"$build/bench/tachyx-bench-parser" "${gb[@]}" --benchmark_format=json >"$work/parser.json"
echo "bench_report: generator benchmark"
"$build/bench/tachyx-bench-generator" "${gb[@]}" --benchmark_format=json >"$work/generator.json"
echo "bench_report: instruction counts"
bash "$root/scripts/bench_instructions.sh" "$build" "${iq[@]}" --json "$work/instructions.json" >/dev/null
echo "bench_report: pacing runs"
sim_args=()
for c in "$build/tools/tachyx-sim" "$build/tools/tachyx_sim/tachyx-sim"; do
    [[ -x "$c" ]] && sim_args=(--sim "$c") && break
done
bash "$root/scripts/bench_pacing.sh" "$work/pacing.md" "${pq[@]}" "${sim_args[@]}"

commands=$(printf '%s\n' \
    "bash scripts/bench_report.sh" \
    "$parser_cmd --benchmark_format=json" \
    "$generator_cmd --benchmark_format=json" \
    "bash scripts/bench_instructions.sh $build${iq:+ ${iq[*]}}" \
    "bash scripts/bench_pacing.sh OUT${pq:+ ${pq[*]}}")
mkdir -p "$(dirname "$out")"
python3 "$root/bench/report.py" --parser "$work/parser.json" --generator "$work/generator.json" \
    --instructions "$work/instructions.json" --pacing "$work/pacing.md" --commands "$commands" \
    --quick "$quick" >"$out"
echo "bench_report: wrote $out"
