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
# Usage: scripts/build_objects.sh [OUTDIR]
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$TACHYX_ROOT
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
