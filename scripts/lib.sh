# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Build facts shared by the scripts, said once: the repository root, the test
# command's stages, the freestanding compiler flags of the layer's kernel
# objects, the symbols an object exports and may reference, the parsing of
# ctest's closing line and the reporting of test counts. Sourced by bash scripts (never run); it defines
# variables and functions only and changes no shell option.

# The repository root, from where this file lies.
TACHYX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The test command's stages after the three host builds, in the order they
# run: each NAME is scripts/stages/NAME.sh. This list is the only place a
# stage is named; docs/testing.md describes each.
TACHYX_STAGES=(objects cross sim fuzz bench kernel kernel_mips kernel_x86 kernel_net kernel_debug)

# ------------------------------------------------------------ compiler flags
# The layer as kernel code: C++20 without the C++ runtime (no exceptions, RTTI,
# unwind tables, thread-safe statics or stack protector), no system header.
TACHYX_FREESTANDING_FLAGS=(
    -std=c++20 -O2 -nostdinc -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-common -fno-threadsafe-statics -fno-pic -fno-pie
    -Wall -Wextra -Wconversion -Werror
)
# The device objects' targets. -fshort-wchar is the kernel's wchar_t: an
# object that carries it links into a module without a wchar_t warning.
TACHYX_ARMV7_FLAGS=(-march=armv7-a -marm -mfloat-abi=soft -fshort-wchar)
TACHYX_MIPS32BE_FLAGS=(-EB -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G 0 -mlong-calls -msoft-float
                       -fshort-wchar)

# ------------------------------------------------------------------- symbols
# The eight functions every object defines, and nothing else global.
TACHYX_EXPORTED_FUNCTIONS=(
    tachyx_cpu_construct tachyx_cpu_destruct tachyx_parser
    tachyx_cpu_generator_enable tachyx_cpu_generator_disable
    tachyx_cpu_analyzer_enable tachyx_cpu_analyzer_disable tachyx_cpu_get_result
)
# What the full configuration may reference: the kernel, the platform's
# buffer, timer and log services, and the service core.
TACHYX_FULL_REFERENCES=(
    printk kthread_create_on_node wake_up_process kthread_should_stop kthread_stop
    __init_waitqueue_head prepare_to_wait_event schedule finish_wait __wake_up
    do_gettimeofday skb_clone skb_pull memmove memset
    fkb_alloc fkb_free dev_kfree_skb_thread skb_bypass_hw_features
    ext_timer_alloc_only ext_timer_set_period ext_timer_set_mode ext_timer_start
    ext_timer_stop ext_timer_free
    zelLog_logIsEnabled tachyx_g tachyx_hw_generator_enable
)
# What the reduced configuration may reference.
TACHYX_REDUCED_REFERENCES=(
    printk zelLog_logIsEnabled do_gettimeofday memmove memset skb_pull
    dev_kfree_skb_thread fkb_free skb_bypass_hw_features
    tachyx_g tachyx_hw_generator_enable
)
# Provided by the service module itself or by the platform's services, never
# by a stock kernel's exports (printk and do_gettimeofday: a platform module
# gives them where the kernel has none, as kernel/platform does for 6.1).
TACHYX_PLATFORM_SERVICES=(
    fkb_alloc fkb_free dev_kfree_skb_thread skb_bypass_hw_features
    ext_timer_alloc_only ext_timer_set_period ext_timer_set_mode ext_timer_start
    ext_timer_stop ext_timer_free zelLog_logIsEnabled tachyx_g tachyx_hw_generator_enable
    printk do_gettimeofday
)
# What an object built with a kernel's layout profile may reference beyond
# its configuration's set, per architecture (the full configuration only:
# the reduced one takes no wait entry and no device reference):
#  - autoremove_wake_function: the owner of a wait entry sets it up (5.x on);
#  - the current task where the architecture keeps it in per-CPU data
#    (x86-64: current_task up to 6.1, pcpu_hot from 6.2), the per-CPU offsets
#    of a MIPS SMP kernel;
#  - x86-64: the kernel's retpoline and return thunks, which its mitigation
#    flags make the compiler call (matched as patterns).
TACHYX_PROFILE_REFERENCES_arm=(autoremove_wake_function)
TACHYX_PROFILE_REFERENCES_mips=(autoremove_wake_function __per_cpu_offset)
TACHYX_PROFILE_REFERENCES_x86_64=(autoremove_wake_function current_task pcpu_hot
                                  '__x86_indirect_thunk_*' __x86_return_thunk)

# -------------------------------------------------------------- test counts
# ctest's closing line "N% tests passed, F tests failed out of T" in LOG:
# prints "T F", or fails when the log has no such line.
tachyx_ctest_totals() {
    local line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
    [[ -n "$line" ]] || return 1
    sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' <<<"$line"
}

# Appends "PASSED FAILED" to the file named by $TACHYX_TEST_COUNTS, when set:
# how a stage script hands its counts to the test command.
tachyx_report_counts() {
    if [[ -n "${TACHYX_TEST_COUNTS:-}" ]]; then
        echo "$1 $2" >>"$TACHYX_TEST_COUNTS"
    fi
}
