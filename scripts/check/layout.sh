#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Tells whether a layer object fits a kernel: reads the layout record the
# object carries (its .note.tachyx.layout section: every offset, size,
# constant and kernel convention its code depends on, with a digest) and sets
# it against the kernel's layout profile. Runs on the build host;
# scripts/build_for_kernel.sh calls it (and --layout-only stops there).
#
# Usage: scripts/check/layout.sh PROFILE.h ARCH CROSS_COMPILE [OBJECT...]
#   PROFILE.h      a kernel's tachyx_kernel_profile.h (build_for_kernel.sh
#                  writes it to OUTDIR/include), or an object built for that
#                  kernel (its layout record then stands for the kernel)
#   ARCH           arm | mips | x86_64
#   CROSS_COMPILE  the target's tool prefix (kept for the callers; the
#                  records are read with readelf, which reads any ELF)
#   OBJECT         the objects to set against the kernel; without one, the
#                  shipped objects of ARCH (scripts/build_objects.sh; from
#                  $TACHYX_SHIPPED_OBJECTS when set, else built afresh;
#                  x86_64 has none)
# Prints one line per object: "NAME: fits this kernel (layout digest ...)",
# or "NAME: does not fit: " and every field that differs, each with the
# object's value and the kernel's (byte order; the socket buffer's, device's
# and wait queue's members; GFP_ATOMIC and task states; who sets up a wait
# entry; per-CPU device references; SMP; where the current task is kept).
# For a shipped object the next line names the kernels it is built for. An
# object that does not fit corrupts memory silently.
# Exit status: 0 one fits; 3 none fits; 1 failure (an object without a
# readable record); 2 bad usage.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

usage() { sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
if (($# < 3)); then
    echo "usage: scripts/check/layout.sh PROFILE.h ARCH CROSS_COMPILE [OBJECT...] (--help)" >&2
    exit 2
fi
profile=$1 arch=$2
shift 3
[[ -f "$profile" ]] || { echo "check_layout: no profile $profile" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ "$(head -c 4 "$profile" | od -An -c | tr -d ' ')" == '177ELF' ]]; then
    bash "$TACHYX_ROOT/kernel/profile/tachyx_layout.sh" profile "$profile" >"$tmp/kernel.h" ||
        { echo "check_layout: $profile carries no readable layout record" >&2; exit 1; }
    profile=$tmp/kernel.h
fi
case "$arch" in
arm | mips | x86 | x86_64) ;;
*) echo "check_layout: ARCH $arch: arm, mips or x86_64" >&2; exit 2 ;;
esac

# The shipped objects and the kernels each is built for.
declare -A built_for=(
    [tachyx_cpu_armv7.o]="the platform's ARMv7 SMP device kernels of network-device layout 1 (net_device.netdev_ops at 48, pcpu_refcnt at 100; sk_buff.data at 20, len at 24; GFP_ATOMIC 0x20; wait entries filled in by prepare_to_wait_event, as before 4.13); no stock kernel: not Debian's 6.1 armmp"
    [tachyx_cpu_armv7_layout2.o]="the platform's ARMv7 SMP device kernels of network-device layout 2 (net_device.pcpu_refcnt at 16, netdev_ops at 52; otherwise as layout 1); no stock kernel: not Debian's 6.1 armmp"
    [tachyx_cpu_mips32be.o]="the platform's MIPS32 big-endian device kernels (sk_buff.data at 20, len at 24; the reduced configuration reads nothing else); no stock kernel: not a 6.1 Malta kernel"
)
objects=("$@")
shipped=0
((${#objects[@]} > 0)) || shipped=1
if ((${#objects[@]} == 0)); then
    case "$arch" in
    arm) names=(tachyx_cpu_armv7.o tachyx_cpu_armv7_layout2.o) ;;
    mips) names=(tachyx_cpu_mips32be.o) ;;
    *) echo "no shipped object for $arch"; exit 3 ;;
    esac
    dir=${TACHYX_SHIPPED_OBJECTS:-}
    if [[ -z "$dir" ]]; then
        dir=$tmp/shipped
        bash "$TACHYX_ROOT/scripts/build_objects.sh" "$dir" >"$tmp/build.log" 2>&1 ||
            { cat "$tmp/build.log" >&2; echo "check_layout: the shipped objects do not build" >&2; exit 1; }
    fi
    for n in "${names[@]}"; do objects+=("$dir/$n"); done
fi

any_fits=0
for obj in "${objects[@]}"; do
    name=$(basename "$obj")
    rc=0
    bash "$TACHYX_ROOT/kernel/profile/tachyx_layout.sh" compare "$obj" "$profile" "$name" || rc=$?
    case "$rc" in
    0) any_fits=1 ;;
    3) ;;
    *) echo "check_layout: $name: no readable layout record" >&2; exit 1 ;;
    esac
    if ((shipped)) && [[ -n "${built_for[$name]:-}" ]]; then
        echo "  ($name is built for ${built_for[$name]})"
    fi
done
((any_fits)) || exit 3
