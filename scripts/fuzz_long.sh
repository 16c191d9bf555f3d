#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Longer fuzz runs than the test command makes: each target for SECONDS
# (default 600), all of them at once, each from its seed corpus in
# fuzz/corpus plus what earlier long runs kept in build/fuzz-corpus/TARGET
# (the repository's seeds are never written). libFuzzer picks a fresh seed
# each run and prints it in the log. At the end the closing figures of each
# target are printed: executions, coverage (cov:) and features (ft:), and
# the inputs of any finding, kept in build/fuzz-findings.
#
#   scripts/fuzz_long.sh [SECONDS] [TARGET...]
#   TARGET: parser_full parser_reduced control_full control_reduced (default all)
#
# A finding reproduces with build/fuzz/fuzz_TARGET FILE; with the control
# targets, TACHYX_FUZZ_TRACE=1 prints each operation as it runs.
# TACHYX_FUZZ_BUILD and TACHYX_FUZZ_WORK put the build and the corpora,
# findings and logs elsewhere than build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-600}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
    targets=(parser_full parser_reduced control_full control_reduced)
fi
build=${TACHYX_FUZZ_BUILD:-$root/build/fuzz}
cxx=${TACHYX_FUZZ_CXX:-clang++-14}
work=${TACHYX_FUZZ_WORK:-$root/build}
corpora=$work/fuzz-corpus
findings=$work/fuzz-findings
logs=$work/fuzz-logs
mkdir -p "$corpora" "$findings" "$logs"

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"

declare -A pids=()
for t in "${targets[@]}"; do
    if [[ ! -x "$build/fuzz_$t" ]]; then
        echo "fuzz_long: no target fuzz_$t" >&2
        exit 2
    fi
    mkdir -p "$corpora/$t"
    max_len=1024
    [[ "$t" == control_* ]] && max_len=256
    echo "fuzz_long: fuzz_$t for ${seconds}s, log $logs/$t.log"
    "$build/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/$t-" \
        "$corpora/$t" "fuzz/corpus/${t%_*}" >"$logs/$t.log" 2>&1 &
    pids[$t]=$!
done

rc=0
for t in "${targets[@]}"; do
    status=0
    wait "${pids[$t]}" || status=$?
    seed=$(sed -nE 's/.*Seed: ([0-9]+).*/\1/p' "$logs/$t.log" | head -n 1)
    last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$logs/$t.log" | tail -n 1 || true)
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$logs/$t.log" | tail -n 1)
    if ((status == 0)); then
        echo "fuzz_long: fuzz_$t: nothing found; seed ${seed:-?}, ${execs:-?} executions; $last"
    else
        rc=1
        echo "fuzz_long: fuzz_$t FOUND something (exit $status); seed ${seed:-?}; see $logs/$t.log"
        grep -E 'model mismatch|ERROR:|SUMMARY' "$logs/$t.log" | head -n 5 || true
        ls "$findings/$t"-* 2>/dev/null || true
    fi
done
exit "$rc"
