#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Proves that every kernel function the layer calls is declared in platform/
# with the kernel's own type: return and argument types, bool where the kernel
# has bool. Runs on the build host, against a real kernel's headers.
#
# Usage: scripts/check/abi.sh [--plant] [--profile-dir DIR] [--platform PDIR] KDIR ARCH CROSS_COMPILE [OBJECT...]
#   KDIR, ARCH, CROSS_COMPILE  as for scripts/build_for_kernel.sh
#   OBJECT        the layer's object(s): the functions checked are those they
#                 reference that the kernel exports (Module.symvers or
#                 System.map; TACHYX_SYSTEM_MAP). Without an object: every
#                 function platform/ declares that the kernel exports. Each
#                 object's layout record must fit the kernel's profile.
#   --profile-dir DIR  the directory holding the kernel's
#                 tachyx_kernel_profile.h (build_for_kernel.sh's include/,
#                 whose platform/ declarations are then the ones checked);
#                 without it the profile is generated here
#   --platform PDIR  the platform implementation that provides what the
#                 kernel does not export (ext_timer_*, fkb_*,
#                 zelLog_logIsEnabled, ...): scripts/check/platform.sh sets it
#                 against the declarations. Without it those symbols are
#                 listed as not type-checked.
#   --print       prints the generated check (the C file compiled in kbuild)
#   --plant       proves the check itself: runs it on a copy of platform/ in
#                 which kthread_should_stop is declared returning int, and
#                 succeeds only when that mismatch is found and named
#
# How: the target's C compiler reads our declarations as C (-aux-info) and
# writes each function's prototype, which becomes a declaration of
# tachyx_abi_NAME in a generated C file, with our simple typedefs renamed
# (tachyx_abi_gfp_t ...) so that the kernel's typedefs of the same name cannot
# hide a difference; struct tags stay, and are the kernel's. kbuild compiles
# that file against KDIR's headers with
#   _Static_assert(__builtin_types_compatible_p(__typeof__(NAME),
#                                               __typeof__(tachyx_abi_NAME)))
# per function. No kernel header is copied. References the project does not
# declare in C (compiler thunks, per-CPU data reached from inline assembly)
# are listed and must be among scripts/lib.sh's TACHYX_PROFILE_REFERENCES_*.
# It also compiles the public header cpu/tachyx_cpu.h alone as kernel C,
# first in its file, with W=1 and -Werror.
# Exit status: 0 every type matches; 1 a mismatch or a failure; 2 bad usage.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
# shellcheck source=decls_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/decls_lib.sh"

usage() { sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
bad_usage() { echo "check_abi: $*" >&2; echo "usage: scripts/check/abi.sh [--plant] [--profile-dir DIR] [--platform PDIR] KDIR ARCH CROSS_COMPILE [OBJECT...] (--help)" >&2; exit 2; }
die() { echo "check_abi: FAIL: $*" >&2; exit 1; }

plant=0
print=0
profile_dir=""
platform_dir=""
while (($# > 0)); do
    case "$1" in
    --plant) plant=1; shift ;;
    --print) print=1; shift ;;
    --profile-dir) profile_dir=${2:-}; [[ -n "$profile_dir" ]] || bad_usage "--profile-dir needs a directory"; shift 2 ;;
    --platform) platform_dir=${2:-}; [[ -d "$platform_dir" ]] || bad_usage "--platform needs a directory"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) bad_usage "unknown option $1" ;;
    *) break ;;
    esac
done
(($# >= 3)) || bad_usage "KDIR ARCH CROSS_COMPILE expected"
kdir=$1 arch=$2 cross=$3
shift 3
objects=("$@")
[[ -f "$kdir/Makefile" ]] || bad_usage "KDIR $kdir is no kernel tree or headers directory"
kdir=$(cd "$kdir" && pwd)
case "$arch" in
arm | mips) kbuild_arch=$arch ;;
x86 | x86_64) arch=x86_64 kbuild_arch=x86 ;;
*) bad_usage "ARCH $arch: arm, mips or x86_64" ;;
esac
for o in "${objects[@]}"; do [[ -f "$o" ]] || bad_usage "no object $o"; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ----------------------------------------------------------------- --plant
if ((plant)); then
    mkdir -p "$tmp/root/scripts/check"
    cp -r "$TACHYX_ROOT/platform" "$TACHYX_ROOT/cpu" "$TACHYX_ROOT/kernel" "$tmp/root/"
    cp "$TACHYX_ROOT/scripts/lib.sh" "$tmp/root/scripts/"
    cp "$TACHYX_ROOT/scripts/check/abi.sh" "$TACHYX_ROOT/scripts/check/decls_lib.sh" "$tmp/root/scripts/check/"
    planted=$tmp/root/platform/sched.h
    args=()
    if [[ -n "$profile_dir" ]]; then
        # A build's include/ carries the declarations it was built against:
        # the mismatch goes into a copy of those.
        cp -r "$profile_dir" "$tmp/include"
        args+=(--profile-dir "$tmp/include")
        [[ -f "$tmp/include/platform/sched.h" ]] && planted=$tmp/include/platform/sched.h
    fi
    sed -i 's/^bool kthread_should_stop(void);/int kthread_should_stop(void);/' "$planted"
    grep -q '^int kthread_should_stop(void);' "$planted" ||
        die "--plant: no declaration 'bool kthread_should_stop(void);' in platform/sched.h to plant a mismatch in"
    rc=0
    bash "$tmp/root/scripts/check/abi.sh" "${args[@]}" "$kdir" "$arch" "$cross" "${objects[@]}" \
        >"$tmp/plant.log" 2>&1 || rc=$?
    if ((rc == 1)) && grep -q 'mismatch: kthread_should_stop' "$tmp/plant.log"; then
        grep 'mismatch:' "$tmp/plant.log" | sed 's/^/  /'
        echo "check_abi: the planted mismatch (kthread_should_stop declared returning int) is caught"
        exit 0
    fi
    cat "$tmp/plant.log"
    die "the planted mismatch of kthread_should_stop was not reported (exit $rc)"
