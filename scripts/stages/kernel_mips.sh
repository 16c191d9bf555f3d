#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The MIPS32 big-endian object inside real big-endian kernels, 6.1 and 6.12
# one after the other: for each builds (or finds cached) a small Malta kernel
# from Debian's linux-source-6.1 or linux-source-6.12
# (scripts/stages/kernel_build.sh, kernel/config/mips_malta.config), builds the
# layer's reduced object against that tree, links it into the service module
# next to the platform module, boots the kernel under qemu-system-mips
# (-M malta -cpu 24Kf, one processor, TCG) with an initramfs whose init is
# the static guest program (kernel/guest/tachyx_guest_test.c, linked against
# the cross glibc: Debian has no big-endian MIPS userland), and checks the
# guest's verdict. The object comes from scripts/build_for_kernel.sh, which
# also runs the ABI check against this tree. Runs on the host.
#
# Skips (exit 0, no counts) when the tools or the kernel source cannot be
# had; fails (non-zero) on any failed check or build. Appends "PASSED FAILED"
# to $TACHYX_TEST_COUNTS when that is set.
#
# Environment: TACHYX_MIPS_KERNELS    the generations to run (default "6.1 6.12")
#              TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
#              TACHYX_KERNEL_REFRESH  1: resolve the kernel source anew
#              TACHYX_CACHE           where kernels are cached (~/.cache/tachyx)
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
root=$TACHYX_ROOT
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
GL_PREFIX=kernel-mips
cross=mips-linux-gnu-

# ---------------------------------------------------------------- host tools
need=(qemu-system-mips "${cross}gcc" "${cross}g++" "${cross}objcopy" "${cross}nm" make gcc flex bison bc
      xz tar gzip apt-get dpkg-deb timeout flock)
gl_need_tools
[[ -f /usr/mips-linux-gnu/lib/libc.a ]] || skip "no static cross glibc (libc6-dev-mips-cross)"
if ! qemu-system-mips -accel help 2>/dev/null | grep -qx 'tcg'; then
    skip "qemu-system-mips offers no TCG accelerator"
fi

# One generation: GEN is 6.1 or 6.12, the series of linux-source built.
run_generation() {
    local gen=$1 name=malta-be
    case "$gen" in
    6.1) ;;
    6.12) name=malta-be-6.12 ;;
    *) fail "no Malta kernel generation $gen (6.1, 6.12)" ;;
    esac
    local out=$root/build/kernel-mips/$gen t_start t_kernel
    t_start=$(date +%s)
    work=$out/work
    mkdir -p "$work"

    # -------------------------------------------------------------------- kernel
    export KB_LOG_PREFIX="kernel-mips[$gen]"
    kb_fetch_source "$gen" || skip "Debian's linux-source-$gen cannot be fetched"
    t_kernel=$(date +%s)
    kb_build "$name" mips "$cross" "$root/kernel/config/mips_malta.config" vmlinux modules ||
        fail "the Malta kernel did not build"
    kdir=$KB_TREE
    release=$(cat "$kdir/include/config/kernel.release")
    if ((KB_BUILT)); then
        log "kernel $release (source $KB_SRC_VERSION) built in $(($(date +%s) - t_kernel))s"
    else
        log "kernel $release (source $KB_SRC_VERSION) from the cache ($kdir)"
    fi

    kmake() {
        make -s -C "$kdir" ARCH=mips CROSS_COMPILE="$cross" "$@"
    }

    # ------------------------------------------------------ profile and objects
    # The reduced object as an integrator builds it for this tree: layout
    # profile, the kernel's code-generation flags, the object, its checks and
    # the ABI check, by scripts/build_for_kernel.sh.
    layer=$work/layer
    rm -rf "$layer" "$work/platform" "$work/service" "$work/guest"
    log "building the reduced layer for $release (scripts/build_for_kernel.sh, ABI check included)"
    gl_build_layer "$kdir" mips "$cross" reduced "$layer" "$out/build_for_kernel.log"

    log "building the platform and service modules"
    cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
    gl_build_modules "$work" "$layer" "${cross}objcopy"

    log "building the guest's init (static, cross glibc)"
    gl_guest_program "${cross}gcc" "$work/guest/tachyx_guest_test"

    # ---------------------------------------------------------------- initramfs
    # gen_init_cpio of the tree writes the archive from a list, without root;
    # names in the list are relative to the staging directory.
    stage=$work/initramfs
    rm -rf "$stage"
    mkdir -p "$stage"
    cp "$work/guest/tachyx_guest_test" "$stage/init"
    cp "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" "$stage/"
    echo reduced >"$stage/scenario"
    : >"$stage/kernel-modules" # veth is built in
    cat >"$stage/list" <<'EOF'
dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /lib 0755 0 0
dir /lib/tachyx 0755 0 0
file /init init 0755 0 0
file /lib/tachyx/tachyx_plat.ko tachyx_plat.ko 0644 0 0
file /lib/tachyx/tachyx_svc.ko tachyx_svc.ko 0644 0 0
file /lib/tachyx/scenario scenario 0644 0 0
file /lib/tachyx/kernel-modules kernel-modules 0644 0 0
EOF
    (cd "$stage" && "$kdir/usr/gen_init_cpio" list) | gzip -1 >"$work/initramfs.gz.new"
    mv "$work/initramfs.gz.new" "$work/initramfs.gz"

    # -------------------------------------------------------------------- guest
    log "booting $release under qemu-system-mips (malta, 24Kf, 1 processor, TCG), at most ${guest_timeout}s"
    guest_log=$out/guest.log
    gl_boot "$guest_log" "$guest_timeout" qemu-system-mips -M malta -cpu 24Kf -smp 1 -m 128 -accel tcg \
        -nic none -nographic -no-reboot \
        -kernel "$kdir/vmlinux" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 loglevel=1 log_buf_len=1M panic=-1"
    gl_show "$guest_log" '^(ok |FAIL |  forbidden|  not the parser|TACHYX-GUEST:|---- |\[)'
    log "guest ran ${gl_boot_s}s, stage $(($(date +%s) - t_start))s"

    gl_verdict "$(tr -d '\r' <"$guest_log")" "$guest_log" "$guest_timeout"
    gl_finish "$passed" "$guest_log" "in big-endian kernel $release"
}

# shellcheck disable=SC2046
gl_run_generations run_generation $(gl_generations TACHYX_MIPS_KERNELS 6.1 6.12)
