#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The suites in the other builds: the reduced configuration's suite and the
# parser suites against it (preset reduced), the full host suite against
# network-device layout 2 (layout2), and the suites cross-built for ARMv7
# little-endian (arm, full configuration) and MIPS32 big-endian (mips, full;
# mips-reduced, reduced), run under qemu-user by ctest.
#
# For each preset: configure, build, run ctest, count its cases. In the cross
# builds it first proves that the layer uses the target's own atomics: no
# __atomic_*/__sync_* library call in its object, and the target's exclusive
# access and barrier instructions in it.
#
# Runs every preset even after a failure, prints a summary, and exits non-zero
# when any step failed. Appends "PASSED FAILED" per ctest run to the file
# named by $TACHYX_TEST_COUNTS (cases ctest reports as skipped count as
# neither). Build directories: build/<preset>, or $TACHYX_CROSS_BUILD_ROOT/<preset>.
#
# Usage: scripts/stages/cross.sh [PRESET...]   (default: all five)
set -uo pipefail

# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root=$TACHYX_ROOT
build_root=${TACHYX_CROSS_BUILD_ROOT:-$root/build}
jobs=$(nproc)
if (($# > 0)); then
    presets=("$@")
else
    presets=(reduced layout2 arm mips mips-reduced)
fi
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT

declare -A result build_time test_time counts
failed_any=0

# The target of a cross preset: its tool prefix, its emulator and the
# instructions its atomics and barriers compile to.
cross_target() {
    case "$1" in
    arm) echo "arm-linux-gnueabihf qemu-arm-static ldrex,strex,dmb" ;;
    mips | mips-reduced) echo "mips-linux-gnu qemu-mips-static ll,sc,sync" ;;
    esac
}

# What a cross preset needs on this machine (scripts/deps.sh installs it).
check_tools() {
    local target triple emulator tool missing=()
    target=$(cross_target "$1")
    [[ -n "$target" ]] || return 0
    read -r triple emulator _ <<<"$target"
    for tool in "$triple-g++" "$triple-nm" "$triple-objdump" "$emulator"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=("/usr/src/googletest (package googletest)")
    if ((${#missing[@]} > 0)); then
        echo "FAIL $1: missing ${missing[*]} (run bash scripts/deps.sh; packages in scripts/packages/cross.txt)"
        return 1
    fi
}

# A cross build: ctest runs every test binary, discovery included, under the
# emulator; the layer's object calls no atomic library helper and holds the
# target's own atomic and barrier instructions.
check_cross_build() {
    local preset=$1 dir=$2 target triple emulator insns
    target=$(cross_target "$preset")
    [[ -n "$target" ]] || return 0
    read -r triple emulator insns <<<"$target"
    local f n_include=0
    for f in "$dir"/tests/*_include.cmake; do
        [[ -f "$f" ]] || continue
        n_include=$((n_include + 1))
        if ! grep -q "TEST_EXECUTOR \[==\[$emulator;" "$f"; then
            echo "FAIL $preset: $(basename "$f") does not run its tests under $emulator"
            return 1
        fi
    done
    if ((n_include == 0)); then
        echo "FAIL $preset: no test discovery files under $dir/tests"
        return 1
    fi
    local pattern=${insns//,/ }
    local obj
    obj=$(find "$dir/CMakeFiles/tachyx_cpu_host.dir" -name 'tachyx_cpu.cpp.o' | head -n 1)
    if [[ -z "$obj" ]]; then
        echo "FAIL $preset: no object of the layer under $dir"
        return 1
    fi
    local calls
    calls=$("$triple-nm" -u "$obj" | awk '{print $NF}' | grep -E '^__(atomic|sync)_' || true)
    if [[ -n "$calls" ]]; then
        echo "FAIL $preset: the layer calls atomic library helpers: $(tr '\n' ' ' <<<"$calls")"
        return 1
    fi
    local disasm insn n report=""
    disasm=$("$triple-objdump" -d "$obj")
    for insn in $pattern; do
        n=$(grep -cE "[[:space:]]$insn([[:space:]]|$)" <<<"$disasm" || true)
        if ((n == 0)); then
            echo "FAIL $preset: no $insn in the layer's object"
            return 1
        fi
        report+=" $insn x$n"
    done
    echo "$preset: $n_include test binaries run under $emulator; the layer's atomics: no library call;$report"
}

# ctest's closing line "N% tests passed, F tests failed out of T" and the
# list of skipped cases give the counts.
run_ctest() {
    local preset=$1 dir=$2 log="$logdir/ctest-$1.log" rc=0
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --parallel "$jobs" 2>&1 | tee "$log" >/dev/null ||
        rc=$?
    # Progress lines are long; show failures and the closing lines only.
    grep -E '\*\*\*(Failed|Timeout|Exception|Not Run)|tests passed|Total Test time|Errors while' "$log" || true
    local totals total=0 fails=0 skipped
    if totals=$(tachyx_ctest_totals "$log"); then
        read -r total fails <<<"$totals"
    elif ((rc == 0)); then
        rc=1
    fi
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    local passed=$((total - fails - skipped))
    counts[$preset]="$passed passed, $fails failed, $skipped skipped"
    tachyx_report_counts "$passed" "$fails"
    if ((rc != 0)); then
        cat "$log" | grep -vE '^ +(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' | tail -n 200
    fi
    return "$rc"
}

for p in "${presets[@]}"; do
    dir=$build_root/$p
    echo
    echo "======== $p ($dir)"
    t0=$(date +%s)
    result[$p]=ok
    if ! check_tools "$p"; then
        result[$p]="tools missing"
    elif ! cmake --preset "$p" -B "$dir" >"$logdir/configure-$p.log" 2>&1; then
        cat "$logdir/configure-$p.log"
        result[$p]="configure failed"
    elif ! cmake --build "$dir" --parallel "$jobs" >"$logdir/build-$p.log" 2>&1; then
        grep -E 'error|FAILED' "$logdir/build-$p.log" | head -n 60
        result[$p]="build failed"
    else
        grep -E 'warning:' "$logdir/build-$p.log" | grep -v "in statically linked applications" | sort -u | head -n 20
    fi
    t1=$(date +%s)
    build_time[$p]=$((t1 - t0))
    if [[ "${result[$p]}" == ok ]] && ! check_cross_build "$p" "$dir"; then
        result[$p]="cross check failed"
    fi
    if [[ "${result[$p]}" == ok ]] && ! run_ctest "$p" "$dir"; then
        result[$p]="tests failed"
    fi
    test_time[$p]=$(($(date +%s) - t1))
    [[ "${result[$p]}" == ok ]] || failed_any=1
done

echo
echo "================ cross and configuration builds"
printf '  %-13s %-22s %7s %6s  %s\n' preset result build test cases
for p in "${presets[@]}"; do
    printf '  %-13s %-22s %6ss %5ss  %s\n' "$p" "${result[$p]}" "${build_time[$p]}" "${test_time[$p]:-0}" \
        "${counts[$p]:--}"
done
exit "$failed_any"
