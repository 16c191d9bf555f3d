#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The ARMv7 object inside real kernels, Debian's armmp builds of 6.1 and of
# 6.12 one after the other: for each, builds the layer for that kernel
# through scripts/build_for_kernel.sh (full and reduced configuration, each
# checked, the ABI check included), links the full one into a service module
# next to a platform module through the Kbuild fragment that script writes,
# boots the kernel under qemu-system-arm (-M virt) with an initramfs of
# busybox, the modules and a test program, runs the guest scenario and checks
# the guest's verdict. It also proves scripts/check/abi.sh and
# scripts/check/platform.sh on planted mismatches, and the module build's
# layout guard on objects that do not fit (the shipped ones, one built with
# lock debugging on).
#
# Fetches, through apt, Debian's linux-image-armmp and linux-headers-armmp
# (6.12: linux-image-6.12-armmp and linux-headers-6.12-armmp, from
# bookworm-security), resolved to the current version now, the kbuild package
# the headers name (host architecture) and busybox-static (armhf), with the
# kernel build cache's private apt state (scripts/stages/kernel_build.sh): the
# host's package configuration is read, never changed, and a re-run needs no
# network.
#
# Skips (exit 0, no counts) when the packages cannot be had or the emulator
# cannot run; fails (non-zero) on any failed check. Appends "PASSED FAILED"
# to $TACHYX_TEST_COUNTS when that is set: the guest's checks and the host's
# (each object built and checked, the planted mismatch caught).
#
# Environment: TACHYX_ARM_KERNELS     the generations to run (default "6.1 6.12")
#              TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
#              TACHYX_KERNEL_REFRESH  1: resolve and fetch the packages anew
#              TACHYX_CACHE           where packages are cached (~/.cache/tachyx)
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
# shellcheck source=guard_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guard_lib.sh"
root=$TACHYX_ROOT
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
GL_PREFIX=kernel
# Before the guest has run, a failure counts the host's checks passed so far.
fail() {
    log "FAILED: $*" >&2
    tachyx_report_counts "${host_passed:-0}" 1
    exit 1
}
cross=arm-linux-gnueabihf-

# ---------------------------------------------------------------- host tools
need=(qemu-system-arm "${cross}gcc" "${cross}g++" "${cross}gcc-12" "${cross}objcopy" "${cross}nm" cpio gzip xz
      make apt-get dpkg-deb timeout flock)
gl_need_tools
if ! qemu-system-arm -accel help 2>/dev/null | grep -qx 'tcg'; then
    skip "qemu-system-arm offers no TCG accelerator"
fi

