#!/usr/bin/env bash
# Builds the layer's three relocatable kernel objects from cpu/tachyx_cpu.cpp:
#   build/objects/tachyx_cpu_armv7.o          ARMv7 LE, full configuration, device layout 1
#   build/objects/tachyx_cpu_armv7_layout2.o  ARMv7 LE, full configuration, device layout 2
#   build/objects/tachyx_cpu_mips32be.o       MIPS32 BE, reduced configuration
# -fshort-wchar as the kernel builds: the objects carry the kernel's wchar_t
# attribute, so linking them into a module gives no wchar_t warning.
# Usage: scripts/build_objects.sh [OUTDIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/objects}
mkdir -p "$out"

common=(-std=c++20 -O2 -nostdinc -ffreestanding -fno-exceptions -fno-rtti
        -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-common
        -fno-threadsafe-statics -fno-pic -fno-pie -fshort-wchar -Wall -Wextra -Wconversion -Werror
        -I"$root")
arm=(-march=armv7-a -marm -mfloat-abi=soft)
mips=(-EB -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G 0 -mlong-calls -msoft-float)

src=$root/cpu/tachyx_cpu.cpp
arm-linux-gnueabihf-g++ "${common[@]}" "${arm[@]}" -DTACHYX_NETDEV_LAYOUT=1 -c "$src" -o "$out/tachyx_cpu_armv7.o"
arm-linux-gnueabihf-g++ "${common[@]}" "${arm[@]}" -DTACHYX_NETDEV_LAYOUT=2 -c "$src" -o "$out/tachyx_cpu_armv7_layout2.o"
mips-linux-gnu-g++ "${common[@]}" "${mips[@]}" -DTACHYX_CPU_REDUCED -c "$src" -o "$out/tachyx_cpu_mips32be.o"
echo "objects in $out:"
ls -l "$out"/*.o
