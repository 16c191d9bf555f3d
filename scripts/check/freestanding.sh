#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Proves that the public header cpu/tachyx_cpu.h compiles alone as C (gnu11,
# gnu17) and C++20, and that platform/'s declarations read as C; then that the
# layer builds as kernel code: compiles cpu/tachyx_cpu.cpp with
# the host compiler freestanding, against the repository's own declarations
# only (no system header can be found), with no exceptions, RTTI, unwind
# tables, stack protector or static initialisation; then checks what the
# object references and which sections it has.
#
# Fails when the compile fails, when an undefined symbol lies outside the
# platform interfaces the layer may use, or when the object has a section
# that kernel code must not have. Done for both network-device layouts.
set -euo pipefail

# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root=$TACHYX_ROOT
cxx=${CXX:-g++}
cc=${CC:-gcc}

# The interfaces of the kernel, the platform and the service core that the
# layer may reference.
allowed=("${TACHYX_FULL_REFERENCES[@]}")
# Sections that would need a C++ runtime or unwinder the kernel does not have.
forbidden_sections='^\.(init_array|ctors|eh_frame|gcc_except_table)'
flags=("${TACHYX_FREESTANDING_FLAGS[@]}")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
# The public header alone, with nothing before it and no system header to
# find: as C (the service core's kernel C is gnu11) and as C++.
echo "== cpu/tachyx_cpu.h alone: C (gnu11, gnu17), C++20"
hdr_warn=(-Wall -Wextra -Werror -Wstrict-prototypes -Wmissing-prototypes)
for std in gnu11 gnu17; do
    "$cc" -x c -std="$std" -nostdinc -ffreestanding "${hdr_warn[@]}" -fsyntax-only "$root/cpu/tachyx_cpu.h"
done
"$cxx" -x c++ -std=c++20 -nostdinc -ffreestanding -Wall -Wextra -Werror -fsyntax-only "$root/cpu/tachyx_cpu.h"
# The layer's declarations of the kernel functions it calls read as C too:
# scripts/check/abi.sh takes their prototypes from them.
printf '#include "platform/%s"\n' kernel.h sched.h wait.h nbuff.h netdevice.h ext_timer.h zellog.h >"$tmp/decls.c"
echo '#include "cpu/tachyx_cpu_record.h"' >>"$tmp/decls.c"
"$cc" -x c -std=gnu11 -nostdinc -ffreestanding -Wall -Wextra -Werror -fsyntax-only -I"$root" "$tmp/decls.c"

for layout in 1 2; do
    obj="$tmp/tachyx_cpu_layout$layout.o"
    echo "== freestanding compile, network-device layout $layout"
    "$cxx" "${flags[@]}" -DTACHYX_NETDEV_LAYOUT="$layout" -I"$root" \
        -c "$root/cpu/tachyx_cpu.cpp" -o "$obj"

    mapfile -t undefined < <(nm -u -P "$obj" | awk '{print $1}' | sort -u)
    echo "-- undefined symbols (${#undefined[@]}):"
    printf '%s\n' "${undefined[@]}" | fmt -w 96 | sed 's/^/   /'
    bad=()
    for sym in "${undefined[@]}"; do
        if [[ " ${allowed[*]} " != *" $sym "* ]]; then
            bad+=("$sym")
        fi
    done

    echo "-- sections (size in bytes):"
    size -A "$obj" | awk 'NR > 2 && $1 != "" && $1 != "Total" {printf "   %-28s %8s\n", $1, $2}'
    mapfile -t sections < <(readelf -S -W "$obj" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
    badsec=()
    for sec in "${sections[@]}"; do
        if [[ "$sec" =~ $forbidden_sections ]]; then
            badsec+=("$sec")
        fi
    done

    if ((${#bad[@]})); then
        echo "FAIL: layout $layout references symbols outside the platform interfaces: ${bad[*]}" >&2
        status=1
    fi
    if ((${#badsec[@]})); then
        echo "FAIL: layout $layout has forbidden sections: ${badsec[*]}" >&2
        status=1
    fi
done

if ((status == 0)); then
    echo "freestanding check passed"
fi
exit $status
