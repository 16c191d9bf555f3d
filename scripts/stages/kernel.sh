#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The ARMv7 object inside a real kernel: builds the layer for Debian's armmp
# kernel through scripts/build_for_kernel.sh (full and reduced configuration,
# each checked), links the full one into a service module next to a platform
# module through the Kbuild fragment that script writes, boots that kernel
# under qemu-system-arm (-M virt) with an initramfs of busybox, the modules and
# a test program, runs the guest scenario and checks the guest's verdict.
# It also proves scripts/check/abi.sh and scripts/check/platform.sh on
# planted mismatches, the module build's layout guard on objects that do not
# fit (the shipped ones, one built with lock debugging on), and builds and
# checks the full object and both modules for Debian's amd64 headers of the
# same kernel version (not run).
#
# Fetches, through apt, Debian's linux-image-armmp and linux-headers-armmp
# (armhf, resolved to the current version now), the matching linux-kbuild-6.1
# (host architecture), busybox-static (armhf) and linux-headers-amd64 (amd64,
# the same version), with a private apt state
# under build/kernel/apt: the host's package configuration is read, never
# changed. Downloads and extracted trees are kept under build/kernel/ so that a
# re-run needs no network.
#
# Skips (exit 0, no counts) when the packages cannot be had or the emulator
# cannot run; fails (non-zero) on any failed check. Appends "PASSED FAILED"
# to $TACHYX_TEST_COUNTS when that is set: the guest's checks and the host's
# (each object built and checked, the planted mismatch caught).
#
# Environment: TACHYX_KERNEL_TIMEOUT  seconds the guest may run (default 300)
#              TACHYX_KERNEL_REFRESH  1: resolve and fetch the packages anew
set -euo pipefail

# shellcheck source=guest_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guest_lib.sh"
# shellcheck source=guard_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/guard_lib.sh"
root=$TACHYX_ROOT
cache=$root/build/kernel
work=$cache/work
guest_timeout=${TACHYX_KERNEL_TIMEOUT:-300}
mkdir -p "$cache" "$work"

GL_PREFIX=kernel
# Before the guest has run, a failure counts the host's checks passed so far.
fail() {
    log "FAILED: $*" >&2
    tachyx_report_counts "${host_passed:-0}" 1
    exit 1
}
t_start=$(date +%s)

# ---------------------------------------------------------------- host tools
need=(qemu-system-arm arm-linux-gnueabihf-gcc arm-linux-gnueabihf-g++ arm-linux-gnueabihf-gcc-12
      arm-linux-gnueabihf-objcopy arm-linux-gnueabihf-nm cpio gzip make apt-get dpkg-deb timeout)
gl_need_tools
if ! qemu-system-arm -accel help 2>/dev/null | grep -qx 'tcg'; then
    skip "qemu-system-arm offers no TCG accelerator"
fi

# ------------------------------------------------------------------ packages
# A private apt state: the host's sources, the guest's and the host's
# architectures, no installed packages.
aptdir=$cache/apt
host_arch=$(dpkg --print-architecture)
# shellcheck disable=SC2046
kb_apt_conf "$aptdir" armhf $(printf '%s\n' armhf amd64 "$host_arch" | sort -u)
apt_() { APT_CONFIG="$aptdir/apt.conf" "$@"; }

debs=$cache/debs
resolved=$cache/resolved
mkdir -p "$debs"
have_cached() {
    [[ -f "$resolved" ]] || return 1
    # shellcheck disable=SC1090
    . "$resolved"
    local f
    for f in "$image_deb" "$headers_deb" "$common_deb" "$kbuild_deb" "$busybox_deb" "${headers64_deb:-}"; do
        [[ -n "$f" && -f "$debs/$f" ]] || return 1
    done
}

