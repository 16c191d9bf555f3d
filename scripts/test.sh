#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Runs every test: installs what is missing, proves the layer compiles
# freestanding, then configures, builds and runs the test suite in the normal
# build, with AddressSanitizer + UndefinedBehaviorSanitizer, and with
# ThreadSanitizer. Stops at the first failure with a non-zero exit.
set -euo pipefail

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$TACHYX_ROOT
cd "$root"

jobs=$(nproc)
presets=(default asan tsan)
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT

stages=()
times=()
current=""
start_all=$(date +%s)
passed=0
failed=0

summary() {
    local rc=$1
    echo
    echo "================ summary ================"
    local i
    for i in "${!stages[@]}"; do
        printf '  %-22s %5ss\n' "${stages[$i]}" "${times[$i]}"
    done
    printf '  %-22s %5ss\n' "total" "$(($(date +%s) - start_all))"
    if ((rc != 0)); then
        echo "FAILED at stage: $current"
    else
        echo "all stages passed (${presets[*]} builds)"
    fi
    # The closing line: test cases over all three builds.
    echo "tests: $passed passed, $failed failed"
}

on_exit() {
    local rc=$?
    rm -rf "$logdir"
    summary "$rc"
    exit "$rc"
}
trap on_exit EXIT

# Runs one stage, timing it; set -e ends the script when it fails.
stage() {
    current=$1
    shift
    echo
    echo "################ $current"
    local t0
    t0=$(date +%s)
    "$@"
    stages+=("$current")
    times+=("$(($(date +%s) - t0))")
}

# ctest, keeping its output to count the cases it ran.
run_ctest() {
    local preset=$1 log="$logdir/ctest-$1.log"
    local launcher=()
    # ThreadSanitizer of this compiler cannot map its shadow memory when the
    # kernel randomises mmap with more than 28 bits; run it without ASLR then.
    if [[ "$preset" == tsan && -r /proc/sys/vm/mmap_rnd_bits ]] &&
        (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)); then
        launcher=(setarch "$(uname -m)" -R)
    fi
    local rc=0
    "${launcher[@]}" ctest --preset "$preset" --parallel "$jobs" --output-on-failure \
        2>&1 | tee "$log" || rc=$?
    local totals total fails
    if totals=$(tachyx_ctest_totals "$log"); then
        read -r total fails <<<"$totals"
        passed=$((passed + total - fails))
        failed=$((failed + fails))
    fi
    return "$rc"
}

stage "deps" bash scripts/deps.sh
stage "format" bash scripts/check/format.sh
stage "freestanding" bash scripts/check/freestanding.sh
for p in "${presets[@]}"; do
    stage "$p: configure" cmake --preset "$p"
    stage "$p: build" cmake --build --preset "$p" --parallel "$jobs"
    stage "$p: test" run_ctest "$p"
done
# Further stages, each a script of its own: the kernel objects and their
# check, the suites on emulated targets, the simulator, fuzzing and stress,
# the benchmarks' smoke run, the guest kernels (ARMv7, MIPS32 big-endian,
# x86-64). A stage script that runs test cases appends "PASSED FAILED" lines
# to $TACHYX_TEST_COUNTS.
export TACHYX_TEST_COUNTS="$logdir/counts"
: >"$TACHYX_TEST_COUNTS"
for s in "${TACHYX_STAGES[@]}"; do
    stage "$s" bash "scripts/stages/$s.sh"
done
while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
done <"$TACHYX_TEST_COUNTS"
current=""
