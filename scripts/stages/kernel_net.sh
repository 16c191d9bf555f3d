#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The layer as deployed: a real kernel with the service module on a real
# network interface is the device under test, and tachyx-sim on the host
# measures it over the wire. For x86-64 (Debian's amd64 kernels under
# qemu-system-x86_64 -M q35, virtio-net on PCI) and ARMv7 (Debian's armmp
# kernels under qemu-system-arm -M virt, virtio-net on MMIO), in each kernel
# generation (6.1, 6.12, and for x86-64 6.12's PREEMPT_RT build): the
# layer's object built for that kernel (scripts/build_for_kernel.sh), the
# platform and service modules, the virtio-net driver's modules from the
# kernel's own package; the guest (kernel/guest/net_init and net_steps)
# loads the service with rx_dev=eth0 tx_dev=eth0, its virtio-net interface
# joined to a tap in a network namespace of this stage's own. For each run
# of the plan (gl_net_plan: plain Ethernet, 802.1Q, QinQ, PPPoE and the
# switch tag; socket and fast buffers on receive) the host either sends the
# trigger and counts the stream that comes back (tachyx-sim measure) or
# feeds the guest's analyzer (tachyx-sim generate).
#
# Passes when every trigger was taken, every copy was counted on the far
# side, nothing was lost on either side, txLoss is 0 and the fast buffers
# and timers balance at unload, with a clean kernel log. The rates and the
# generator's ticks are printed as information, not judged: under TCG the
# guest's timer gets only part of its 2500 ticks a second. With hardware
# KVM (kvm_intel or kvm_amd) the x86-64 guest runs under it and adds a run
# in each direction at GL_NET_RATE_KBPS (default 1 Gbit/s, 100,000 copies)
# whose rate, losses and ticks are printed as measured at native speed, not
# judged; without KVM, the stage says so and measures no rate.
#
# MIPS is not run here: the malta kernel of scripts/stages/kernel_mips.sh
# is built without a network driver (the board's pcnet needs PCI and
# CONFIG_PCNET32 in that stage's configuration, and a rebuild of its
# kernel), and the MIPS deliverable is the reduced configuration, which has
# no CPU generator: only the analyzer direction would run with it, the
# generator's with a full object built for that kernel.
#
# Skips (exit 0, no counts) when not root, without network namespaces or a
# tap, or when the tools or the packages cannot be had; fails (non-zero) on
# any failed check. Appends "PASSED FAILED" to $TACHYX_TEST_COUNTS when set.
#
# Environment: TACHYX_NET_ARCHES    which guests (default "x86_64 arm")
#              TACHYX_NET_KERNELS   which generations (default "6.1 6.12 6.12-rt";
#                                   6.12-rt is x86-64's only)
#              TACHYX_NET_TIMEOUT   seconds a guest may run (default 300)
#              GL_NET_COPIES, GL_NET_KBPS  copies and rate of each run
#                                   (default 1000 at 50000 kbit/s)
#              TACHYX_NET_RATE      1: the x86-64 rate runs under TCG too (a
#                                   trial of their path; figures meaningless)
#              GL_NET_RATE_KBPS, GL_NET_RATE_COPIES  the rate runs' rate and
#                                   copies (default 1000000 kbit/s, 100000)
#              TACHYX_KERNEL_REFRESH 1: resolve and fetch the packages anew
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
root=$TACHYX_ROOT
out=$root/build/kernel-net
guest_timeout=${TACHYX_NET_TIMEOUT:-300}
arches=${TACHYX_NET_ARCHES:-x86_64 arm}
generations=${TACHYX_NET_KERNELS:-6.1 6.12 6.12-rt}
GL_PREFIX=kernel-net
t_start=$(date +%s)
mkdir -p "$out"

gl_net_usable || skip "$gl_net_why"
need=(ip jq cmake ninja gcc make objcopy cpio gzip xz apt-get dpkg-deb timeout flock)
for a in $arches; do
    case "$a" in
    x86_64) need+=(qemu-system-x86_64) ;;
    arm) need+=(qemu-system-arm arm-linux-gnueabihf-gcc arm-linux-gnueabihf-objcopy) ;;
    *) echo "kernel-net: unknown architecture '$a' in TACHYX_NET_ARCHES (x86_64, arm)" >&2; exit 2 ;;
    esac
done
gl_need_tools

