#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The MIPS32 big-endian object inside a real big-endian kernel: builds (or
# finds cached) a small Malta kernel from Debian's linux-source-6.1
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
# Environment: TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
#              TACHYX_KERNEL_REFRESH  1: resolve the kernel source anew
#              TACHYX_CACHE           where kernels are cached (~/.cache/tachyx)
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
root=$TACHYX_ROOT
out=$root/build/kernel-mips
work=$out/work
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
mkdir -p "$work"
GL_PREFIX=kernel-mips
t_start=$(date +%s)
cross=mips-linux-gnu-

# ---------------------------------------------------------------- host tools
need=(qemu-system-mips "${cross}gcc" "${cross}g++" "${cross}objcopy" "${cross}nm" make gcc flex bison bc
      xz tar gzip apt-get dpkg-deb timeout flock)
gl_need_tools
[[ -f /usr/mips-linux-gnu/lib/libc.a ]] || skip "no static cross glibc (libc6-dev-mips-cross)"
if ! qemu-system-mips -accel help 2>/dev/null | grep -qx 'tcg'; then
    skip "qemu-system-mips offers no TCG accelerator"
fi

# -------------------------------------------------------------------- kernel
export KB_LOG_PREFIX=kernel-mips
kb_fetch_source || skip "Debian's linux-source-6.1 cannot be fetched"
t_kernel=$(date +%s)
kb_build malta-be mips "$cross" "$root/kernel/config/mips_malta.config" vmlinux modules ||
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
rc=0
bash "$root/scripts/build_for_kernel.sh" "$kdir" mips "$cross" reduced "$layer" >"$out/build_for_kernel.log" 2>&1 ||
    rc=$?
sed 's/^/  /' "$out/build_for_kernel.log"
((rc == 0)) || fail "build_for_kernel.sh failed for the reduced configuration"

log "building the platform and service modules"
cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
gl_build_modules "$work" "$layer" "${cross}objcopy"

log "building the guest's init (static, cross glibc)"
mkdir -p "$work/guest"
"${cross}gcc" -static -O2 -Wall -Wextra -Werror -o "$work/guest/tachyx_guest_test" \
    "$root/kernel/guest/tachyx_guest_test.c"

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
