#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Builds the CPU layer's object for one particular kernel: the safe route for a
# stock or vendor kernel whose structures are not laid out as the shipped
# objects expect. Runs on the build host, never in a kernel.
#
# Usage: scripts/build_for_kernel.sh [options] KDIR ARCH CROSS_COMPILE CONFIG OUTDIR
#   KDIR           a configured kernel tree or a kernel headers directory: what
#                  `make -C KDIR M=...` builds external modules against
#   ARCH           arm | mips | x86_64 (the kernel's ARCH; x86_64 may be x86)
#   CROSS_COMPILE  the kernel's tool prefix, e.g. arm-linux-gnueabihf-;
#                  "" for the build host's own compiler
#   CONFIG         full | reduced (the reduced configuration has no CPU
#                  generator or analyzer)
#   OUTDIR         where the results go (created; files in it are replaced)
# KDIR must be an SMP kernel (CONFIG_SMP; ARM, MIPS and x86-64 alike: the
# layer's device references are per-CPU counts): a uniprocessor tree is
# refused first, in one line. KDIR must carry Module.symvers (a tree after
# `make modules` or a distribution's headers package) or give a System.map
# (TACHYX_SYSTEM_MAP): a tree after `make modules_prepare` alone has
# neither, and the check of the kernel's exports cannot run.
# Options:
#   --no-abi-check  skip scripts/check/abi.sh (the kernel function types)
#   --platform DIR  your platform implementation (the C sources that provide
#                   ext_timer_*, fkb_*, zelLog_logIsEnabled, ...; see
#                   kernel/platform): scripts/check/platform.sh type-checks it
#                   against the declarations the object is built against
#   --layout-only   only generate the profile and tell whether a shipped
#                   device object fits this kernel (step 1b), and name the
#                   kernels each is built for; writes nothing, exits 0 when
#                   one fits and 3 when none does
#   -h, --help      this text
# Environment:
#   TACHYX_CXX         the C++ compiler (default: the g++ of the compiler the
#                      kernel's build uses, else ${CROSS_COMPILE}g++; tried
#                      with GCC-built kernels only, a clang-built one is not)
#   TACHYX_SYSTEM_MAP  the kernel's System.map, when KDIR has no Module.symvers
#   TACHYX_MAKE_ARGS   more arguments for make -C KDIR (e.g. LLVM=1)
#
# Steps:
#  1. generates KDIR's layout profile: kernel/profile/tachyx_profile.c compiled
#     by kbuild against KDIR's headers; its markers become
#     tachyx_kernel_profile.h (offsets, sizes, constants, where the current
#     task is kept; no kernel header is copied);
#  1b. sets the profile against the layouts the shipped device objects were
#     built with (scripts/check/layout.sh) and prints, per shipped object of
#     this architecture, whether it fits this kernel or which offsets,
#     constants or conventions differ: an object that does not fit corrupts
#     memory silently;
#  2. takes from that same kbuild compile the code-generation flags that
#     must match the kernel: byte order, instruction set, ABI and float ABI,
#     code model, long calls for MIPS modules, x86-64's red zone, SSE and
#     mitigation (retpoline, return thunk, IBT) flags; nothing else of the
#     kernel's flags;
#  3. builds cpu/tachyx_cpu.cpp freestanding (scripts/lib.sh) with those
#     flags and the profile (-DTACHYX_KERNEL_PROFILE);
#  4. checks it: scripts/check/objects.sh for the target (--kernel-profile),
#     every symbol it needs from the kernel exported by KDIR's Module.symvers
#     (or System.map), and scripts/check/abi.sh (each referenced kernel
#     function has the type our declarations give it);
#  5. writes into OUTDIR:
#       tachyx_cpu_layer.o                  the layer's object
#       include/tachyx_cpu.h                the public header (kernel C and C++)
#       include/tachyx_kernel_profile.h     the profile the object was built with
#       include/platform/, include/cpu/     the platform declarations it was
#                                           built against
#       tachyx_layout.sh, profile/          the layout guard the fragment runs
#       tachyx_layer.kbuild                 the Kbuild fragment that links the
#                                           object into a module as a prebuilt
#                                           object behind a layout guard
#                                           (see its first lines); build with
#                                           make -C KDIR ARCH=.. CROSS_COMPILE=..
#                                           M=$PWD TACHYX_LAYER_DIR=OUTDIR modules
#       tachyx_layer.info                   kernel release, architecture,
#                                           configuration, flags, and the
#                                           object's references by provider
# Exit status: 0 built and checked; 1 a build step or a check failed; 2 bad
# arguments. Prints "build_for_kernel: OK OUTDIR/tachyx_cpu_layer.o" last on
# success.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$TACHYX_ROOT

