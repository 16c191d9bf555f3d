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
bash "$root/scripts/build_objects.sh" --help >"$tmp/out"
grep -q '^Usage: scripts/build_objects.sh' "$tmp/out" && grep -q 'no stock kernel' "$tmp/out" -i ||
    { echo "FAIL: build_objects.sh --help gives no usage or does not name the kernels"; exit 1; }
bash "$root/scripts/build_for_kernel.sh" --help >"$tmp/out"
grep -q '^Usage: scripts/build_for_kernel.sh' "$tmp/out" ||
    { echo "FAIL: build_for_kernel.sh --help gives no usage"; exit 1; }
echo "rejected as it must be: build_for_kernel.sh with ${#bad_calls[@]} kinds of bad arguments (exit 2, usage)"
# A uniprocessor kernel is refused first and alone: one line, nothing built.
mkdir -p "$tmp/upkdir/include/generated"
touch "$tmp/upkdir/Makefile"
echo '# CONFIG_SMP is not set' >"$tmp/upkdir/.config"
echo '#define CONFIG_PREEMPT 1' >"$tmp/upkdir/include/generated/autoconf.h"
rc=0
bash "$root/scripts/build_for_kernel.sh" "$tmp/upkdir" arm arm-linux-gnueabihf- full "$tmp/uplayer" >"$tmp/out" 2>&1 || rc=$?
if ((rc != 1)) || [[ "$(wc -l <"$tmp/out")" != 1 ]] || ! grep -q 'the layer needs an SMP kernel' "$tmp/out"; then
    echo "FAIL: build_for_kernel.sh on a uniprocessor kernel: exit $rc"; cat "$tmp/out"; exit 1
