#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Tells whether a shipped device object fits a kernel: sets the kernel's
# layout profile against the layouts the shipped objects were built with.
# Runs on the build host; scripts/build_for_kernel.sh calls it (and
# --layout-only stops there).
#
# Usage: scripts/check/layout.sh PROFILE.h ARCH CROSS_COMPILE
#   PROFILE.h      a kernel's tachyx_kernel_profile.h (build_for_kernel.sh
#                  writes it to OUTDIR/include)
#   ARCH           arm | mips | x86_64: the shipped objects of that
#                  architecture are compared (x86_64 has none)
#   CROSS_COMPILE  prefix of the target's C compiler, which compiles
#                  kernel/profile/shipped_layout.c against platform/ for each
#                  shipped object's device layout
# Prints one line per shipped object: "NAME: fits this kernel", or
# "NAME: does not fit: " and every offset, constant and convention that
# differs (byte order; the socket buffer's, device's and wait queue's
# members; GFP_ATOMIC and task states; who sets up a wait entry; per-CPU
# device references; where ARMv7 keeps the per-CPU offset). An object that
# does not fit corrupts memory silently.
# Exit status: 0 one fits; 3 none fits; 1 failure; 2 bad usage.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

usage() { sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
if (($# != 3)); then
    echo "usage: scripts/check/layout.sh PROFILE.h ARCH CROSS_COMPILE (--help)" >&2
    exit 2
fi
profile=$1 arch=$2 cross=$3
[[ -f "$profile" ]] || { echo "check_layout: no profile $profile" >&2; exit 2; }
kp() { sed -n "s/^#define TACHYX_KP_$1 (\(-\{0,1\}[0-9]*\))$/\1/p" "$profile"; }

# Shipped object, configuration, device layout, byte order.
shipped=()
case "$arch" in
arm) shipped=("tachyx_cpu_armv7.o full 1 little" "tachyx_cpu_armv7_layout2.o full 2 little") ;;
mips) shipped=("tachyx_cpu_mips32be.o reduced 1 big") ;;
x86 | x86_64) ;;
*) echo "check_layout: ARCH $arch: arm, mips or x86_64" >&2; exit 2 ;;
esac
if ((${#shipped[@]} == 0)); then
    echo "no shipped object for $arch"
    exit 3
fi
command -v "${cross}gcc" >/dev/null 2>&1 || { echo "check_layout: no C compiler ${cross}gcc" >&2; exit 1; }

# The reduced configuration uses only these of the layouts.
reduced_fields=" POINTER_SIZE SKB_NEXT SKB_DATA SKB_LEN NETDEV_NAME "
kernel_endian=little
[[ "$(kp BIG_ENDIAN)" == 1 ]] && kernel_endian=big
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
any_fits=0
for entry in "${shipped[@]}"; do
    read -r name config layout endian <<<"$entry"
    diffs=()
    [[ "$endian" == "$kernel_endian" ]] || diffs+=("byte order $kernel_endian (the object: $endian)")
    "${cross}gcc" -S -x c -std=gnu11 -nostdinc -ffreestanding -I"$TACHYX_ROOT" -DTACHYX_NETDEV_LAYOUT="$layout" \
        "$TACHYX_ROOT/kernel/profile/shipped_layout.c" -o "$tmp/shipped.s" 2>"$tmp/shipped.log" ||
        { cat "$tmp/shipped.log" >&2; echo "check_layout: shipped_layout.c does not compile" >&2; exit 1; }
    bash "$TACHYX_ROOT/kernel/profile/gen_profile.sh" "$tmp/shipped.s" "$name" "$tmp/shipped.h"
    while read -r _ macro value; do
        field=${macro#TACHYX_KP_}
        value=${value//[()]/}
        [[ "$config" == full || "$reduced_fields" == *" $field "* ]] || continue
        have=$(kp "$field")
        [[ "$have" == "$value" ]] || diffs+=("$field ${have:-absent} (the object: $value)")
    done < <(grep '^#define TACHYX_KP_' "$tmp/shipped.h")
    if [[ "$config" == full ]]; then
        version=$(kp LINUX_VERSION_CODE)
        ((${version:-0} < 0x040d00)) ||
            diffs+=("wait entries are set up by their owner (4.13 on; the object leaves it to prepare_to_wait_event)")
        [[ "$(kp PCPU_DEV_REFCNT)" == 1 && "$(kp DEV_REFCNT_TRACKER)" == 0 ]] ||
            diffs+=("device references are not plain per-CPU counts")
        [[ "$arch" != arm || ("$(kp SMP)" == 1 && "$(kp CPU_V6)" == 0) ]] ||
            diffs+=("the per-CPU offset is not in TPIDRPRW (a uniprocessor or ARMv6 kernel)")
    fi
    if ((${#diffs[@]} == 0)); then
        echo "$name: fits this kernel"
        any_fits=1
    else
        echo "$name: does not fit: $(printf '%s; ' "${diffs[@]}" | sed 's/; $//')"
    fi
done
((any_fits)) || exit 3
