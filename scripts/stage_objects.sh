#!/usr/bin/env bash
# Builds the three kernel objects, checks each, and proves the check itself
# rejects objects it must reject (forbidden symbol, extra global, missing
# export, wrong machine).
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$TACHYX_ROOT
out=$root/build/objects
bash "$root/scripts/build_objects.sh" "$out"
check=$root/scripts/check_objects.sh
bash "$check" arm-full "$out/tachyx_cpu_armv7.o"
bash "$check" arm-full "$out/tachyx_cpu_armv7_layout2.o"
bash "$check" mips-reduced "$out/tachyx_cpu_mips32be.o"

# Negative cases: each must be rejected.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags=("${TACHYX_FREESTANDING_FLAGS[@]}" -Wno-error "${TACHYX_ARMV7_FLAGS[@]}" -I"$root")
cat > "$tmp/bad.cpp" <<'SRC'
/* The layer with one forbidden reference (a libc allocator). */
#include "cpu/tachyx_cpu.cpp"
extern "C" void *malloc(unsigned int);
extern "C" void *tachyx_extra_global(void) { return malloc(4); }
SRC
arm-linux-gnueabihf-g++ "${flags[@]}" -c "$tmp/bad.cpp" -o "$tmp/bad.o"
expect_reject() {
    local what=$1 profile=$2 obj=$3
    if bash "$check" "$profile" "$obj" > "$tmp/out" 2>&1; then
        echo "FAIL: the object check accepted $what"; cat "$tmp/out"; exit 1
    fi
    echo "rejected as it must be: $what ($(grep -c FAIL "$tmp/out") findings)"
}
expect_reject "a forbidden symbol and an extra global" arm-full "$tmp/bad.o"
grep -q 'undefined symbol malloc' "$tmp/out" || { echo "FAIL: malloc not named"; exit 1; }
grep -q 'global symbol tachyx_extra_global' "$tmp/out" || { echo "FAIL: extra global not named"; exit 1; }
expect_reject "the full object against the reduced profile" mips-reduced "$out/tachyx_cpu_armv7.o"
echo 'extern "C" int tachyx_parser(void) { return 0; }' > "$tmp/missing.cpp"
arm-linux-gnueabihf-g++ "${flags[@]}" -c "$tmp/missing.cpp" -o "$tmp/missing.o"
expect_reject "missing exports" arm-full "$tmp/missing.o"
# One argument is a usage error, with the usage line.
if bash "$check" arm-full > "$tmp/out" 2>&1 || ! grep -q '^Usage: scripts/check_objects.sh' "$tmp/out"; then
    echo "FAIL: the object check without an object gave no usage"; cat "$tmp/out"; exit 1
fi
echo "rejected as it must be: a call without an object (usage)"
echo "object checks: 3 objects accepted, 3 bad objects and a bad call rejected"
tachyx_report_counts 7 0