usage() { sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
die() { echo "build_for_kernel: $*" >&2; exit 1; }
bad_usage() { echo "build_for_kernel: $*" >&2; echo "usage: scripts/build_for_kernel.sh [options] KDIR ARCH CROSS_COMPILE full|reduced OUTDIR (--help)" >&2; exit 2; }

abi_check=1
layout_only=0
platform_dir=""
while (($# > 0)); do
    case "$1" in
    --no-abi-check) abi_check=0; shift ;;
    --layout-only) layout_only=1; shift ;;
    --platform) platform_dir=${2:-}; [[ -d "$platform_dir" ]] || bad_usage "--platform needs a directory"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) bad_usage "unknown option $1" ;;
    *) break ;;
    esac
done
(($# == 5)) || bad_usage "five arguments expected, $# given"
kdir=$1 arch=$2 cross=$3 config=$4 outdir=$5

[[ -d "$kdir" && -f "$kdir/Makefile" ]] || bad_usage "KDIR $kdir is no kernel tree or headers directory (no Makefile)"
kdir=$(cd "$kdir" && pwd)
case "$arch" in
arm | mips) ;;
x86 | x86_64) arch=x86_64 ;;
*) bad_usage "ARCH $arch: arm, mips or x86_64" ;;
esac
case "$config" in
full | reduced) ;;
*) bad_usage "CONFIG $config: full or reduced" ;;
esac
[[ -n "$outdir" ]] || bad_usage "OUTDIR is empty"
if ((!layout_only)); then
    # Checked before the build starts: a long build must not fail at the end.
    mkdir -p "$outdir" || die "cannot create $outdir"
    outdir=$(cd "$outdir" && pwd)
    [[ -w "$outdir" ]] || die "$outdir is not writable"
fi
kbuild_arch=$arch
[[ "$arch" == x86_64 ]] && kbuild_arch=x86

# The layer needs an SMP kernel: its device references are per-CPU counts
# reached through the SMP per-CPU offset (TPIDRPRW on ARMv7, the per-CPU
# offsets on MIPS, %gs on x86-64). Said first, before a build could fail
# for that reason in ten other ways.
if [[ -f "$kdir/include/generated/autoconf.h" ]]; then
    grep -q '^#define CONFIG_SMP 1$' "$kdir/include/generated/autoconf.h" ||
        die "$kdir is a uniprocessor kernel (CONFIG_SMP is off): the layer needs an SMP kernel"
elif [[ -f "$kdir/.config" ]]; then
    grep -q '^CONFIG_SMP=y$' "$kdir/.config" ||
        die "$kdir is a uniprocessor kernel (CONFIG_SMP is off): the layer needs an SMP kernel"
else
    die "$kdir is not configured (no .config, no include/generated/autoconf.h)"
fi

# The release modules are built for (their vermagic): UTS_RELEASE.
release=""
if [[ -f "$kdir/include/generated/utsrelease.h" ]]; then
    release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h")
fi
[[ -n "$release" ]] || die "$kdir is not configured and prepared (no include/generated/utsrelease.h)"
if ((layout_only)); then
    echo "build_for_kernel: kernel $release, $arch: the shipped objects' fit only"
else
    echo "build_for_kernel: kernel $release, $arch, $config configuration, into $outdir"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/include" "$tmp/out/include"

kmake() {
    # shellcheck disable=SC2086
    make -s -C "$kdir" ARCH="$kbuild_arch" CROSS_COMPILE="$cross" ${TACHYX_MAKE_ARGS:-} "$@"
}

# ------------------------------------------------------------- 1. profile
cp -r "$root/kernel/profile" "$tmp/profile"
kmake M="$tmp/profile" tachyx_profile.s >"$tmp/profile.log" 2>&1 || {
    cat "$tmp/profile.log" >&2
    die "kbuild could not compile the layout profile against $kdir"
}
bash "$root/kernel/profile/gen_profile.sh" "$tmp/profile/tachyx_profile.s" "$release" \
    "$tmp/out/include/tachyx_kernel_profile.h"
profile=$tmp/out/include/tachyx_kernel_profile.h
kp() { sed -n "s/^#define TACHYX_KP_$1 (\(-\{0,1\}[0-9]*\))$/\1/p" "$profile"; }

# ------------------------------------------- 1b. the shipped objects' fit
rc=0
bash "$root/scripts/check/layout.sh" "$profile" "$arch" "$cross" >"$tmp/fit" 2>&1 || rc=$?
((rc == 0 || rc == 3)) || { cat "$tmp/fit" >&2; die "the layout comparison failed"; }
mapfile -t fit_report <"$tmp/fit"
echo "  shipped objects against this kernel's profile:"
printf '    %s\n' "${fit_report[@]}"
if ((layout_only)); then
    exit "$rc"
fi

