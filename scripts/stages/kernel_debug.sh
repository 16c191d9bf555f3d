#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The layer under the kernel's own checkers (host script, a stage of
# scripts/test.sh): builds an ARMv7 debug kernel from Debian's
# linux-source-6.1 with kernel/config/arm-debug.config (KASAN, lockdep,
# atomic-sleep checks, debug objects, kmemleak, lockup and hung-task
# detection) through scripts/stages/kernel_build.sh, cached outside the clone; builds
# the layer with that kernel's layout profile, the platform and service
# modules twice (as shipped, and with the planted faults of the self-check),
# the guest's functional and stress programs; boots the kernel under
# qemu-system-arm -M virt with 2 processors and an initramfs of busybox
# (kernel/stress/init) and checks the guest's verdict: the layer on the
# board's virtio-net interface (below), the functional scenario, the stress
# cycles with exact counts, no report of any checker, no kmemleak suspect of
# the layer's, and the planted faults reported.
#
# The virtio-net part: as root, with network namespaces and a tap, the guest
# gets a virtio-net interface joined to a tap in a namespace of this stage's
# own, and the service runs with rx_dev and tx_dev on it while tachyx-sim on
# the host triggers and counts its generator's streams and feeds its analyzer
# (the plan of scripts/stages/kernel_net.sh, shorter runs): frames that
# arrive in page fragments, the real driver's transmit under its queue lock,
# both under the checkers. Without root or namespaces that part is skipped
# with a message and the rest runs.
#
# Skips (exit 0, no counts) when the tools, the kernel source or busybox
# cannot be had, or the emulator cannot run; fails (non-zero) on any failed
# check. Appends "PASSED FAILED" to $TACHYX_TEST_COUNTS when that is set.
#
# Environment: TACHYX_KERNEL_DEBUG_TIMEOUT  seconds the guest may run (default 1200)
#              TACHYX_DEBUG_NET             0: leave the virtio-net part out
#              TACHYX_STRESS_CYCLES         module load/unload cycles (default 24)
#              TACHYX_KERNEL_REFRESH        1: resolve and fetch the packages anew
#              TACHYX_CACHE                 cache root of the kernel builds
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
root=$TACHYX_ROOT
cache=$root/build/kernel-debug
work=$cache/work
guest_timeout=${TACHYX_KERNEL_DEBUG_TIMEOUT:-1200}
cycles=${TACHYX_STRESS_CYCLES:-24}
fragment=$root/kernel/config/arm-debug.config
[[ "$cycles" =~ ^[0-9]+$ ]] && ((cycles >= 1)) || { echo "kernel-debug: TACHYX_STRESS_CYCLES must be a positive number" >&2; exit 2; }
[[ "$guest_timeout" =~ ^[0-9]+$ ]] || { echo "kernel-debug: TACHYX_KERNEL_DEBUG_TIMEOUT must be a number" >&2; exit 2; }
mkdir -p "$cache" "$work"

GL_PREFIX=kernel-debug
t_start=$(date +%s)

# ---------------------------------------------------------------- host tools
need=(qemu-system-arm arm-linux-gnueabihf-gcc arm-linux-gnueabihf-g++ arm-linux-gnueabihf-nm
      arm-linux-gnueabihf-objcopy gcc make flex bison bc xz cpio gzip apt-get dpkg-deb timeout flock sha256sum)
gl_need_tools
qemu-system-arm -accel help 2>/dev/null | grep -qx 'tcg' || skip "qemu-system-arm offers no TCG accelerator"

# -------------------------------------------------------------- the kernel
export KB_LOG_PREFIX=kernel-debug
kb_fetch_source || skip "Debian's linux-source-6.1 cannot be fetched"
log "linux-source-6.1 $KB_SRC_VERSION"
t_kernel=$(date +%s)
kb_build arm-debug arm arm-linux-gnueabihf- "$fragment" vmlinux zImage modules ||
    fail "the debug kernel did not build"
kdir=$KB_TREE
kb_check_config "$kdir/.config" "$fragment" || fail "options of $(basename "$fragment") did not take"
release=$(cat "$kdir/include/config/kernel.release")
kernel_s=$(($(date +%s) - t_kernel))
if [[ "$KB_BUILT" == 1 ]]; then log "kernel $release built in ${kernel_s}s"; else log "kernel $release from the cache ($kdir)"; fi
zimage=$kdir/arch/arm/boot/zImage
veth=$kdir/drivers/net/veth.ko
[[ -f "$zimage" && -f "$veth" && -f "$kdir/Module.symvers" ]] || fail "the build lacks zImage, veth.ko or Module.symvers"