resolve_and_fetch() {
    log "resolving the armmp kernel through apt"
    apt_ apt-get update -qq >"$cache/apt-update.log" 2>&1 || return 1
    local image headers common version kbuild_v
    image=$(apt_ apt-cache depends linux-image-armmp 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
    headers=$(apt_ apt-cache depends linux-headers-armmp 2>/dev/null | awk '/Depends: linux-headers-/ {print $2; exit}')
    [[ -n "$image" && -n "$headers" ]] || return 1
    release=${image#linux-image-}
    [[ "$headers" == "linux-headers-$release" ]] || { log "image $image and headers $headers differ"; return 1; }
    common=$(apt_ apt-cache depends "$headers" 2>/dev/null | awk '/Depends: linux-headers-.*-common/ {print $2; exit}')
    version=$(apt_ apt-cache policy "$image" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
    kbuild_v=$(apt_ apt-cache policy "linux-kbuild-6.1:$host_arch" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
    [[ -n "$common" && -n "$version" ]] || return 1
    [[ "$kbuild_v" == "$version" ]] || { log "kbuild $kbuild_v does not match the kernel $version"; return 1; }
    # The amd64 headers of the same kernel version (the object is built for
    # them too); they share the common headers package.
    local headers64
    headers64=$(apt_ apt-cache depends linux-headers-amd64:amd64 2>/dev/null |
        awk '/Depends: linux-headers-/ {print $2; exit}')
    headers64=${headers64%:amd64}
    [[ "$headers64" == "linux-headers-${release%-armmp}-amd64" ]] ||
        { log "amd64 headers $headers64 do not match the kernel $release"; return 1; }
    log "kernel $release ($version)"
    (cd "$debs" && apt_ apt-get download -qq "$image=$version" "$headers=$version" "$common=$version" \
        "linux-kbuild-6.1:$host_arch=$version" "$headers64:amd64=$version" busybox-static) \
        >"$cache/apt-download.log" 2>&1 || return 1
    pick() { (cd "$debs" && ls -t $1 2>/dev/null | head -n 1); }
    {
        echo "release=$release"
        echo "version=$version"
        echo "image_deb=$(pick "${image}_*_armhf.deb")"
        echo "headers_deb=$(pick "${headers}_*_armhf.deb")"
        echo "common_deb=$(pick "${common}_*_all.deb")"
        echo "kbuild_deb=$(pick "linux-kbuild-6.1_*_$host_arch.deb")"
        echo "busybox_deb=$(pick "busybox-static_*_armhf.deb")"
        echo "headers64_deb=$(pick "${headers64}_*_amd64.deb")"
    } >"$resolved.new"
    mv "$resolved.new" "$resolved"
    # Keep only this set: packages and extracted trees of older versions go.
    local keep f
    keep=$(grep -o '=.*\.deb' "$resolved" | tr -d '=')
    for f in "$debs"/*.deb; do
        grep -qxF "$(basename "$f")" <<<"$keep" || rm -f "$f"
    done
    for f in "$cache"/root-*; do
        [[ "$f" == "$cache/root-$release-$version" ]] || rm -rf "$f"
    done
}

if [[ "${TACHYX_KERNEL_REFRESH:-0}" == 1 ]] || ! have_cached; then
    if ! resolve_and_fetch; then
        have_cached || skip "Debian's armmp kernel packages cannot be fetched (no network or no armhf packages; see $cache/apt-*.log)"
        log "fetching failed; using the packages fetched before"
    fi
fi
have_cached || skip "the fetched package set is incomplete"
log "kernel $release ($version), packages in $debs"

# ------------------------------------------------------------------- extract
sysroot=$cache/root-$release-$version
kdir=$sysroot/usr/src/linux-headers-$release
if [[ ! -f "$sysroot/.done" ]]; then
    log "extracting the packages"
    rm -rf "$sysroot" "$sysroot.image"
    mkdir -p "$sysroot" "$sysroot.image"
    for d in "$headers_deb" "$common_deb" "$kbuild_deb" "$busybox_deb"; do dpkg-deb -x "$debs/$d" "$sysroot"; done
    dpkg-deb -x "$debs/$image_deb" "$sysroot.image"
    mkdir -p "$sysroot/boot" "$sysroot/modules"
    cp "$sysroot.image/boot/vmlinuz-$release" "$sysroot/boot/"
    # veth and what it depends on, from the image's module tree.
    modtree=$sysroot.image/lib/modules/$release
    [[ -d "$modtree" ]] || modtree=$sysroot.image/usr/lib/modules/$release
    order=()
    add_module() {
        local name=$1 path deps d
        path=$(find "$modtree" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n 1)
        [[ -n "$path" ]] || { log "module $name not in the image"; return 1; }
        [[ " ${order[*]} " == *" $(basename "$path") "* ]] && return 0
        deps=$(arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$path" /dev/stdout |
            tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' ')
        for d in $deps; do add_module "$d"; done
        cp "$path" "$sysroot/modules/"
        order+=("$(basename "$path")")
    }
    add_module veth || fail "the image has no veth module"
    printf '%s\n' "${order[@]}" >"$sysroot/modules/kernel-modules"
    rm -rf "$sysroot.image"
    # The headers include their common part by absolute path.
    sed -i "s|include /usr/src/|include $sysroot/usr/src/|" "$kdir/Makefile"
    touch "$sysroot/.done"
fi
[[ -d "$kdir" && -x "$sysroot/bin/busybox" ]] || fail "extracted tree incomplete in $sysroot"
kdir64=$sysroot/usr/src/linux-headers-${release%-armmp}-amd64
if [[ ! -f "$sysroot/.done-amd64" ]]; then
    rm -rf "$kdir64"
    dpkg-deb -x "$debs/$headers64_deb" "$sysroot"
    sed -i "s|include /usr/src/|include $sysroot/usr/src/|" "$kdir64/Makefile"
    touch "$sysroot/.done-amd64"
fi
[[ -f "$kdir64/Makefile" ]] || fail "the amd64 headers are incomplete in $kdir64"

kmake() {
    make -s -C "$kdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- "$@"
}

# ------------------------------------------------------ profile and objects
# The layer's object as an integrator builds it for this kernel: its layout
# profile, its flags, the object and the checks, by scripts/build_for_kernel.sh;
# the full configuration goes into the guest, the reduced one is built and
# checked.
rm -rf "$work/platform" "$work/service" "$work/guest" "$work/layer-full" "$work/layer-reduced"
cp -r "$root/kernel/platform" "$root/kernel/service" "$work/"
host_passed=0
for config in full reduced; do
    log "building the layer for $release ($config configuration)"
    rc=0
    bash "$root/scripts/build_for_kernel.sh" --platform "$root/kernel/platform" "$kdir" arm arm-linux-gnueabihf- \
        "$config" "$work/layer-$config" >"$work/build-$config.log" 2>&1 || rc=$?
    sed 's/^/  /' "$work/build-$config.log"
    ((rc == 0)) || fail "build_for_kernel.sh failed for the $config configuration"
    host_passed=$((host_passed + 1))
done
# The ABI check must catch a declaration that differs from the kernel's.
log "the ABI check on a planted mismatch"
bash "$root/scripts/check/abi.sh" --plant --profile-dir "$work/layer-full/include" "$kdir" arm \
    arm-linux-gnueabihf- "$work/layer-full/tachyx_cpu_layer.o" 2>&1 | sed 's/^/  /'
((PIPESTATUS[0] == 0)) || fail "the ABI check did not catch the planted mismatch"
host_passed=$((host_passed + 1))
# The platform check must catch a constant, a callback type and a record
# layout of kernel/platform that differ from the declarations.
log "the platform check on planted mismatches"
bash "$root/scripts/check/platform.sh" --plant "$kdir" arm arm-linux-gnueabihf- "$work/layer-full/include" \
    "$root/kernel/platform" 2>&1 | sed 's/^/  /'
((PIPESTATUS[0] == 0)) || fail "the platform check did not catch the planted mismatches"
host_passed=$((host_passed + 1))

# The same for Debian's amd64 headers of this kernel: the object, its checks,
# and both modules built against those headers with it (not run here).
release64=$(basename "$kdir64")
release64=${release64#linux-headers-}
if command -v x86_64-linux-gnu-gcc-12 >/dev/null 2>&1; then
    log "building the layer for $release64 (full configuration) and the modules with it"
    rc=0
    bash "$root/scripts/build_for_kernel.sh" --platform "$root/kernel/platform" "$kdir64" x86_64 "" full "$work/layer-amd64" \
        >"$work/build-amd64.log" 2>&1 || rc=$?
    sed 's/^/  /' "$work/build-amd64.log"
    ((rc == 0)) || fail "build_for_kernel.sh failed for $release64"
    rm -rf "$work/amd64"
    mkdir -p "$work/amd64"
    cp -r "$root/kernel/platform" "$root/kernel/service" "$work/amd64/"
    # (Without a vmlinux kbuild says it skips BTF: not worth a line here.)
    if ! { make -s -C "$kdir64" ARCH=x86 M="$work/amd64/platform" W=1 modules &&
        make -s -C "$kdir64" ARCH=x86 M="$work/amd64/service" W=1 \
            KBUILD_EXTRA_SYMBOLS="$work/amd64/platform/Module.symvers" TACHYX_LAYER_DIR="$work/layer-amd64" \
            modules; } >"$work/modules-amd64.log" 2>&1; then
        sed 's/^/  /' "$work/modules-amd64.log"
        fail "the modules do not build for $release64"
    fi
    grep -v '^Skipping BTF generation' "$work/modules-amd64.log" | sed 's/^/  /' || true
    vm=$(objcopy -O binary --only-section=.modinfo "$work/amd64/service/tachyx_svc.ko" /dev/stdout |
        tr '\0' '\n' | sed -n 's/^vermagic=//p')
    [[ "$vm" == "$release64 "* ]] || fail "the amd64 tachyx_svc.ko has vermagic '$vm', not $release64"
    log "amd64: tachyx_plat.ko and tachyx_svc.ko built for $release64"
    host_passed=$((host_passed + 1))
else
    log "no x86_64-linux-gnu-gcc-12 on this machine: the amd64 object is not built"
fi

grep -E 'SKB_(DATA|LEN)|NETDEV_(OPS|PCPU_REFCNT)|WQH_SIZE|WQE_SIZE|GFP_ATOMIC' \
    "$work/layer-full/include/tachyx_kernel_profile.h" | sed 's/^/  /'

log "building the platform and service modules"
gl_build_modules "$work" "$work/layer-full" arm-linux-gnueabihf-objcopy

# The layout guard in this kbuild: the shipped objects (other layouts) and an
# object built for this kernel with lock debugging on (a wait-queue head of
# 44 bytes) in place of the layer's object fail the module build, each field
# named with both values; the right object built above.
bash "$root/scripts/build_objects.sh" "$work/shipped" >"$work/shipped.log" 2>&1 ||
    { cat "$work/shipped.log"; fail "the shipped objects do not build"; }
gd_refused "$work" "the shipped layout 1 object" "$work/layer-full" "$work/shipped/tachyx_cpu_armv7.o" \
    "tachyx layout: SKB_DATA (sk_buff.data) is 20 in the object, 172 in this kernel" \
    "tachyx layout: NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt) is 100 in the object, 792 in this kernel"
gd_refused "$work" "the shipped layout 2 object" "$work/layer-full" "$work/shipped/tachyx_cpu_armv7_layout2.o" \
    "tachyx layout: NETDEV_PCPU_REFCNT (net_device.pcpu_refcnt) is 16 in the object, 792 in this kernel"
gd_tweaked_object "$work/layer-full" "$work/lockdep.o" WQH_HEAD=36 WQH_SIZE=44
gd_refused "$work" "an object built with lock debugging on" "$work/layer-full" "$work/lockdep.o" \
    "tachyx layout: WQH_HEAD (wait_queue_head.head) is 36 in the object, 4 in this kernel" \
    "tachyx layout: WQH_SIZE (sizeof(struct wait_queue_head)) is 44 in the object, 12 in this kernel"
host_passed=$((host_passed + 1))
# A module named like its only source is refused by the fragment, with the
# advice to rename it, whether its -y list is empty or names the module.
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
mkdir -p "$work/guest"
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -o "$work/guest/tachyx_guest_test" \
    "$root/kernel/guest/tachyx_guest_test.c"

# ---------------------------------------------------------------- initramfs
ird=$work/initramfs
gl_initramfs_dir "$ird" "$sysroot/bin/busybox" "$root/kernel/guest/init"
cp "$work/guest/tachyx_guest_test" "$ird/bin/"
cp "$sysroot/modules/"* "$work/platform/tachyx_plat.ko" "$work/service/tachyx_svc.ko" "$ird/lib/tachyx/"
gl_build_initramfs "$ird" "$work/initramfs.gz"

# -------------------------------------------------------------------- guest
log "booting $release under qemu-system-arm (virt, 2 processors, TCG), at most ${guest_timeout}s"
guest_log=$cache/guest.log
gl_boot "$guest_log" "$guest_timeout" qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256 -accel tcg \
    -nic none -nographic -no-reboot \
    -kernel "$sysroot/boot/vmlinuz-$release" -initrd "$work/initramfs.gz" \
    -append "console=ttyAMA0 loglevel=1 log_buf_len=1M ipv6.disable=1 panic=-1"
gl_show "$guest_log" '^(ok |FAIL |  forbidden|TACHYX-GUEST:|---- |\[)'
log "guest ran ${gl_boot_s}s, stage $(($(date +%s) - t_start))s"

gl_verdict "$(tr -d '\r' <"$guest_log")" "$guest_log" "$guest_timeout"
gl_finish "$((host_passed + passed))" "$guest_log" "in kernel $release"