# --------------------------------------------------------------- 2. flags
# The command kbuild ran for the profile is in its .cmd file: the kernel's own
# compiler and flags for a module object.
cmdfile=$tmp/profile/.tachyx_profile.s.cmd
[[ -f "$cmdfile" ]] || die "kbuild left no command file for the profile"
read -r -a kcmd <<<"$(sed -n 's/^\(saved\)\{0,1\}cmd_[^ ]* := //p' "$cmdfile" | head -n 1)"
((${#kcmd[@]} > 1)) || die "no compile command in $cmdfile"
kflags=()
for ((i = 1; i < ${#kcmd[@]}; i++)); do
    f=${kcmd[$i]}
    case "$f" in
    -mstack-protector-guard* | -mrecord-mcount | -mfentry | -mno-fdpic) ;; # tracing, stack protector
    -m*) kflags+=("$f") ;;
    -EB | -EL) kflags+=("$f") ;;
    -G) kflags+=("$f" "${kcmd[$((i + 1))]}"); i=$((i + 1)) ;;
    -G*) kflags+=("$f") ;;
    -fno-pic | -fno-PIC | -fno-pie | -fno-PIE | -fshort-wchar | -fno-jump-tables | -fcf-protection* | \
        -ffixed-* | -fcall-used-* | -fcall-saved-*) kflags+=("$f") ;;
    esac
done

# What the profile says the kernel was built with must be in those flags.
has_flag() { [[ " ${kflags[*]} " == *" $1"* ]]; }
if [[ "$arch" == x86_64 ]]; then
    [[ "$(kp X86_RETPOLINE)" != 1 ]] || has_flag -mindirect-branch=thunk-extern ||
        die "the kernel has retpolines but its module flags carry no -mindirect-branch=thunk-extern"
    [[ "$(kp X86_RETHUNK)" != 1 ]] || has_flag -mfunction-return=thunk-extern ||
        die "the kernel has return thunks but its module flags carry no -mfunction-return=thunk-extern"
    [[ "$(kp X86_KERNEL_IBT)" != 1 ]] || has_flag -fcf-protection=branch ||
        die "the kernel has IBT but its module flags carry no -fcf-protection=branch"
    has_flag -mcmodel=kernel && has_flag -mno-red-zone || die "no kernel code model in the module flags"
fi
# A 32-bit MIPS module lies in mapped space, far from the kernel's code: it
# calls the kernel through long calls (kbuild's module flags carry them).
if [[ "$arch" == mips && "$(kp POINTER_SIZE)" == 4 ]] && ! has_flag -mlong-calls; then
    kflags+=(-mlong-calls)
fi
if [[ "$(kp BIG_ENDIAN)" == 1 ]] && ! has_flag -mbig-endian && ! has_flag -EB; then
    [[ "$arch" == mips ]] && kflags+=(-EB) || kflags+=(-mbig-endian)
fi

if [[ -n "${TACHYX_CXX:-}" ]]; then
    cxx=$TACHYX_CXX
