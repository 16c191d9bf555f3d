#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The layer inside Debian's amd64 kernel: fetches (or finds cached) the
# kernel image, its headers and busybox-static as Debian packages
# (scripts/stages/kernel_build.sh), builds the full object for those headers with
# scripts/build_for_kernel.sh (ABI check included), links it into the service
# module next to the platform module (and proves the module build's layout
# guard on the shipped ARMv7 object and on one built with lock debugging on),
# boots the kernel under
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
# Environment: TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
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
out=$root/build/kernel-x86
work=$out/work
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
mkdir -p "$work"
GL_PREFIX=kernel-x86
t_start=$(date +%s)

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

# ------------------------------------------------------------------ packages
export KB_LOG_PREFIX=kernel-x86
kb_fetch_debian_kernel amd64 amd64 objcopy veth pktgen ||
    skip "Debian's amd64 kernel packages cannot be fetched"
release=$KB_DEB_RELEASE
sysroot=$KB_DEB_ROOT
kdir=$KB_DEB_KDIR
[[ -x "$sysroot/bin/busybox" ]] || fail "no busybox in $sysroot"
log "kernel $release ($KB_DEB_VERSION), headers $kdir"

kmake() {
    make -s -C "$kdir" "$@"
}

# ------------------------------------------------------------------ objects
log "building the full object for $release (scripts/build_for_kernel.sh, ABI check included)"
layer=$work/layer
rm -rf "$layer" "$work/platform" "$work/service" "$work/guest"
bash "$root/scripts/build_for_kernel.sh" --platform "$root/kernel/platform" "$kdir" x86_64 "" full "$layer" \
    >"$out/build_for_kernel.log" 2>&1 ||
    { sed 's/^/  /' "$out/build_for_kernel.log"; fail "build_for_kernel.sh failed"; }
sed 's/^/  /' "$out/build_for_kernel.log"

log "building the platform and service modules"
cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
gl_build_modules "$work" "$layer" objcopy

# The layout guard in this kbuild: the shipped ARMv7 object, and an object
# built for this kernel with lock debugging on (a larger wait-queue head),
# in place of the layer's object fail the module build, each field named
# with both values; the right object built above.
if command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1; then
    bash "$root/scripts/build_objects.sh" "$work/shipped" >"$work/shipped.log" 2>&1 ||
        { cat "$work/shipped.log"; fail "the shipped objects do not build"; }
    gd_refused "$work" "the shipped ARMv7 object" "$layer" "$work/shipped/tachyx_cpu_armv7.o" \
        "tachyx layout: POINTER_SIZE (sizeof(void *)) is 4 in the object, 8 in this kernel"
else
    log "no arm-linux-gnueabihf-g++: the shipped ARMv7 object is not tried in this kbuild"
fi
wqh_head=$(sed -n 's/^#define TACHYX_KP_WQH_HEAD (\([0-9]*\))$/\1/p' "$layer/include/tachyx_kernel_profile.h")
wqh_size=$(sed -n 's/^#define TACHYX_KP_WQH_SIZE (\([0-9]*\))$/\1/p' "$layer/include/tachyx_kernel_profile.h")
gd_tweaked_object "$layer" "$work/lockdep.o" WQH_HEAD=64 WQH_SIZE=80
gd_refused "$work" "an object built with lock debugging on" "$layer" "$work/lockdep.o" \
    "tachyx layout: WQH_HEAD (wait_queue_head.head) is 64 in the object, $wqh_head in this kernel" \
    "tachyx layout: WQH_SIZE (sizeof(struct wait_queue_head)) is 80 in the object, $wqh_size in this kernel"

log "building the guest's test program"
mkdir -p "$work/guest"
gcc -static -O2 -Wall -Wextra -Werror -o "$work/guest/tachyx_guest_test" "$root/kernel/guest/tachyx_guest_test.c"

# ---------------------------------------------------------------- initramfs
ird=$work/initramfs
gl_initramfs_dir "$ird" "$sysroot/bin/busybox" "$root/kernel/guest/init"
cp "$work/guest/tachyx_guest_test" "$ird/bin/"
cp "$sysroot/modules/"*.ko "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" "$ird/lib/tachyx/"
# pktgen is loaded only for the measurement.
grep -vx 'pktgen.ko' "$sysroot/modules/kernel-modules" >"$ird/lib/tachyx/kernel-modules"
echo pktgen.ko >"$ird/lib/tachyx/measure-modules"
if ((measure)); then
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
    -kernel "$sysroot/boot/vmlinuz-$release" -initrd "$work/initramfs.gz" \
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
