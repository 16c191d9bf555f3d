#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Builds the three kernel objects, checks each, and proves the check itself
# rejects objects it must reject (forbidden symbol, extra global, missing
# export, wrong machine) and calls without an object; and that
# scripts/build_for_kernel.sh refuses bad arguments.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root=$TACHYX_ROOT
out=$root/build/objects
bash "$root/scripts/build_objects.sh" "$out"
check=$root/scripts/check/objects.sh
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
if bash "$check" arm-full > "$tmp/out" 2>&1 || ! grep -q '^Usage: scripts/check/objects.sh' "$tmp/out"; then
    echo "FAIL: the object check without an object gave no usage"; cat "$tmp/out"; exit 1
fi
echo "rejected as it must be: a call without an object (usage)"

# build_for_kernel.sh refuses bad arguments before it builds anything: exit 2
# and its usage line, without a kernel tree at hand.
mkdir -p "$tmp/notakernel" "$tmp/kdir"
touch "$tmp/kdir/Makefile"
bad_calls=(
    "no arguments|"
    "four arguments|$tmp/kdir arm arm-linux-gnueabihf- full"
    "a KDIR without a Makefile|$tmp/notakernel arm arm-linux-gnueabihf- full $tmp/layer"
    "an unknown ARCH|$tmp/kdir sparc sparc-linux- full $tmp/layer"
    "an unknown configuration|$tmp/kdir arm arm-linux-gnueabihf- half $tmp/layer"
    "an unknown option|--fast $tmp/kdir arm arm-linux-gnueabihf- full $tmp/layer"
)
for entry in "${bad_calls[@]}"; do
    what=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    rc=0
    bash "$root/scripts/build_for_kernel.sh" "${args[@]}" >"$tmp/out" 2>&1 || rc=$?
    if ((rc != 2)) || ! grep -q '^usage: scripts/build_for_kernel.sh' "$tmp/out"; then
        echo "FAIL: build_for_kernel.sh with $what: exit $rc"; cat "$tmp/out"; exit 1
    fi
done
[[ ! -e "$tmp/layer" ]] || { echo "FAIL: build_for_kernel.sh wrote output on bad arguments"; exit 1; }
bash "$root/scripts/build_for_kernel.sh" --help | grep -q '^Usage: scripts/build_for_kernel.sh' ||
    { echo "FAIL: build_for_kernel.sh --help gives no usage"; exit 1; }
echo "rejected as it must be: build_for_kernel.sh with ${#bad_calls[@]} kinds of bad arguments (exit 2, usage)"
# The layout check tells the shipped objects apart on kernel profiles made
# from their own layouts: a device kernel's profile (a shipped layout, the
# conventions of a 4.4 kernel) and variants of it.
#   case | ARCH CROSS LAYOUT | marker edits (NAME=VALUE) | exit | lines that must appear
device_kernel="LINUX_VERSION_CODE=263168 PCPU_DEV_REFCNT=1 DEV_REFCNT_TRACKER=0 SMP=1 CPU_V6=0 BIG_ENDIAN=0"
layout_cases=(
    "device kernel, layout 2|arm arm-linux-gnueabihf- 2|$device_kernel|0|tachyx_cpu_armv7_layout2.o: fits this kernel;tachyx_cpu_armv7.o: does not fit: NETDEV_OPS 52 (the object: 48); NETDEV_PCPU_REFCNT 16 (the object: 100)"
    "device kernel, layout 1|arm arm-linux-gnueabihf- 1|$device_kernel|0|tachyx_cpu_armv7.o: fits this kernel"
    "the same at 6.1|arm arm-linux-gnueabihf- 1|$device_kernel LINUX_VERSION_CODE=393472|3|tachyx_cpu_armv7.o: does not fit: wait entries are set up by their owner"
    "a uniprocessor kernel|arm arm-linux-gnueabihf- 1|$device_kernel SMP=0|3|does not fit: the per-CPU offset is not in TPIDRPRW"
    "a 6.1 socket buffer|arm arm-linux-gnueabihf- 1|$device_kernel SKB_DATA=172|3|does not fit: SKB_DATA 172 (the object: 20)"
    "MIPS big-endian|mips mips-linux-gnu- 1|$device_kernel BIG_ENDIAN=1|0|tachyx_cpu_mips32be.o: fits this kernel"
    "MIPS little-endian|mips mips-linux-gnu- 1|$device_kernel|3|tachyx_cpu_mips32be.o: does not fit: byte order little (the object: big)"
)
for entry in "${layout_cases[@]}"; do
    IFS='|' read -r what target edits want_rc want_lines <<<"$entry"
    read -r arch cross layout <<<"$target"
    "${cross}gcc" -S -x c -std=gnu11 -nostdinc -ffreestanding -I"$root" -DTACHYX_NETDEV_LAYOUT="$layout" \
        "$root/kernel/profile/shipped_layout.c" -o "$tmp/layout.s"
    bash "$root/kernel/profile/gen_profile.sh" "$tmp/layout.s" test "$tmp/profile.h"
    for edit in $edits; do
        name=${edit%%=*} value=${edit#*=}
        sed -i "/^#define TACHYX_KP_$name (/d" "$tmp/profile.h"
        sed -i "s/^#endif$/#define TACHYX_KP_$name ($value)\n#endif/" "$tmp/profile.h"
    done
    rc=0
    bash "$root/scripts/check/layout.sh" "$tmp/profile.h" "$arch" "$cross" >"$tmp/out" 2>&1 || rc=$?
    IFS=';' read -r -a lines <<<"$want_lines"
    ok=1
    ((rc == want_rc)) || ok=0
    for line in "${lines[@]}"; do grep -qF -- "${line# }" "$tmp/out" || ok=0; done
    if ((!ok)); then
        echo "FAIL: the layout check on $what: exit $rc (want $want_rc)"; cat "$tmp/out"; exit 1
    fi
done
echo "layout check: ${#layout_cases[@]} kernel profiles told apart as they must be"
echo "object checks: 3 objects accepted, 3 bad objects and 2 kinds of bad calls rejected"
tachyx_report_counts 9 0
