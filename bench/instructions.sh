#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Instructions per frame (parser, libpcap filter) and per packet (generator
# tick), on x86-64 and on ARMv7, each parser path beside its goal.
#
# x86-64: tachyx-bench-callgrind runs each piece of work with two counts
# under callgrind and dumps each run on its own; bench/callgrind_costs.py
# takes the difference and divides by the difference of the counts.
# ARMv7: the layer's ARMv7 kernel object, built by scripts/build_objects.sh as
# the deliverable is, is linked with the host platform built for ARMv7 (the
# arm preset's tachyx_host) into tachyx-count-armv7 (bench/count_driver.cpp),
# which runs the same frames under qemu-arm, one instruction per block, with
# the log of executed instructions; bench/qemu_costs.py counts them.
#
#   bench/instructions.sh [BUILD_DIR] [--json OUT] [--quick] [--no-armv7]
#
# BUILD_DIR defaults to build/default (configured and built when missing).
# --quick uses small counts (the smoke of the test command). Without the
# cross compiler or qemu-arm (scripts/packages/cross.txt) the ARMv7 counts
# are reported as not measured.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/default
json=()
counts=(2000 12000 20)
armv7=1
while (($#)); do
    case $1 in
    --json) json=(--json "$2"); shift ;;
    --quick) counts=(200 1200 4) ;;
    --no-armv7) armv7=0 ;;
    *) build=$1 ;;
    esac
    shift
done
driver=$build/bench/tachyx-bench-callgrind
if [[ ! -x "$driver" ]]; then
    [[ -f "$build/CMakeCache.txt" ]] || cmake --preset default >/dev/null
    cmake --build "$build" --target tachyx-bench-callgrind >/dev/null
fi
command -v valgrind >/dev/null || { echo "bench_instructions: valgrind is not installed" >&2; exit 1; }
dumps=$(mktemp -d)
trap 'rm -rf "$dumps"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$dumps/cg.out" "$driver" "${counts[@]}" \
    >"$dumps/log" 2>&1 || { cat "$dumps/log" >&2; exit 1; }

arm_args=()
if ((armv7)); then
    missing=()
    for tool in arm-linux-gnueabihf-g++ arm-linux-gnueabihf-nm qemu-arm-static; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        echo "bench_instructions: ARMv7 not counted: ${missing[*]} missing (scripts/packages/cross.txt)" >&2
        arm_args=(--armv7-missing "${missing[*]}")
    else
        arm=$root/build/arm
        [[ -f "$arm/CMakeCache.txt" ]] || (cd "$root" && cmake --preset arm >"$dumps/arm-configure.log" 2>&1) ||
            { cat "$dumps/arm-configure.log" >&2; exit 1; }
        cmake --build "$arm" --target tachyx_host tachyx_kit >"$dumps/arm-build.log" 2>&1 ||
            { cat "$dumps/arm-build.log" >&2; exit 1; }
        a=$dumps/armv7
        mkdir "$a"
        bash "$root/scripts/build_objects.sh" "$a" >/dev/null
        obj=$a/tachyx_cpu_armv7.o
        flags=(-std=c++20 -O2 -march=armv7-a+fp -marm -Wno-psabi -DTACHYX_HOST=1 -DTACHYX_NETDEV_LAYOUT=1
               -DTACHYX_BENCH_NO_PCAP -I"$root")
        arm-linux-gnueabihf-g++ "${flags[@]}" -c "$root/bench/count_driver.cpp" -o "$a/driver.o"
        arm-linux-gnueabihf-g++ "${flags[@]}" -c "$root/bench/hooks.cpp" -o "$a/hooks.o"
        # The object is soft-float as the kernel's; the host platform follows
        # the hard-float C library. The layer passes no floating point, so
        # the mismatch of the two attributes is let through.
        arm-linux-gnueabihf-g++ -static -o "$a/tachyx-count-armv7" "$a/driver.o" "$a/hooks.o" "$obj" \
            "$arm/kit/libtachyx_kit.a" "$arm/libtachyx_host.a" -lpthread -Wl,--no-warn-mismatch -Wl,-Map="$a/map" \
            -Wl,--wrap=fkb_alloc -Wl,--wrap=fkb_free -Wl,--wrap=do_gettimeofday
        filter=$(python3 "$root/bench/qemu_costs.py" dfilter "$a/tachyx-count-armv7" "$a/map" "$obj")
        # Exact counts: small runs suffice (the log holds one line per instruction).
        qemu-arm-static -singlestep -d exec,nochain -dfilter "$filter" -D "$a/exec.log" \
            "$a/tachyx-count-armv7" 20 120 >"$a/runs"
        python3 "$root/bench/qemu_costs.py" count "$a/tachyx-count-armv7" "$a/map" "$obj" "$a/runs" \
            "$a/exec.log" --json "$a/armv7.json" >/dev/null
        arm_args=(--armv7 "$a/armv7.json")
    fi
fi
# TACHYX_KEEP_ARMV7=DIR keeps the ARMv7 program, its map and the log of
# executed instructions in DIR (a new directory), for a look at the code.
if [[ -n "${TACHYX_KEEP_ARMV7:-}" && -d "$dumps/armv7" ]]; then
    cp -r "$dumps/armv7" "$TACHYX_KEEP_ARMV7"
fi
python3 "$root/bench/callgrind_costs.py" "$dumps"/cg.out.* "${arm_args[@]}" "${json[@]}"
