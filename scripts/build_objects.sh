#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Builds the layer's three relocatable kernel objects from cpu/tachyx_cpu.cpp:
#   build/objects/tachyx_cpu_armv7.o          ARMv7 LE, full configuration, device layout 1
#   build/objects/tachyx_cpu_armv7_layout2.o  ARMv7 LE, full configuration, device layout 2
#   build/objects/tachyx_cpu_mips32be.o       MIPS32 BE, reduced configuration
# The flags are scripts/lib.sh's: freestanding, and each target's (with
# -fshort-wchar as the kernel builds: the objects carry the kernel's wchar_t
# attribute, so linking them into a module gives no wchar_t warning). For a
# kernel other than the two device kernels: scripts/build_for_kernel.sh.
#
# Each object carries its layout record (.note.tachyx.layout: every offset,
# size and constant its code depends on, with a digest); the module build's
# guard and scripts/check/{layout,objects,abi}.sh read it. The kernels each
# object is built for:
#   tachyx_cpu_armv7.o          the platform's ARMv7 SMP device kernels of
#                               network-device layout 1 (net_device.netdev_ops
#                               at 48, pcpu_refcnt at 100; sk_buff.data at 20,
#                               len at 24; GFP_ATOMIC 0x20; wait entries
#                               filled in by prepare_to_wait_event, as before
#                               4.13)
#   tachyx_cpu_armv7_layout2.o  the same kernels of layout 2 (pcpu_refcnt at
#                               16, netdev_ops at 52)
#   tachyx_cpu_mips32be.o       the platform's MIPS32 big-endian device kernels
#                               (sk_buff.data at 20, len at 24)
# No stock kernel: not Debian's 6.1 armmp (scripts/build_for_kernel.sh
# --layout-only KDIR ... tells for any kernel).
# Usage: scripts/build_objects.sh [OUTDIR]   (default build/objects)
#        scripts/build_objects.sh -h|--help
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$TACHYX_ROOT
case "${1:-}" in
-h | --help) sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
-*) echo "build_objects: unknown option $1 (--help)" >&2; exit 2 ;;
esac
out=${1:-$root/build/objects}
mkdir -p "$out"

common=("${TACHYX_FREESTANDING_FLAGS[@]}" -I"$root")
src=$root/cpu/tachyx_cpu.cpp
arm-linux-gnueabihf-g++ "${common[@]}" "${TACHYX_ARMV7_FLAGS[@]}" -DTACHYX_NETDEV_LAYOUT=1 -c "$src" \
    -o "$out/tachyx_cpu_armv7.o"
arm-linux-gnueabihf-g++ "${common[@]}" "${TACHYX_ARMV7_FLAGS[@]}" -DTACHYX_NETDEV_LAYOUT=2 -c "$src" \
    -o "$out/tachyx_cpu_armv7_layout2.o"
mips-linux-gnu-g++ "${common[@]}" "${TACHYX_MIPS32BE_FLAGS[@]}" -DTACHYX_CPU_REDUCED -c "$src" \
    -o "$out/tachyx_cpu_mips32be.o"
echo "objects in $out:"
ls -l "$out"/*.o
