#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The layer inside Debian's amd64 kernels, one generation after the other:
# 6.1, 6.12 and 6.12's PREEMPT_RT build (in which interrupts are threaded and
# spinlocks sleep: the receive hook, the timer and the transmit path run as
# docs/integration.md says under "Real-time kernels"). For each it fetches
# (or finds cached) the kernel image, its headers and busybox-static as
# Debian packages
# (scripts/stages/kernel_build.sh), builds the full object for those headers with
# scripts/build_for_kernel.sh (ABI check included), links it into the service
# module next to the platform module (and proves the module build's layout
# guard on the shipped ARMv7 object, on one built with lock debugging on and
# on the object built for the other generation, 6.1 against 6.12 and the
# other way round), boots the kernel under
# qemu-system-x86_64 with an initramfs of busybox, the modules, the guest
# program and its shell init (kernel/guest/), runs the full scenario, as the
# ARMv7 stage does, and checks the guest's verdict. Runs on the host.
#
# The emulator uses hardware KVM only when the kvm_intel or kvm_amd module is
# loaded and /dev/kvm can be opened; otherwise TCG on two threads. Under KVM
# the guest also measures the CPU generator inside the kernel (packets per
# second of the tick's work on the counting device; the pacing at 100 Mbit/s
# and 1 Gbit/s: per-tick counts, the largest 400 us window, ticks processed
# per second) and pktgen on the same device, and the stage prints the
# figures; without KVM it says so and measures nothing.
#
# Skips (exit 0, no counts) when the tools or the packages cannot be had;
# fails (non-zero) on any failed check or build. Appends "PASSED FAILED" to
# $TACHYX_TEST_COUNTS when that is set.
#
# Environment: TACHYX_X86_KERNELS     the generations to run (default
#                                     "6.1 6.12 6.12-rt 6.12-rt-debug")
#              TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
#              TACHYX_KERNEL_REFRESH  1: resolve and fetch the packages anew
#              TACHYX_CACHE           where packages are cached (~/.cache/tachyx)
#              TACHYX_KERNEL_MEASURE  1: the measurement under TCG too (a trial
#                                     of its path; figures meaningless)
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
# shellcheck source=guard_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guard_lib.sh"
root=$TACHYX_ROOT
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
GL_PREFIX=kernel-x86

# ---------------------------------------------------------------- host tools
need=(qemu-system-x86_64 gcc g++ objcopy make cpio gzip xz apt-get dpkg-deb timeout flock)
gl_need_tools
[[ "$(dpkg --print-architecture)" == amd64 ]] || skip "the host is not amd64 (the modules are built with its compiler)"

# Hardware KVM, not a software hypervisor behind /dev/kvm.
accel=(-accel tcg,thread=multi -cpu max)
kvm=0
if [[ -d /sys/module/kvm_intel || -d /sys/module/kvm_amd ]] && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    accel=(-accel kvm -cpu host)
    kvm=1
fi
# The in-kernel measurement runs at native speed only, under KVM;
# TACHYX_KERNEL_MEASURE=1 runs it under TCG too, to try its path (its
# figures then say nothing about the layer's speed).
measure=$kvm
measure_seconds=2
if [[ "${TACHYX_KERNEL_MEASURE:-0}" == 1 && $kvm == 0 ]]; then
    measure=1
    measure_seconds=0.05
fi
if ((kvm == 0)) && ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx 'tcg'; then
    skip "qemu-system-x86_64 offers no TCG accelerator"
fi

