#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Regenerates docs/performance.md from one run of every benchmark, from a
# clean commit that the report names: the parser benchmark (the layer and
# libpcap's two filters), the generator benchmark, the instruction counts of
# bench/instructions.sh (x86-64 and ARMv7) and of the fixed-offset
# filters, and the peer runs of bench/pacing.sh (root only).
#
#   bash scripts/bench_report.sh [--quick] [--out FILE] [--build DIR] [--cpus TX,RX] [--from-head]
#
# A report is measured from a commit, never from uncommitted changes: with
# anything modified or untracked (git status) the script refuses, unless
# --from-head, which measures HEAD in a temporary clean copy (git archive)
# with a build of its own. --quick (the smoke of the test command) uses short
# runs and accepts a dirty tree, but then says so at the top of what it
# writes and refuses to write docs/performance.md. The output is written to
# a temporary name and renamed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=0
out=$root/docs/performance.md
build=""
cpus=()
from_head=0
commit_given=""
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    --build) build=$2; shift ;;
    --cpus) cpus=(--cpus "$2"); shift ;;
    --from-head) from_head=1 ;;
    --commit-of-copy) commit_given=$2; shift ;;  # internal: the copy made by --from-head
    *) echo "bench_report: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
out=$(realpath -m -- "$out")
outdir=$(dirname -- "$out")
[[ -d "$outdir" && -w "$outdir" ]] || { echo "bench_report: cannot write into $outdir" >&2; exit 2; }

# ------------------------------------------------------ the commit -----
dirty=""
if [[ -n "$commit_given" ]]; then
    commit=$commit_given
else
    git -C "$root" rev-parse --verify -q HEAD >/dev/null || { echo "bench_report: not a git checkout" >&2; exit 2; }
    commit=$(git -C "$root" log -1 --format='%h (%s)' HEAD)
    head_id=$(git -C "$root" rev-parse HEAD)
    changes=$(git -C "$root" status --porcelain)
    if [[ -n "$changes" ]]; then
        if ((from_head)); then
            copy=$(mktemp -d)
            trap 'rm -rf -- "$copy"' EXIT
            git -C "$root" archive --format=tar HEAD | tar -x -C "$copy"
            echo "bench_report: measuring HEAD $commit in a clean copy ($copy)"
            args=(--out "$out" --commit-of-copy "$commit" "${cpus[@]}")
            ((quick)) && args+=(--quick)
            bash "$copy/scripts/bench_report.sh" "${args[@]}"
            exit $?
        fi
        if ((!quick)); then
            echo "bench_report: refusing: the tree has uncommitted changes:" >&2
            printf '%s\n' "$changes" | head -n 20 >&2
            echo "bench_report: commit them, or run with --from-head to measure HEAD in a clean copy" >&2
            exit 1
        fi
        dirty="$(printf '%s\n' "$changes" | wc -l) paths; the figures are of no commit"
        if [[ "$out" == "$root/docs/performance.md" ]]; then
            echo "bench_report: refusing to write docs/performance.md from a tree with uncommitted changes" >&2
            exit 1
        fi
    fi
fi
((quick)) && commit="$commit — quick run"

# -------------------------------------------------------- the build -----
if [[ -z "$build" ]]; then
    build=$root/build/default
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    if [[ "$build" == "$root/build/default" ]]; then
        cmake --preset default >/dev/null
    else
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
fi
cmake --build "$build" --target tachyx-bench-parser tachyx-bench-generator tachyx-bench-callgrind >/dev/null
sim=""
if cmake --build "$build" --target help 2>/dev/null | grep -q 'tachyx-sim'; then
    cmake --build "$build" --target tachyx-sim >/dev/null
    for c in "$build/tools/tachyx-sim" "$build/tools/tachyx_sim/tachyx-sim"; do
        [[ -x "$c" ]] && sim=$c && break
    done
fi

work=$(mktemp -d)
if [[ -n "${copy:-}" ]]; then
    trap 'rm -rf -- "$work" "$copy"' EXIT
else
    trap 'rm -rf -- "$work"' EXIT
