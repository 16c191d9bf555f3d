#!/usr/bin/env bash
# Proves that the layer builds as kernel code: compiles cpu/tachyx_cpu.cpp with
# the host compiler freestanding, against the repository's own declarations
# only (no system header can be found), with no exceptions, RTTI, unwind
# tables, stack protector or static initialisation; then checks what the
# object references and which sections it has.
#
# Fails when the compile fails, when an undefined symbol lies outside the
# platform interfaces the layer may use, or when the object has a section
# that kernel code must not have. Done for both network-device layouts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${CXX:-g++}

# The interfaces of the kernel, the platform and the service core that the
# layer may reference.
allowed=(
    printk kthread_create_on_node wake_up_process kthread_should_stop kthread_stop
    __init_waitqueue_head prepare_to_wait_event schedule finish_wait __wake_up
    do_gettimeofday skb_clone skb_pull memmove memset
    fkb_alloc fkb_free dev_kfree_skb_thread skb_bypass_hw_features
    ext_timer_alloc_only ext_timer_set_period ext_timer_set_mode ext_timer_start
    ext_timer_stop ext_timer_free
    zelLog_logIsEnabled tachyx_g tachyx_hw_generator_enable
)
# Sections that would need a C++ runtime or unwinder the kernel does not have.
forbidden_sections='^\.(init_array|ctors|eh_frame|gcc_except_table)'

flags=(
    -std=c++20 -O2 -nostdinc -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-common -fno-threadsafe-statics -fno-pic -fno-pie
    -Wall -Wextra -Wconversion -Werror
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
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