# ------------------------------------------------------ busybox for the guest
# Debian's armhf busybox-static, through a private apt state (the host's
# package configuration is read, never changed).
aptdir=$cache/apt
mkdir -p "$cache/debs"
kb_apt_conf "$aptdir" armhf armhf
busybox=$cache/busybox/bin/busybox
if [[ "${TACHYX_KERNEL_REFRESH:-0}" == 1 || ! -x "$busybox" ]]; then
    deb=""
    if APT_CONFIG="$aptdir/apt.conf" apt-get update -qq >"$cache/apt-update.log" 2>&1 &&
        (cd "$cache/debs" && APT_CONFIG="$aptdir/apt.conf" apt-get download -qq busybox-static) \
            >"$cache/apt-download.log" 2>&1; then
        deb=$(cd "$cache/debs" && ls -t busybox-static_*_armhf.deb 2>/dev/null | head -n 1)
    fi
    if [[ -n "$deb" ]]; then
        rm -rf "$cache/busybox.new"
        dpkg-deb -x "$cache/debs/$deb" "$cache/busybox.new"
        rm -rf "$cache/busybox"
        mv "$cache/busybox.new" "$cache/busybox"
    fi
    [[ -x "$busybox" ]] || skip "Debian's armhf busybox-static cannot be fetched (see $cache/apt-*.log)"
fi

kmake() {
    make -s -C "$kdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- "$@"
}

# ------------------------------------------------------ profile and objects
# The layer's object as an integrator builds it for this kernel (its layout
# profile differs from the production kernel's: KASAN and lockdep change
# structure sizes), by scripts/build_for_kernel.sh.
rm -rf "$work"
mkdir -p "$work"
log "building the layer for the debug kernel (scripts/build_for_kernel.sh)"
rc=0
bash "$root/scripts/build_for_kernel.sh" "$kdir" arm arm-linux-gnueabihf- full "$work/layer" \
    >"$work/build_for_kernel.log" 2>&1 || rc=$?
sed 's/^/  /' "$work/build_for_kernel.log"
((rc == 0)) || fail "build_for_kernel.sh failed for the debug kernel"
grep -E 'SKB_(DATA|LEN)|NETDEV_(OPS|PCPU_REFCNT)|WQH_SIZE|WQE_SIZE' "$work/layer/include/tachyx_kernel_profile.h" |
    sed 's/^/  /'

# The modules as shipped and, for the self-check, with the planted faults.
for variant in shipped planted; do
    v=$work/$variant
    mkdir -p "$v"
    cp -r "$root/kernel/platform" "$root/kernel/service" "$v/"
    flags=()
    [[ "$variant" == planted ]] && flags=(KCFLAGS=-DTACHYX_PLANTED_FAULTS)
    log "building the platform and service modules ($variant)"
    gl_build_modules "$v" "$work/layer" arm-linux-gnueabihf-objcopy "${flags[@]}"
done
if arm-linux-gnueabihf-nm "$work/shipped/platform/tachyx_plat.ko" | grep -q fault_sleep_in_tick ||
    arm-linux-gnueabihf-nm "$work/shipped/service/tachyx_svc.ko" | grep -q fault_leak_clones; then
    fail "the shipped modules contain the planted faults"
fi

log "building the guest's programs"
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$work/tachyx_guest_test" \
    "$root/kernel/guest/tachyx_guest_test.c"
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -pthread -o "$work/tachyx_guest_stress" \
    "$root/kernel/guest/tachyx_guest_stress.c"

# ------------------------------------------------------- the virtio-net part
ns=tachyx-dbgnet-$$
tap=tdbg0
mac=52:54:00:54:41:02
net=0
qemu_pid=""
cleanup() {
    if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then kill "$qemu_pid" 2>/dev/null || true; fi
    ((net == 0)) || gl_net_ns_down "$ns"
}
trap cleanup EXIT
if [[ "${TACHYX_DEBUG_NET:-1}" == 0 ]]; then
    log "the virtio-net part is left out (TACHYX_DEBUG_NET=0)"
elif ! gl_net_usable; then
    log "the virtio-net part is skipped: $gl_net_why"
elif ! command -v jq >/dev/null 2>&1; then
    log "the virtio-net part is skipped: no jq to read tachyx-sim's reports"
elif ! gl_net_ns_up "$ns" "$tap"; then
    gl_net_ns_down "$ns"
    log "the virtio-net part is skipped: no network namespace with a tap here"
elif ! gl_net_sim "$work/sim-build.log"; then
    gl_net_ns_down "$ns"
    fail "tachyx-sim did not build (log: $work/sim-build.log)"
else
    net=1
    GL_NET_COPIES=${GL_NET_COPIES:-200} GL_NET_KBPS=${GL_NET_KBPS:-20000} gl_net_plan >"$work/net-plan"