fi

kmake() {
    # shellcheck disable=SC2086
    make -s -C "$kdir" ARCH="$kbuild_arch" CROSS_COMPILE="$cross" ${TACHYX_MAKE_ARGS:-} "$@"
}

# ------------------------------------------------------------ the profile
if [[ -z "$profile_dir" ]]; then
    cp -r "$TACHYX_ROOT/kernel/profile" "$tmp/profile"
    kmake M="$tmp/profile" tachyx_profile.s >"$tmp/profile.log" 2>&1 ||
        { cat "$tmp/profile.log" >&2; die "kbuild could not compile the layout profile"; }
    profile_dir=$tmp/profile-include
    mkdir -p "$profile_dir"
    bash "$TACHYX_ROOT/kernel/profile/gen_profile.sh" "$tmp/profile/tachyx_profile.s" "$(basename "$kdir")" \
        "$profile_dir/tachyx_kernel_profile.h"
fi
[[ -f "$profile_dir/tachyx_kernel_profile.h" ]] || die "no tachyx_kernel_profile.h in $profile_dir"
# Each object must fit this kernel, by the layout record it carries.
for o in "${objects[@]}"; do
    if ! bash "$TACHYX_ROOT/kernel/profile/tachyx_layout.sh" compare "$o" "$profile_dir/tachyx_kernel_profile.h" \
        "$(basename "$o")" >"$tmp/fit" 2>&1; then
        cat "$tmp/fit" >&2
        die "$o does not fit $(basename "$kdir") (its layout record against the kernel's profile)"
    fi
done

# ---------------------------------------------- our declarations, as C
cc=${cross}gcc
command -v "$cc" >/dev/null 2>&1 || die "no C compiler $cc"
pflags=(-x c -std=gnu11 -nostdinc -ffreestanding -DTACHYX_KERNEL_PROFILE -I"$profile_dir" -I"$TACHYX_ROOT")
decls_read "$tmp" "$cc" "${pflags[@]}" -- ext_timer.h kernel.h nbuff.h netdevice.h sched.h wait.h zellog.h ||
    die "our declarations do not read as C for $arch"

# ------------------------------------------------------- what to check
if [[ -f "$kdir/Module.symvers" ]]; then
    awk '{print $2}' "$kdir/Module.symvers" | sort -u >"$tmp/exports"
elif [[ -n "${TACHYX_SYSTEM_MAP:-}" || -f "$kdir/System.map" ]]; then
    sed -n 's/^[0-9a-fA-F]* [^ ]* __ksymtab_\(.*\)$/\1/p' "${TACHYX_SYSTEM_MAP:-$kdir/System.map}" | sort -u >"$tmp/exports"
else
    die "$kdir has no Module.symvers and no System.map (set TACHYX_SYSTEM_MAP)"
