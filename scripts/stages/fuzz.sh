#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The hardening stage of the test command:
#  1. builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer
#     and UndefinedBehaviorSanitizer) in build/fuzz;
#  2. runs each target reproducibly: a fixed -seed and -runs count, from a
#     copy of its seed corpus in fuzz/corpus (the repository's copy is never
#     written), two targets at a time at most per processor pair;
#  3. runs every test program of the host suite's default build under
#     valgrind memcheck: no error and no leak (definite, indirect or possible)
#     may be reported.
# TACHYX_FUZZ_BUILD and TACHYX_HOST_BUILD name other build directories for
# the fuzz targets and the host suite. Each fuzz run and each memcheck run
# counts as one test case; the counts go
# to $TACHYX_TEST_COUNTS when that is set. A failing fuzz run prints its log
# and the input that shows the finding (also kept in the scratch directory
# named in the output when TACHYX_FUZZ_KEEP is set).
#
# Longer runs: scripts/fuzz_long.sh.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root=$TACHYX_ROOT
cd "$root"

build=${TACHYX_FUZZ_BUILD:-$root/build/fuzz}
cxx=${TACHYX_FUZZ_CXX:-clang++-14}
jobs=$(nproc)

# Target, runs, longest input. The counts keep each run to well under a
# minute on one processor of a CI machine.
# With two processors, the two of a wave take about as long.
targets=(
    "control_full 6000 256"
    "parser_full 200000 1024"
    "control_reduced 15000 256"
    "parser_reduced 400000 1024"
)

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found (scripts/packages/fuzz.txt lists what deps.sh installs)" >&2
    exit 1
fi

passed=0
failed=0
report() {
    echo "fuzz: $passed passed, $failed failed"
    tachyx_report_counts "$passed" "$failed"
}

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs"

tmp=$(mktemp -d)
if [[ -z "${TACHYX_FUZZ_KEEP:-}" ]]; then
    trap 'rm -rf "$tmp"' EXIT
else
    echo "fuzz: scratch directory $tmp"
fi

# ------------------------------------------------------------ fuzz runs ----
run_target() {
    local name=$1 runs=$2 max_len=$3
    local corpus=$tmp/corpus-$name
    mkdir -p "$corpus"
    cp fuzz/corpus/"${name%_*}"/* "$corpus"/
    "$build/fuzz_$name" -seed=1 -runs="$runs" -max_len="$max_len" -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$tmp/$name-" "$corpus" >"$tmp/$name.log" 2>&1
}

# Runs go in waves of at most one per processor (four at most).
finish() {
    local name=$1 pid=$2
    local rc=0
    wait "$pid" || rc=$?
    local done_line
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$tmp/$name.log" | tail -n 1 || true)
    if ((rc == 0)); then
        passed=$((passed + 1))
        echo "fuzz: fuzz_$name passed: ${done_line:-?}"
    else
        failed=$((failed + 1))
        echo "fuzz: fuzz_$name FAILED (exit $rc); its log:"
        tail -n 60 "$tmp/$name.log"
        local a
        for a in "$tmp/$name"-*; do
            [[ -f "$a" ]] || continue
            echo "fuzz: reproducer $(basename "$a") (base64): $(base64 -w0 "$a")"
        done
    fi
}

parallel=$((jobs < 4 ? jobs : 4))
for ((first = 0; first < ${#targets[@]}; first += parallel)); do
    names=()
    pids=()
    for entry in "${targets[@]:first:parallel}"; do
        read -r name runs max_len <<<"$entry"
        echo "fuzz: fuzz_$name, -seed=1 -runs=$runs"
        run_target "$name" "$runs" "$max_len" &
        names+=("$name")
        pids+=("$!")
    done
    for i in "${!names[@]}"; do
        finish "${names[$i]}" "${pids[$i]}"
    done
done

# -------------------------------------------------------------- memcheck ---
if ! command -v valgrind >/dev/null 2>&1; then
    echo "fuzz: valgrind not found (scripts/packages/fuzz.txt lists it)" >&2
    failed=$((failed + 1))
    report
    exit 1
fi
# The test command has built the default preset already; on its own, the
# stage builds it first.
host_build=${TACHYX_HOST_BUILD:-build/default}
if ! compgen -G "$host_build/tests/test_*" >/dev/null; then
    if [[ "$host_build" == build/default ]]; then
        cmake --preset default >/dev/null
    fi
    cmake --build "$host_build" --parallel "$jobs"
fi
vg=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --fair-sched=yes
    --suppressions="$root/fuzz/valgrind.supp")
for t in "$host_build"/tests/test_*; do
    [[ -f "$t" && -x "$t" ]] || continue
    name=$(basename "$t")
    if "${vg[@]}" "$t" >"$tmp/vg-$name.log" 2>&1; then
        passed=$((passed + 1))
        echo "fuzz: memcheck $name passed: $(grep -E '^\[  PASSED  \]' "$tmp/vg-$name.log" | tail -n 1)"
    else
        failed=$((failed + 1))
        echo "fuzz: memcheck $name FAILED; its log:"
        tail -n 80 "$tmp/vg-$name.log"
    fi
done

report
((failed == 0))