# One generation: GEN is 6.1, 6.12, 6.12-rt or 6.12-rt-debug (a small RT
# kernel built from linux-source-6.12 with lockdep and the might-sleep checks,
# kernel/config/x86_64-rt-debug.config: Debian's RT kernel has neither, so only
# this one reports a sleeping lock taken where the kernel may not sleep).
run_generation() {
    local gen=$1 flavour
    case "$gen" in
    6.1) flavour=amd64 ;;
    6.12) flavour=6.12-amd64 ;;
    6.12-rt | 6.12-rt-debug) flavour=6.12-rt-amd64 ;;
    *) fail "no amd64 kernel generation $gen (6.1, 6.12, 6.12-rt, 6.12-rt-debug)" ;;
    esac
    local out=$root/build/kernel-x86/$gen t_start
    t_start=$(date +%s)
    work=$out/work
    mkdir -p "$work"

    # ------------------------------------------------------------------ packages
    # The debug kernel takes busybox (and nothing else) from Debian's RT set.
    export KB_LOG_PREFIX="kernel-x86[$gen]"
    kb_fetch_debian_kernel amd64 "$flavour" objcopy veth pktgen ||
        skip "Debian's $flavour kernel packages cannot be fetched"
    sysroot=$KB_DEB_ROOT
    [[ -x "$sysroot/bin/busybox" ]] || fail "no busybox in $sysroot"
    modules=$sysroot/modules
    if [[ "$gen" == 6.12-rt-debug ]]; then
        kb_fetch_source 6.12 || skip "Debian's linux-source-6.12 cannot be fetched"
        local t_kernel
        t_kernel=$(date +%s)
        kb_build x86_64-rt-debug-6.12 x86_64 "" "$root/kernel/config/x86_64-rt-debug.config" bzImage modules ||
            fail "the PREEMPT_RT debug kernel did not build"
        kdir=$KB_TREE
        release=$(cat "$kdir/include/config/kernel.release")
        image=$kdir/arch/x86/boot/bzImage
        # veth is built in, pktgen not built: nothing to load, nothing to measure.
        modules=$work/no-modules
        rm -rf "$modules"
        mkdir -p "$modules"
        : >"$modules/kernel-modules"
        if ((KB_BUILT)); then
            log "kernel $release (source $KB_SRC_VERSION) built in $(($(date +%s) - t_kernel))s"
        else
            log "kernel $release (source $KB_SRC_VERSION) from the cache ($kdir)"
        fi
    else
        release=$KB_DEB_RELEASE
        kdir=$KB_DEB_KDIR
        image=$sysroot/boot/vmlinuz-$release
        log "kernel $release ($KB_DEB_VERSION), headers $kdir"
    fi

    kmake() {
        make -s -C "$kdir" "$@"
    }

    # ------------------------------------------------------------------ objects
    log "building the full object for $release (scripts/build_for_kernel.sh, ABI check included)"
    layer=$work/layer
    rm -rf "$layer" "$work/platform" "$work/service" "$work/guest"
    gl_build_layer "$kdir" x86_64 "" full "$layer" "$out/build_for_kernel.log"

    log "building the platform and service modules"
    cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
    gl_build_modules "$work" "$layer" objcopy

    # The layout guard in this kbuild: the shipped ARMv7 object, and an
    # object built for this kernel with lock debugging on (a larger
    # wait-queue head), in place of the layer's object fail the module
    # build, each field named with both values; the right object built above.
    local profile=$layer/include/tachyx_kernel_profile.h
    if command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1; then
        bash "$root/scripts/build_objects.sh" "$work/shipped" >"$work/shipped.log" 2>&1 ||
            { cat "$work/shipped.log"; fail "the shipped objects do not build"; }
        gd_refused "$work" "the shipped ARMv7 object" "$layer" "$work/shipped/tachyx_cpu_armv7.o" \
            "tachyx layout: POINTER_SIZE (sizeof(void *)) is 4 in the object, 8 in this kernel"
    else
        log "no arm-linux-gnueabihf-g++: the shipped ARMv7 object is not tried in this kbuild"
    fi
    local wqh_head wqh_size
    wqh_head=$(gl_kp "$profile" WQH_HEAD)
    wqh_size=$(gl_kp "$profile" WQH_SIZE)
    gd_tweaked_object "$layer" "$work/lockdep.o" WQH_HEAD=$((wqh_head + 32)) WQH_SIZE=$((wqh_size + 32))
    gd_refused "$work" "an object built with lock debugging on" "$layer" "$work/lockdep.o" \
        "tachyx layout: WQH_HEAD (wait_queue_head.head) is $((wqh_head + 32)) in the object, $wqh_head in this kernel" \
        "tachyx layout: WQH_SIZE (sizeof(struct wait_queue_head)) is $((wqh_size + 32)) in the object, $wqh_size in this kernel"
    # The object built for the other generation's amd64 kernel is refused
    # here, by the field that moved between them.
    if [[ "$gen" == 6.1 || "$gen" == 6.12 ]]; then
        local other=6.12 other_flavour=6.12-amd64
        [[ "$gen" == 6.12 ]] && { other=6.1; other_flavour=amd64; }
        (
            kb_fetch_debian_kernel amd64 "$other_flavour" objcopy veth pktgen ||
                skip "Debian's $other_flavour kernel packages cannot be fetched: no object for $other tried here"
            log "building the full object for $KB_DEB_RELEASE, to try it in this kernel's module build"
            bash "$root/scripts/build_for_kernel.sh" "$KB_DEB_KDIR" x86_64 "" full "$work/layer-$other" \
                >"$work/build-$other.log" 2>&1 || { sed 's/^/  /' "$work/build-$other.log"; fail "no object for $other"; }
            local oprofile=$work/layer-$other/include/tachyx_kernel_profile.h
            gd_refused "$work" "the object built for $other" "$layer" "$work/layer-$other/tachyx_cpu_layer.o" \
                "tachyx layout: NETDEV_NAME (net_device.name) is $(gl_kp "$oprofile" NETDEV_NAME) in the object, $(gl_kp "$profile" NETDEV_NAME) in this kernel" \
                "tachyx layout: NETDEV_OPS (net_device.netdev_ops) is $(gl_kp "$oprofile" NETDEV_OPS) in the object, $(gl_kp "$profile" NETDEV_OPS) in this kernel"
        )
    fi

    log "building the guest's test program"
    gl_guest_program gcc "$work/guest/tachyx_guest_test"

    # ---------------------------------------------------------------- initramfs
    ird=$work/initramfs
    gl_initramfs_dir "$ird" "$sysroot/bin/busybox" "$root/kernel/guest/init"
    cp "$work/guest/tachyx_guest_test" "$ird/bin/"
    cp "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" "$ird/lib/tachyx/"
    local m
    while read -r m; do cp "$modules/$m" "$ird/lib/tachyx/"; done <"$modules/kernel-modules"
    # pktgen is loaded only for the measurement.
    grep -vx 'pktgen.ko' "$modules/kernel-modules" >"$ird/lib/tachyx/kernel-modules" || true
    if grep -qx 'pktgen.ko' "$modules/kernel-modules" && ((measure)); then
        echo pktgen.ko >"$ird/lib/tachyx/measure-modules"
        echo "$measure_seconds" >"$ird/lib/tachyx/measure"
    fi
    gl_build_initramfs "$ird" "$work/initramfs.gz" -R 0:0

    # -------------------------------------------------------------------- guest
    how="TCG, 2 threads"
    ((kvm)) && how="KVM"
    log "booting $release under qemu-system-x86_64 (2 processors, $how), at most ${guest_timeout}s"
    guest_log=$out/guest.log
    gl_boot "$guest_log" "$guest_timeout" qemu-system-x86_64 -M q35 "${accel[@]}" -smp 2 -m 512 \
        -nic none -nographic -no-reboot \
        -kernel "$image" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 loglevel=1 log_buf_len=1M ipv6.disable=1 panic=-1"
    gl_show "$guest_log" '^(ok |FAIL |  forbidden|TACHYX-GUEST:|---- |\[)'
    log "guest ran ${gl_boot_s}s, stage $(($(date +%s) - t_start))s"
    if ((kvm == 0 && measure == 0)); then
        log "ran without hardware KVM (no kvm_intel or kvm_amd module): measured nothing of the generator's speed"
    elif ((kvm == 0)); then
        log "measurement under TCG (TACHYX_KERNEL_MEASURE=1), not at native speed: the figures below say nothing" \
            "about the layer's speed"
    fi
    if ((measure)); then
        tr -d '\r' <"$guest_log" | grep -E '^MEASURE ' | sed 's/^MEASURE /  /' || true
    fi

    gl_verdict "$(tr -d '\r' <"$guest_log")" "$guest_log" "$guest_timeout"
    gl_finish "$passed" "$guest_log" "in kernel $release"
}

# shellcheck disable=SC2046
gl_run_generations run_generation $(gl_generations TACHYX_X86_KERNELS 6.1 6.12 6.12-rt 6.12-rt-debug)