fi
[[ -s "$tmp/exports" ]] || die "no exported symbols found for $kdir"
fname() { sed -E 's/^[^(]*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*/\1/' <<<"$1"; }
declared=$(while read -r p; do fname "$p"; done <"$tmp/protos" | sort -u)
if ((${#objects[@]} > 0)); then
    wanted=$(for o in "${objects[@]}"; do LC_ALL=C "${cross}nm" -u "$o" | awk '{print $NF}'; done | sort -u)
else
    wanted=$declared
fi
check=() undeclared=() not_kernel=()
for s in $wanted; do
    # Not the kernel's: the platform's (checked against --platform) or the
    # service core's (tachyx_g, tachyx_hw_generator_enable: declared in
    # tachyx_cpu.h, which the service core's own C includes).
    grep -qxF "$s" "$tmp/exports" || { not_kernel+=("$s"); continue; }
    if grep -qxF "$s" <<<"$declared"; then
        check+=("$s")
    else
        undeclared+=("$s")
    fi
done
((${#check[@]} > 0)) || die "no kernel function to check (objects: ${objects[*]:-none})"
extra="TACHYX_PROFILE_REFERENCES_${arch}[@]"
for s in "${undeclared[@]}"; do
    ok=0
    for pattern in "${!extra}"; do
        # shellcheck disable=SC2053
        [[ "$s" == $pattern ]] && ok=1
    done
    ((ok)) || die "the object references the kernel's $s, which platform/ does not declare"
done

# ------------------------------------------- the check against the kernel
mkdir -p "$tmp/abi"
{
    echo "/* Generated by scripts/check/abi.sh from platform/: each kernel function the"
    echo " * layer calls, as we declare it, against the kernel's own declaration. */"
    for h in linux/kernel.h linux/kthread.h linux/sched.h linux/wait.h linux/skbuff.h linux/netdevice.h \
        linux/string.h linux/printk.h linux/slab.h; do
        echo "#include <$h>"
    done
    # Our typedefs under names of their own.
    decls_typedefs_renamed "$tmp"
    for s in "${check[@]}"; do
        proto=$(decls_prototype "$tmp" "$s")
        # Every identifier must be a keyword, a struct tag, one of our simple
        # typedefs or the function's name.
        decl=$(decls_renamed "$tmp" "$s" "$proto") ||
            die "the declaration of $s uses $decl, which is no simple typedef of ours: $proto"
        echo "extern $decl;"
        echo "_Static_assert(__builtin_types_compatible_p(__typeof__($s), __typeof__(tachyx_abi_$s)),"
        echo "               \"ABI mismatch: $s: the kernel's type differs from ours: $proto\");"
    done
} >"$tmp/abi/tachyx_abi.c"
# The public header as kernel C: first in its file, with the kernel's flags,
# W=1 (-Wextra and more, as far as the kernel's own headers pass it) and
# -Werror.
cp "$TACHYX_ROOT/cpu/tachyx_cpu.h" "$tmp/abi/"
printf '#include "tachyx_cpu.h"\n#include <linux/module.h>\n' >"$tmp/abi/tachyx_header.c"
printf 'obj-m := tachyx_abi.o tachyx_header.o\nccflags-y := -Werror\n' >"$tmp/abi/Kbuild"
((print)) && cat "$tmp/abi/tachyx_abi.c"
if ! kmake M="$tmp/abi" W=1 tachyx_header.o >"$tmp/header.log" 2>&1; then
    sed 's/^/  /' "$tmp/header.log" | head -n 40 >&2
    die "cpu/tachyx_cpu.h does not compile as kernel C against $(basename "$kdir")"
fi
if ! kmake M="$tmp/abi" tachyx_abi.o >"$tmp/abi.log" 2>&1; then
    grep -E 'error|warning' "$tmp/abi.log" | sed 's/^/  /' | head -n 40 >&2
    for s in "${check[@]}"; do
        grep -q "ABI mismatch: $s:" "$tmp/abi.log" && echo "check_abi: mismatch: $s" >&2
    done
    die "kernel function types differ from our declarations, or the check does not compile (generated: see above)"
fi
echo "check_abi: $(basename "$kdir") ($arch): cpu/tachyx_cpu.h compiles alone as kernel C (W=1, -Werror)"
echo "check_abi: $(basename "$kdir") ($arch): ${#check[@]} kernel functions declared with the kernel's types: ${check[*]}"
if ((${#undeclared[@]} > 0)); then
    echo "check_abi: not C declarations of ours (compiler or inline-assembly references): ${undeclared[*]}"
fi
platform_syms=()
for s in "${not_kernel[@]}"; do
    [[ "$s" == tachyx_g || "$s" == tachyx_hw_generator_enable ]] || platform_syms+=("$s")
done
if ((${#platform_syms[@]} > 0)); then
    if [[ -n "$platform_dir" ]]; then
        # The declarations the object was built against: the build's
        # include/ when it has them, else this tree's platform/.
        pinc=$profile_dir
        if [[ ! -f "$pinc/platform/ext_timer.h" ]]; then
            pinc=$tmp/platform-include
            mkdir -p "$pinc/cpu"
            cp -r "$TACHYX_ROOT/platform" "$pinc/"
            cp "$TACHYX_ROOT/cpu/tachyx_cpu.h" "$pinc/cpu/"
            cp "$profile_dir/tachyx_kernel_profile.h" "$pinc/"
        fi
        bash "$TACHYX_ROOT/scripts/check/platform.sh" "$kdir" "$arch" "$cross" "$pinc" "$platform_dir" ||
            die "the platform implementation $platform_dir does not match our declarations"
    else
        echo "check_abi: not the kernel's and not type-checked (give --platform DIR): ${platform_syms[*]}"
    fi
fi