fi

# ---------------------------------------------------------------- initramfs
ird=$work/initramfs
gl_initramfs_dir "$ird" "$busybox" "$root/kernel/stress/init"
mkdir -p "$ird/lib/tachyx/planted"
cp "$work/tachyx_guest_test" "$work/tachyx_guest_stress" "$ird/bin/"
cp "$veth" "$work/shipped/platform/tachyx_plat.ko" "$work/shipped/service/tachyx_svc.ko" "$ird/lib/tachyx/"
cp "$work/planted/platform/tachyx_plat.ko" "$work/planted/service/tachyx_svc.ko" "$ird/lib/tachyx/planted/"
if ((net)); then
    cp "$work/net-plan" "$root/kernel/guest/net_steps" "$ird/lib/tachyx/"
fi
gl_build_initramfs "$ird" "$work/initramfs.gz"

# -------------------------------------------------------------------- guest
guest_log=$cache/guest.log
qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 512 -accel tcg -nographic -no-reboot
      -kernel "$zimage" -initrd "$work/initramfs.gz"
      -append "console=ttyAMA0 loglevel=3 log_buf_len=8M panic=-1 tachyx.cycles=$cycles")
if ((net)); then
    qemu+=(-netdev "tap,id=n0,ifname=$tap,script=no,downscript=no"
           -device "virtio-net-device,netdev=n0,mac=$mac,ctrl_vlan=off")
    log "booting $release under qemu-system-arm (virt, 2 processors, TCG, virtio-net on $tap in namespace $ns)," \
        "$cycles cycles, at most ${guest_timeout}s"
    t_boot=$(date +%s)
    : >"$guest_log"
    ip netns exec "$ns" timeout --kill-after=10 "$guest_timeout" "${qemu[@]}" </dev/null >"$guest_log" 2>&1 &
    qemu_pid=$!
    mkdir -p "$work/sim"
    gl_net_drive "$guest_log" "$work/net-plan" "$ns" "$tap" "$mac" "$qemu_pid" "$work/sim" ||
        log "the host's side of the virtio-net part stopped early"
    gl_rc=0
    wait "$qemu_pid" || gl_rc=$?
    qemu_pid=""
    gl_boot_s=$(($(date +%s) - t_boot))
else
    qemu+=(-nic none)
    log "booting $release under qemu-system-arm (virt, 2 processors, TCG), $cycles cycles, at most ${guest_timeout}s"
    gl_boot "$guest_log" "$guest_timeout" "${qemu[@]}"
fi
guest_s=$gl_boot_s
clean=$(tr -d '\r' <"$guest_log")
# Check lines are shown when they fail; the rest in summary.
grep -E '^(FAIL |TACHYX-GUEST:|TACHYX-STRESS:|  analyzer from both|  (reported by|planted, reported by) )' \
    <<<"$clean" | sed 's/^/  /' || true
grep -A12 -E '^  planted kmemleak' <<<"$clean" | head -n 14 | sed 's/^/  /' || true
log "guest ran ${guest_s}s, stage $(($(date +%s) - t_start))s (kernel ${kernel_s}s)"

if ((net)); then
    gl_net_report "$guest_log"
fi
gl_verdict "$clean" "$guest_log" "$guest_timeout"
if ((net)); then
    passed=$((passed + gl_net_passed))
    if ((gl_net_failed > 0)) || ! grep -qxF "TACHYX-NET: plan done" <<<"$clean"; then
        log "the virtio-net part did not complete: $gl_net_failed host checks failed"
        failed=$((failed + gl_net_failed + 1))
        word=FAIL
    fi
fi
# The parts that must have run, whatever the guest counted.
for must in "ok   no KASAN report" "ok   no lockdep report" "ok   no atomic sleep report" "ok   no WARN report" \
    "ok   no lockup report" "ok   no hung task report" "ok   warn_count 0" \
    "ok   kmemleak: no suspected leak of the layer or its modules" \
    "ok   planted sleeping allocation in the timer callback is reported, naming the callback" \
    "ok   planted leaked clone is reported by kmemleak, allocated by skb_clone"; do
    if ! grep -qxF "$must" <<<"$clean"; then
        log "missing from the guest's output: '$must'"
        failed=$((failed + 1))
        word=FAIL
    fi
done
unloads=$(grep -cE '^ok   cycle [0-9]+: unload tachyx_plat$' <<<"$clean" || true)
if ((unloads < cycles)); then
    log "only $unloads of $cycles load/unload cycles completed"
    failed=$((failed + 1))
    word=FAIL
fi
gl_finish "$passed" "$guest_log" "under the debug kernel $release, $unloads load/unload cycles"