fi
if ((quick)); then
    pb=(--benchmark_min_time=0.01)
    gb=(--benchmark_min_time=0.01)
    iq=(--quick)
    fixed_counts=(200 1200)
    pq=(--quick)
else
    pb=(--benchmark_min_time=0.2 --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
    gb=(--benchmark_min_time=0.3 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true)
    iq=()
    fixed_counts=(2000 12000)
    pq=()
fi
parser=$build/bench/tachyx-bench-parser
generator=$build/bench/tachyx-bench-generator

cut -d' ' -f1-3 /proc/loadavg >"$work/load.start" 2>/dev/null || true
echo "bench_report: parser benchmark"
"$parser" "${pb[@]}" --benchmark_format=json >"$work/parser.json"
"$parser" --filters >"$work/filters.json"
echo "bench_report: instructions of the fixed-offset filters (callgrind)"
valgrind --tool=callgrind --callgrind-out-file="$work/fixed.cg" "$parser" --instructions "${fixed_counts[@]}" \
    >"$work/fixed.log" 2>&1 || { cat "$work/fixed.log" >&2; exit 1; }
python3 "$root/bench/callgrind_costs.py" "$work"/fixed.cg.* --json "$work/fixed.json" >/dev/null
echo "bench_report: generator benchmark"
"$generator" "${gb[@]}" --benchmark_format=json >"$work/generator.json"
echo "bench_report: instruction counts (bench/instructions.sh)"
bash "$root/bench/instructions.sh" "$build" "${iq[@]}" --json "$work/instructions.json" \
    >"$work/instructions.txt"
echo "bench_report: peer runs (bench/pacing.sh)"
sim_args=()
[[ -n "$sim" ]] && sim_args=(--sim "$sim")
bash "$root/bench/pacing.sh" "$work/pacing.md" "${pq[@]}" "${sim_args[@]}" "${cpus[@]}"

cut -d' ' -f1-3 /proc/loadavg >"$work/load.end" 2>/dev/null || true

# The tree must not have changed under the run.
if [[ -z "$commit_given" && -z "$dirty" ]]; then
    if [[ "$(git -C "$root" rev-parse HEAD)" != "$head_id" || -n "$(git -C "$root" status --porcelain)" ]]; then
        echo "bench_report: the tree changed during the run; nothing written" >&2
        exit 1
    fi
fi

qflag=""
((quick)) && qflag=" --quick"
commands=$(printf '%s\n' \
    "bash scripts/bench_report.sh${qflag}" \
    "tachyx-bench-parser ${pb[*]} --benchmark_format=json" \
    "tachyx-bench-parser --filters" \
    "valgrind --tool=callgrind tachyx-bench-parser --instructions ${fixed_counts[*]}" \
    "tachyx-bench-generator ${gb[*]} --benchmark_format=json" \
    "bash bench/instructions.sh BUILD${iq:+ ${iq[*]}} --json OUT" \
    "bash bench/pacing.sh OUT${pq:+ ${pq[*]}}${sim:+ --sim tachyx-sim}${cpus:+ ${cpus[*]}}")
notes=()
[[ -f "$root/bench/instructions_notes.md" ]] && notes=(--notes "$root/bench/instructions_notes.md")
tmp_out=$(mktemp "$outdir/.bench_report.XXXXXX")
python3 "$root/bench/report.py" --parser "$work/parser.json" --generator "$work/generator.json" \
    --filters "$work/filters.json" --fixed-instructions "$work/fixed.json" \
    --instructions "$work/instructions.json" --instructions-text "$work/instructions.txt" \
    --pacing "$work/pacing.md" --commands "$commands" --commit "$commit" --quick "$quick" \
    --dirty "$dirty" --load "$(cat "$work/load.start" 2>/dev/null) → $(cat "$work/load.end" 2>/dev/null)" \
    "${notes[@]}" >"$tmp_out" || { rm -f -- "$tmp_out"; exit 1; }
chmod 644 "$tmp_out"
mv -f -- "$tmp_out" "$out"
echo "bench_report: wrote $out (commit $commit)"