# One generation: GEN is 6.1 or 6.12.
run_generation() {
    local gen=$1 flavour
    case "$gen" in
    6.1) flavour=armmp ;;
    6.12) flavour=6.12-armmp ;;
    *) fail "no armmp kernel generation $gen (6.1, 6.12)" ;;
    esac
    local out=$root/build/kernel/$gen t_start
    t_start=$(date +%s)
    work=$out/work
    mkdir -p "$work"

    # -------------------------------------------------------------- packages
    export KB_LOG_PREFIX="kernel[$gen]"
    kb_fetch_debian_kernel armhf "$flavour" "${cross}objcopy" veth ||
        skip "Debian's $flavour kernel packages cannot be fetched (no network or no armhf packages)"
    release=$KB_DEB_RELEASE
    sysroot=$KB_DEB_ROOT
    kdir=$KB_DEB_KDIR
    [[ -x "$sysroot/bin/busybox" ]] || fail "no busybox in $sysroot"
    log "kernel $release ($KB_DEB_VERSION), headers $kdir"

    kmake() {
        make -s -C "$kdir" ARCH=arm CROSS_COMPILE="$cross" "$@"
    }

    # -------------------------------------------------- profile and objects
    # The layer's object as an integrator builds it for this kernel: its
    # layout profile, its flags, the object and the checks, by
    # scripts/build_for_kernel.sh; the full configuration goes into the
    # guest, the reduced one is built and checked.
    rm -rf "$work/platform" "$work/service" "$work/guest" "$work/layer-full" "$work/layer-reduced"
    cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
    host_passed=0
    local config
    for config in full reduced; do
        log "building the layer for $release ($config configuration)"
        gl_build_layer "$kdir" arm "$cross" "$config" "$work/layer-$config" "$work/build-$config.log"
        host_passed=$((host_passed + 1))
    done
    # The ABI check must catch a declaration that differs from the kernel's.
    log "the ABI check on a planted mismatch"
    bash "$root/scripts/check/abi.sh" --plant --profile-dir "$work/layer-full/include" "$kdir" arm \
        "$cross" "$work/layer-full/tachyx_cpu_layer.o" 2>&1 | sed 's/^/  /'
    ((PIPESTATUS[0] == 0)) || fail "the ABI check did not catch the planted mismatch"
    host_passed=$((host_passed + 1))
    # The platform check must catch a constant, a callback type and a record
    # layout of kernel/platform that differ from the declarations.
    log "the platform check on planted mismatches"
    bash "$root/scripts/check/platform.sh" --plant "$kdir" arm "$cross" "$work/layer-full/include" \
        "$root/kernel/platform" 2>&1 | sed 's/^/  /'
    ((PIPESTATUS[0] == 0)) || fail "the platform check did not catch the planted mismatches"
    host_passed=$((host_passed + 1))

    grep -E 'SKB_(DATA|LEN)|NETDEV_(NAME|OPS|PCPU_REFCNT)|WQH_SIZE|WQE_SIZE|GFP_ATOMIC' \
        "$work/layer-full/include/tachyx_kernel_profile.h" | sed 's/^/  /'

    log "building the platform and service modules"
    gl_build_modules "$work" "$work/layer-full" "${cross}objcopy"

    # The layout guard in this kbuild: the shipped objects (other layouts)
    # and an object built for this kernel with lock debugging on (a larger
    # wait-queue head) in place of the layer's object fail the module build,
    # each field named with both values; the right object built above.
    local profile=$work/layer-full/include/tachyx_kernel_profile.h wqh_head wqh_size skb_data refcnt
    skb_data=$(gl_kp "$profile" SKB_DATA)
    refcnt=$(gl_kp "$profile" NETDEV_PCPU_REFCNT)
    wqh_head=$(gl_kp "$profile" WQH_HEAD)
    wqh_size=$(gl_kp "$profile" WQH_SIZE)
    bash "$root/scripts/build_objects.sh" "$work/shipped" >"$work/shipped.log" 2>&1 ||
        { cat "$work/shipped.log"; fail "the shipped objects do not build"; }
    gd_refused "$work" "the shipped layout 1 object" "$work/layer-full" "$work/shipped/tachyx_cpu_armv7.o" \
        "tachyx layout: SKB_DATA (sk_buff.data) is 20 in the object, $skb_data in this kernel" \
        "tachyx layout: NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt) is 100 in the object, $refcnt in this kernel"
    gd_refused "$work" "the shipped layout 2 object" "$work/layer-full" "$work/shipped/tachyx_cpu_armv7_layout2.o" \
        "tachyx layout: NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt) is 16 in the object, $refcnt in this kernel"
    gd_tweaked_object "$work/layer-full" "$work/lockdep.o" WQH_HEAD=$((wqh_head + 32)) WQH_SIZE=$((wqh_size + 32))
    gd_refused "$work" "an object built with lock debugging on" "$work/layer-full" "$work/lockdep.o" \
        "tachyx layout: WQH_HEAD (wait_queue_head.head) is $((wqh_head + 32)) in the object, $wqh_head in this kernel" \
        "tachyx layout: WQH_SIZE (sizeof(struct wait_queue_head)) is $((wqh_size + 32)) in the object, $wqh_size in this kernel"
    host_passed=$((host_passed + 1))
    # A module named like its only source is refused by the fragment, with
    # the advice to rename it, whether its -y list is empty or names the
    # module.
    local kbuild
    for kbuild in "" "tachyx_svc-y := tachyx_svc.o"; do
        rm -rf "$work/named"
        mkdir -p "$work/named"
        cp "$root/kernel/service/tachyx_service.c" "$work/named/tachyx_svc.c"
        printf 'obj-m := tachyx_svc.o\n%s\nTACHYX_MODULE := tachyx_svc\ninclude $(TACHYX_LAYER_DIR)/tachyx_layer.kbuild\n' \
            "$kbuild" >"$work/named/Kbuild"
        if kmake M="$work/named" TACHYX_LAYER_DIR="$work/layer-full" modules >"$work/named.log" 2>&1 ||
            ! grep -qE 'lists none of the module.s own objects|cannot be both the module and one of its objects' \
                "$work/named.log"; then
            cat "$work/named.log"
            fail "a module named like its source (Kbuild '$kbuild') was not refused with the advice"
        fi
        log "refused as it must be: $(grep -oE '\*\*\* .*' "$work/named.log" | head -n 1)"
    done
    rm -rf "$work/named"
    # make clean needs no TACHYX_LAYER_DIR.
    cp -r "$work/service" "$work/service-clean"
    kmake M="$work/service-clean" clean || fail "make clean without TACHYX_LAYER_DIR failed"
    [[ -z "$(find "$work/service-clean" -name '*.o' -o -name '*.ko' -o -name '*.tmp')" ]] ||
        fail "make clean left built files in $work/service-clean"
    rm -rf "$work/service-clean"

    log "building the guest's test program"
    gl_guest_program "${cross}gcc" "$work/guest/tachyx_guest_test"

    # ------------------------------------------------------------- initramfs
    ird=$work/initramfs
    gl_initramfs_dir "$ird" "$sysroot/bin/busybox" "$root/kernel/guest/init"
    cp "$work/guest/tachyx_guest_test" "$ird/bin/"
    cp "$sysroot/modules/"* "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" "$ird/lib/tachyx/"
    gl_build_initramfs "$ird" "$work/initramfs.gz"

    # ----------------------------------------------------------------- guest
    log "booting $release under qemu-system-arm (virt, 2 processors, TCG), at most ${guest_timeout}s"
    guest_log=$out/guest.log
    gl_boot "$guest_log" "$guest_timeout" qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256 -accel tcg \
        -nic none -nographic -no-reboot \
        -kernel "$sysroot/boot/vmlinuz-$release" -initrd "$work/initramfs.gz" \
        -append "console=ttyAMA0 loglevel=1 log_buf_len=1M ipv6.disable=1 panic=-1"
    gl_show "$guest_log" '^(ok |FAIL |  forbidden|TACHYX-GUEST:|---- |\[)'
    log "guest ran ${gl_boot_s}s, stage $(($(date +%s) - t_start))s"

    gl_verdict "$(tr -d '\r' <"$guest_log")" "$guest_log" "$guest_timeout"
    gl_finish "$((host_passed + passed))" "$guest_log" "in kernel $release"
}

# shellcheck disable=SC2046
gl_run_generations run_generation $(gl_generations TACHYX_ARM_KERNELS 6.1 6.12)