fi
echo "rejected as it must be: a uniprocessor kernel, in one line: $(cat "$tmp/out")"
# The layout check reads each object's own layout record and sets it against
# kernel profiles made from the records of the shipped objects, and variants
# of them: a swapped object is refused, naming each field with the object's
# value and the kernel's.
#   case | ARCH | profile from | marker edits (NAME=VALUE, NAME=- drops it) | exit | lines that must appear
layout=$root/kernel/profile/tachyx_layout.sh
layout_cases=(
    "the layout 2 device kernel|arm|tachyx_cpu_armv7_layout2.o||0|tachyx_cpu_armv7_layout2.o: fits this kernel;tachyx_cpu_armv7.o: does not fit: NETDEV_OPS (net_device.netdev_ops): 48 in the object, 52 in this kernel; NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt): 100 in the object, 16 in this kernel"
    "the layout 1 device kernel|arm|tachyx_cpu_armv7.o||0|tachyx_cpu_armv7.o: fits this kernel;tachyx_cpu_armv7_layout2.o: does not fit: NETDEV_OPS (net_device.netdev_ops): 52 in the object, 48 in this kernel"
    "the same with 4.13's wait entries|arm|tachyx_cpu_armv7.o|WAIT_ENTRY_BY_OWNER=1|3|WAIT_ENTRY_BY_OWNER (wait entries set up by their owner (4.13 on)): 0 in the object, 1 in this kernel"
    "a uniprocessor kernel|arm|tachyx_cpu_armv7.o|SMP=0|3|tachyx_cpu_armv7.o: does not fit: SMP (CONFIG_SMP): 1 in the object, 0 in this kernel"
    "lock debugging on|arm|tachyx_cpu_armv7.o|WQH_SIZE=44 WQE_SIZE=36|3|WQH_SIZE (sizeof(struct wait_queue_head)): 12 in the object, 44 in this kernel; WQE_SIZE (sizeof(struct wait_queue_entry)): 20 in the object, 36 in this kernel"
    "a 6.1 socket buffer and GFP_ATOMIC|arm|tachyx_cpu_armv7.o|SKB_DATA=172 GFP_ATOMIC=2592|3|SKB_DATA (sk_buff.data): 20 in the object, 172 in this kernel;GFP_ATOMIC: 32 in the object, 2592 in this kernel"
    "no per-CPU device count|arm|tachyx_cpu_armv7.o|NETDEV_PCPU_REFCNT=- PCPU_DEV_REFCNT=0|3|NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt): 100 in the object, none in this kernel; PCPU_DEV_REFCNT (CONFIG_PCPU_DEV_REFCNT): 1 in the object, 0 in this kernel"
    "MIPS big-endian|mips|tachyx_cpu_mips32be.o|GFP_ATOMIC=2592|0|tachyx_cpu_mips32be.o: fits this kernel (layout digest"
    "MIPS little-endian|mips|tachyx_cpu_mips32be.o|BIG_ENDIAN=0|3|tachyx_cpu_mips32be.o: does not fit: BIG_ENDIAN (big-endian byte order): 1 in the object, 0 in this kernel"
)
for entry in "${layout_cases[@]}"; do
    IFS='|' read -r what arch from edits want_rc want_lines <<<"$entry"
    bash "$layout" profile "$out/$from" >"$tmp/profile.h"
    for edit in $edits; do
        name=${edit%%=*} value=${edit#*=}
        sed -i "/^#define TACHYX_KP_$name (/d" "$tmp/profile.h"
        [[ "$value" == - ]] || sed -i "s/^#endif$/#define TACHYX_KP_$name ($value)\n#endif/" "$tmp/profile.h"
    done
    rc=0
    TACHYX_SHIPPED_OBJECTS=$out bash "$root/scripts/check/layout.sh" "$tmp/profile.h" "$arch" - >"$tmp/out" 2>&1 || rc=$?
    IFS=';' read -r -a lines <<<"$want_lines"
    ok=1
    ((rc == want_rc)) || ok=0
    for line in "${lines[@]}"; do grep -qF -- "${line# }" "$tmp/out" || ok=0; done
    if ((!ok)); then
        echo "FAIL: the layout check on $what: exit $rc (want $want_rc)"; cat "$tmp/out"; exit 1
    fi
done
# The same comparison by the object check, and an object that carries no
# record (the missing-exports object above) is refused.
bash "$layout" profile "$out/tachyx_cpu_armv7_layout2.o" >"$tmp/profile.h"
if bash "$check" --profile "$tmp/profile.h" arm-full "$out/tachyx_cpu_armv7.o" >"$tmp/out" 2>&1 ||
    ! grep -qF 'does not fit: NETDEV_OPS (net_device.netdev_ops): 48 in the object, 52 in this kernel' "$tmp/out"; then
    echo "FAIL: the object check accepted a swapped object"; cat "$tmp/out"; exit 1
fi
bash "$check" --profile "$tmp/profile.h" arm-full "$out/tachyx_cpu_armv7_layout2.o" >/dev/null
# A shipped object is no kernel-profile build, whatever a caller says.
grep -q 'built for device-layout-2, not for a kernel' \
    <(bash "$check" --kernel-profile arm-full "$out/tachyx_cpu_armv7_layout2.o" 2>&1) ||
    { echo "FAIL: a shipped object passed as a kernel-profile build"; exit 1; }
grep -q 'has no layout record' <(bash "$check" arm-full "$tmp/missing.o" 2>&1) ||
    { echo "FAIL: an object without a layout record was not named as such"; exit 1; }
echo "layout check: ${#layout_cases[@]} kernel profiles told apart as they must be; a swapped object refused by the object check"
# The digest covers every field: a copy of each object with one value
# changed (one digit, the record's length kept) is refused as altered, field
# by field; the unaltered copy reads.
fields=0
for o in tachyx_cpu_armv7.o tachyx_cpu_armv7_layout2.o tachyx_cpu_mips32be.o; do
    while read -r name value _; do
        cp "$out/$o" "$tmp/altered.o"
        at=$(grep -obUaF "$name $value " "$out/$o" | head -n 1 | cut -d: -f1)
        [[ -n "$at" ]] || { echo "FAIL: $name not found in $o"; exit 1; }
        pos=$((at + ${#name} + 1))
        [[ "${value:0:1}" == - ]] && pos=$((pos + 1))
        digit=$(dd if="$out/$o" bs=1 skip="$pos" count=1 2>/dev/null)
        new=0
        [[ "$digit" == 0 ]] && new=1
        printf '%s' "$new" | dd of="$tmp/altered.o" bs=1 seek="$pos" conv=notrunc 2>/dev/null
        if bash "$layout" record "$tmp/altered.o" >"$tmp/out" 2>&1 || ! grep -q 'the record was altered' "$tmp/out"; then
            echo "FAIL: $o with $name altered was not refused"; cat "$tmp/out"; exit 1
        fi
        fields=$((fields + 1))
    done < <(bash "$layout" record "$out/$o" | grep '^[A-Z]')
done
echo "layout record: the digest refuses each of $fields altered fields of the three objects"
echo "object checks: 3 objects accepted, 4 bad objects and 2 kinds of bad calls rejected"
tachyx_report_counts 12 0