else
    kcc=${kcmd[0]}
    cxx=${kcc%gcc*}g++${kcc##*gcc}
    [[ "$kcc" == *gcc* ]] && command -v "$cxx" >/dev/null 2>&1 || cxx=${cross}g++
fi
command -v "$cxx" >/dev/null 2>&1 || die "no C++ compiler $cxx (set TACHYX_CXX)"

# --------------------------------------------------------------- 3. build
defs=(-DTACHYX_KERNEL_PROFILE)
[[ "$config" == reduced ]] && defs+=(-DTACHYX_CPU_REDUCED)
obj=$tmp/out/tachyx_cpu_layer.o
"$cxx" "${TACHYX_FREESTANDING_FLAGS[@]}" "${kflags[@]}" -fshort-wchar "${defs[@]}" \
    -I"$tmp/out/include" -I"$root" -MD -MF "$tmp/layer.d" -c "$root/cpu/tachyx_cpu.cpp" -o "$obj" ||
    die "the layer does not build for $release (flags: ${kflags[*]})"
# The platform declarations the object was built against, as it included
# them (scripts/check/platform.sh sets a platform implementation against
# them); platform/tachyx_core.h reaches the public header as ../cpu/.
while read -r dep; do
    rel=${dep#"$root"/}
    mkdir -p "$tmp/out/include/$(dirname "$rel")"
    cp "$dep" "$tmp/out/include/$rel"
done < <(sed 's/[\\:]/ /g' "$tmp/layer.d" | tr ' ' '\n' | grep -E "^$root/platform/" | sort -u)
mkdir -p "$tmp/out/include/cpu"
cp "$root/cpu/tachyx_cpu.h" "$tmp/out/include/cpu/tachyx_cpu.h"
# The object's own record must fit the profile it was built with.
bash "$root/kernel/profile/tachyx_layout.sh" compare "$obj" "$profile" tachyx_cpu_layer.o >"$tmp/self" 2>&1 ||
    { cat "$tmp/self" >&2; die "the object's layout record does not match the profile it was built with"; }
echo "  $(cat "$tmp/self")"

# --------------------------------------------------------------- 4. checks
endian=little
[[ "$(kp BIG_ENDIAN)" == 1 ]] && endian=big
bash "$root/scripts/check/objects.sh" --kernel-profile="$profile" --endian "$endian" "$arch-$config" "$obj" ||
    die "the object check failed"

# Exports of the kernel: Module.symvers ("CRC NAME MODULE ..."), else the
# System.map's __ksymtab_NAME entries.
if [[ -f "$kdir/Module.symvers" ]]; then
    awk '{print $2}' "$kdir/Module.symvers" | sort -u >"$tmp/exports"
    exports_from="$kdir/Module.symvers"
elif [[ -n "${TACHYX_SYSTEM_MAP:-}" || -f "$kdir/System.map" ]]; then
    map=${TACHYX_SYSTEM_MAP:-$kdir/System.map}
    [[ -f "$map" ]] || die "no System.map at $map"
    sed -n 's/^[0-9a-fA-F]* [^ ]* __ksymtab_\(.*\)$/\1/p' "$map" | sort -u >"$tmp/exports"
    exports_from=$map
else
    die "$kdir has no Module.symvers and no System.map (set TACHYX_SYSTEM_MAP)"
fi
[[ -s "$tmp/exports" ]] || die "no exported symbols in $exports_from"
from_kernel=() from_platform=() missing=()
while read -r s; do
    if grep -qxF "$s" "$tmp/exports"; then
        from_kernel+=("$s")
    elif [[ " ${TACHYX_PLATFORM_SERVICES[*]} " == *" $s "* ]]; then
        from_platform+=("$s")
    else
        missing+=("$s")
    fi
done < <(LC_ALL=C "${cross}nm" -u "$obj" | awk '{print $NF}' | sort -u)
echo "  from the kernel ($exports_from): ${from_kernel[*]:-none}"
echo "  from the platform and the service module: ${from_platform[*]:-none}"
((${#missing[@]} == 0)) || die "the kernel does not export what the object needs: ${missing[*]}"

if ((abi_check)); then
    if [[ -f "$root/scripts/check/abi.sh" ]]; then
        pargs=()
        [[ -n "$platform_dir" ]] && pargs+=(--platform "$platform_dir")
        bash "$root/scripts/check/abi.sh" --profile-dir "$tmp/out/include" "${pargs[@]}" "$kdir" "$arch" "$cross" "$obj" ||
            die "the ABI check failed"
    else
        echo "  (no ABI check in this tree)"
    fi
fi

# --------------------------------------------------------------- 5. outputs
cp "$root/cpu/tachyx_cpu.h" "$tmp/out/include/tachyx_cpu.h"
# The Kbuild fragment, from its template; the layout guard's files beside it.
fragment=$(<"$root/kernel/profile/tachyx_layer.kbuild")
fragment=${fragment//@RELEASE@/"$release"}
fragment=${fragment//@ARCH@/"$arch"}
fragment=${fragment//@KBUILD_ARCH@/"$kbuild_arch"}
fragment=${fragment//@CROSS@/"$cross"}
fragment=${fragment//@CONFIG@/"$config"}
fragment=${fragment//@OUTDIR@/"$outdir"}
printf '%s\n' "$fragment" >"$tmp/out/tachyx_layer.kbuild"
mkdir -p "$tmp/out/profile"
cp "$root/kernel/profile/tachyx_layout.sh" "$tmp/out/tachyx_layout.sh"
cp "$root/kernel/profile/tachyx_layout_guard.c" "$root/kernel/profile/tachyx_layout_kernel.h" "$tmp/out/profile/"
{
    echo "release $release"
    echo "arch $arch"
    echo "config $config"
    echo "kdir $kdir"
    echo "compiler $cxx"
    echo "kernel_flags ${kflags[*]}"
    echo "from_kernel ${from_kernel[*]:-}"
    echo "from_platform ${from_platform[*]:-}"
    echo "exports_from $exports_from"
    printf 'shipped %s\n' "${fit_report[@]}"
} >"$tmp/out/tachyx_layer.info"

# Each file is written under a temporary name in OUTDIR, then renamed.
mkdir -p "$outdir/include"
while IFS= read -r f; do
    mkdir -p "$outdir/$(dirname "$f")"
    cp "$tmp/out/$f" "$outdir/$f.tmp.$$"
    mv -f "$outdir/$f.tmp.$$" "$outdir/$f"
done < <(cd "$tmp/out" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
echo "build_for_kernel: OK $outdir/tachyx_cpu_layer.o"