ns=tachyx-net-$$
tap=tnet0
mac=52:54:00:54:41:01
qemu_pid=""
cleanup() {
    if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then kill "$qemu_pid" 2>/dev/null || true; fi
    gl_net_ns_down "$ns"
}
trap cleanup EXIT
gl_net_ns_up "$ns" "$tap" || skip "no network namespace with a tap here (ip netns add / ip tuntap failed)"
gl_net_ns_down "$ns"

log "building tachyx-sim (default preset)"
gl_net_sim "$out/sim-build.log" || { sed 's/^/  /' "$out/sim-build.log" | tail -n 20; fail "tachyx-sim did not build"; }

kvm=0
if [[ -d /sys/module/kvm_intel || -d /sys/module/kvm_amd ]] && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    kvm=1
fi

passed=0
failed=0
plan=$out/plan
gl_net_plan >"$plan"
# At native speed the x86-64 guest also measures the rate it reaches.
plan_kvm=$out/plan-kvm
GL_NET_RATE_KBPS=${GL_NET_RATE_KBPS:-1000000} gl_net_plan >"$plan_kvm"

# run_arch ARCH GEN: one guest, its plan, its checks added to passed/failed.
run_arch() {
    local arch=$1 gen=$2 work=$out/$1/$2 deb_arch flavour objcopy cross cc kmake_arch modules qemu
    local series=""
    [[ "$gen" == 6.1 ]] || series=$gen-
    case "$arch" in
    x86_64)
        deb_arch=amd64 flavour=${series}amd64 objcopy=objcopy cross="" cc=gcc kmake_arch=x86
        # The same module set as the x86-64 stage: the extracted tree is shared.
        modules=(veth pktgen)
        ;;
    arm)
        deb_arch=armhf flavour=${series}armmp objcopy=arm-linux-gnueabihf-objcopy cross=arm-linux-gnueabihf-
        cc=arm-linux-gnueabihf-gcc kmake_arch=arm modules=(veth)
        ;;
    esac
    local t0=$SECONDS
    mkdir -p "$work"
    export KB_LOG_PREFIX="kernel-net[$gen]"
    if ! kb_fetch_debian_kernel "$deb_arch" "$flavour" "$objcopy" "${modules[@]}"; then
        log "SKIPPED $arch: Debian's $flavour kernel packages cannot be fetched"
        return 0
    fi
    local release=$KB_DEB_RELEASE sysroot=$KB_DEB_ROOT kdir=$KB_DEB_KDIR deb
    [[ -x "$sysroot/bin/busybox" ]] || fail "no busybox in $sysroot"
    deb=$(gl_net_image_deb "$deb_arch" "$flavour") || fail "the image package of $release is not in the cache"
    local drivers
    if [[ "$arch" == x86_64 ]]; then
        drivers=(virtio_pci virtio_net)
    else
        drivers=(virtio_mmio virtio_net)
    fi
    gl_net_modules "$deb" "$release" "$objcopy" "$work/drivers" "${drivers[@]}" ||
        fail "the virtio-net modules of $release could not be extracted"
    log "$arch: kernel $release ($KB_DEB_VERSION); driver modules $(tr '\n' ' ' <"$work/drivers/kernel-modules")"

    kmake() { make -s -C "$kdir" ARCH="$kmake_arch" CROSS_COMPILE="$cross" "$@"; }
    rm -rf "$work/layer" "$work/platform" "$work/service"
    bash "$root/scripts/build_for_kernel.sh" "$kdir" "$arch" "$cross" full "$work/layer" \
        >"$work/build_for_kernel.log" 2>&1 ||
        { sed 's/^/  /' "$work/build_for_kernel.log"; fail "build_for_kernel.sh failed for $release"; }
    cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
    gl_build_modules "$work" "$work/layer" "$objcopy"

    local ird=$work/initramfs
    gl_initramfs_dir "$ird" "$sysroot/bin/busybox" "$root/kernel/guest/net_init"
    cp "$work/drivers/"*.ko "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" \
        "$root/kernel/guest/net_steps" "$ird/lib/tachyx/"
    local arch_plan=$plan
    if [[ "$arch" == x86_64 ]] && ((kvm || ${TACHYX_NET_RATE:-0})); then arch_plan=$plan_kvm; fi
    cp "$work/drivers/kernel-modules" "$ird/lib/tachyx/"
    cp "$arch_plan" "$ird/lib/tachyx/net-plan"
    gl_build_initramfs "$ird" "$work/initramfs.gz" -R 0:0

    local accel how
    if [[ "$arch" == x86_64 ]]; then
        accel=(-accel tcg,thread=multi -cpu max)
        how="TCG, 2 threads"
        if ((kvm)); then
            accel=(-accel kvm -cpu host)
            how=KVM
        fi
        qemu=(qemu-system-x86_64 -M q35 "${accel[@]}" -smp 2 -m 512
              -device "virtio-net-pci,netdev=n0,mac=$mac,ctrl_vlan=off"
              -kernel "$sysroot/boot/vmlinuz-$release"
              -append "console=ttyS0 loglevel=1 log_buf_len=1M ipv6.disable=1 panic=-1")
    else
        how="TCG"
        qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256 -accel tcg
              -device "virtio-net-device,netdev=n0,mac=$mac,ctrl_vlan=off"
              -kernel "$sysroot/boot/vmlinuz-$release"
              -append "console=ttyAMA0 loglevel=1 log_buf_len=1M ipv6.disable=1 panic=-1")
    fi
    qemu+=(-netdev "tap,id=n0,ifname=$tap,script=no,downscript=no" -nic none -nographic -no-reboot
           -initrd "$work/initramfs.gz")

    gl_net_ns_up "$ns" "$tap" || fail "the namespace $ns with its tap could not be made"
    local guest_log=$work/guest.log
    : >"$guest_log"
    log "$arch: booting $release under ${qemu[0]} ($how), virtio-net on $tap in namespace $ns, at most ${guest_timeout}s"
    ip netns exec "$ns" timeout --kill-after=10 "$guest_timeout" "${qemu[@]}" </dev/null >"$guest_log" 2>&1 &
    qemu_pid=$!
    local host_ok=0
    mkdir -p "$work/sim"
    gl_net_drive "$guest_log" "$arch_plan" "$ns" "$tap" "$mac" "$qemu_pid" "$work/sim" && host_ok=1
    gl_rc=0
    wait "$qemu_pid" || gl_rc=$?
    qemu_pid=""
    gl_net_ns_down "$ns"
    gl_show "$guest_log" '^(FAIL |  forbidden|TACHYX-GUEST:|---- |\[)'
    gl_net_report "$guest_log"
    local clean
    clean=$(tr -d '\r' <"$guest_log")
    log "$arch: $(grep -cE '^ok ' <<<"$clean" || true) guest checks passed; guest ran $((SECONDS - t0))s in all"
    ((host_ok)) || log "$arch: the host's side stopped early (log: $guest_log)"
    gl_verdict "$clean" "$guest_log" "$guest_timeout"
    local bad=$((failed + gl_net_failed))
    [[ "$word" == PASS ]] || ((bad > 0)) || bad=1
    total_passed=$((total_passed + passed + gl_net_passed))
    arch_failed=$((arch_failed + bad))
    if ((bad > 0)); then
        log "$arch: FAILED: $failed guest and $gl_net_failed host checks (log: $guest_log)"
    else
        log "$arch: PASSED: $passed guest and $gl_net_passed host checks in kernel $release"
    fi
}

total_passed=0
arch_failed=0
guests=0
for a in $arches; do
    for g in $generations; do
        case "$g" in
        6.1 | 6.12) ;;
        6.12-rt) [[ "$a" == x86_64 ]] || continue ;;
        *) echo "kernel-net: unknown generation '$g' in TACHYX_NET_KERNELS (6.1, 6.12, 6.12-rt)" >&2; exit 2 ;;
        esac
        passed=0
        failed=0
        guests=$((guests + 1))
        run_arch "$a" "$g"
    done
done
if ((kvm)); then
    log "hardware KVM: the x86-64 rates above were measured at native speed (ARMv7 ran under TCG)"
else
    log "no hardware KVM (no kvm_intel or kvm_amd module): every guest ran under TCG; the rates above are" \
        "what TCG carried, not the layer's, and are not judged"
fi
log "stage $(($(date +%s) - t_start))s"
tachyx_report_counts "$total_passed" "$arch_failed"
((arch_failed == 0)) || { log "FAILED"; exit 1; }
log "PASSED: $total_passed checks on $guests guests"
