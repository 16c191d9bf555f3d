#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Type-checks a platform implementation against the platform declarations a
# layer object was built against: every platform function the layer calls
# (the buffer, timer and log services, printk and do_gettimeofday where the
# platform gives them), the constants whose values the layer passes or tests
# (EXT_TIMER_MODE_PERIODIC, the fast buffer's master bound and length mask,
# the log module number and levels, ...) and the records it reads (the
# fast-buffer descriptor, the log registry's entry, the time of day). Runs on
# the build host; the check is compiled by kbuild with the kernel's compiler
# and flags, against KDIR's headers. No kernel header is copied.
#
# Usage: scripts/check/platform.sh [--plant] [--names FILE] [--source FILE]...
#                                  KDIR ARCH CROSS_COMPILE INCLUDE PLATFORM_DIR
#   KDIR, ARCH, CROSS_COMPILE  as for scripts/build_for_kernel.sh
#   INCLUDE       the declarations the object was built against:
#                 build_for_kernel.sh's OUTDIR/include (platform/*.h there)
#   PLATFORM_DIR  the platform implementation (kernel/platform is the worked
#                 one); its C sources are compiled as they are, and the check
#                 follows them in the same translation unit
#   --source FILE the files that declare the interfaces (C sources or
#                 headers, compiled in this order; default: PLATFORM_DIR/*.c)
#   --names FILE  what the layer's names are called in the implementation:
#                 lines "OURS THEIRS" (a record's typedef or struct tag, a
#                 constant's macro); default PLATFORM_DIR/tachyx_platform.names
#                 when it exists; a name not listed is the same in both
#   --plant       proves the check itself on a copy of kernel/platform with
#                 three mismatches planted (EXT_TIMER_MODE_PERIODIC 1, a timer
#                 callback taking a const pointer, the fast-buffer
#                 descriptor's first two words swapped); succeeds only when
#                 each is named
# Each function's type must be compatible with ours (records mapped to the
# implementation's names), each record member at our offset with our size,
# each constant the implementation names of our value. A constant the
# implementation does not name is listed as not checked.
# Exit status: 0 everything matches; 1 a mismatch or a failure; 2 bad usage.
set -euo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
# shellcheck source=decls_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/decls_lib.sh"

usage() { sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; }
bad_usage() {
    echo "check_platform: $*" >&2
    echo "usage: scripts/check/platform.sh [--plant] [--names FILE] [--source FILE]... KDIR ARCH CROSS_COMPILE INCLUDE PLATFORM_DIR (--help)" >&2
    exit 2
}
die() { echo "check_platform: FAIL: $*" >&2; exit 1; }

plant=0 names="" sources=()
while (($# > 0)); do
    case "$1" in
    --plant) plant=1; shift ;;
    --names) names=${2:-}; [[ -f "$names" ]] || bad_usage "--names needs a file"; shift 2 ;;
    --source) [[ -f "${2:-}" ]] || bad_usage "--source needs a file"; sources+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) bad_usage "unknown option $1" ;;
    *) break ;;
    esac
done
(($# == 5)) || bad_usage "KDIR ARCH CROSS_COMPILE INCLUDE PLATFORM_DIR expected"
kdir=$1 arch=$2 cross=$3 inc=$4 pdir=$5
[[ -f "$kdir/Makefile" ]] || bad_usage "KDIR $kdir is no kernel tree or headers directory"
kdir=$(cd "$kdir" && pwd)
case "$arch" in
arm | mips) kbuild_arch=$arch ;;
x86 | x86_64) arch=x86_64 kbuild_arch=x86 ;;
*) bad_usage "ARCH $arch: arm, mips or x86_64" ;;
esac
[[ -f "$inc/platform/ext_timer.h" && -f "$inc/tachyx_kernel_profile.h" ]] ||
    bad_usage "INCLUDE $inc holds no platform declarations (build_for_kernel.sh's OUTDIR/include)"
inc=$(cd "$inc" && pwd)
[[ -d "$pdir" ]] || bad_usage "no platform directory $pdir"
pdir=$(cd "$pdir" && pwd)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ----------------------------------------------------------------- --plant
if ((plant)); then
    cp -r "$pdir" "$tmp/plat"
    c=$tmp/plat/tachyx_plat.c h=$tmp/plat/tachyx_plat.h
    [[ -f "$c" && -f "$h" ]] || die "--plant works on a copy of kernel/platform (tachyx_plat.c, tachyx_plat.h)"
    sed -i 's/^#define EXT_TIMER_MODE_PERIODIC 0$/#define EXT_TIMER_MODE_PERIODIC 1/' "$c"
    sed -i 's/^typedef void (\*ext_timer_callback_t)(void \*param);$/typedef void (*ext_timer_callback_t)(const void *param);/' "$c"
    # The descriptor's data pointer first, its user count second.
    awk '/^    unsigned long users_or_master;$/ && !done { held = $0; next }
         held != "" && /^    unsigned char \*data;$/ { print; print held; held = ""; done = 1; next } { print }' \
        "$h" >"$h.new" && mv "$h.new" "$h"
    grep -q '^#define EXT_TIMER_MODE_PERIODIC 1$' "$c" && grep -q '(const void \*param);$' "$c" &&
        [[ "$(grep -n 'users_or_master;$' "$h" | cut -d: -f1)" -gt "$(grep -n 'char \*data;$' "$h" | cut -d: -f1)" ]] ||
        die "--plant: the declarations to plant the mismatches in were not found in $pdir"
    args=()
    [[ -n "$names" ]] && args+=(--names "$names")
    rc=0
    bash "${BASH_SOURCE[0]}" "${args[@]}" "$kdir" "$arch" "$cross" "$inc" "$tmp/plat" >"$tmp/plant.log" 2>&1 || rc=$?
    missing=()
    for want in 'EXT_TIMER_MODE_PERIODIC' 'ext_timer_alloc_only' 'FkBuff_t.users_or_master'; do
        grep -q "platform mismatch: $want" "$tmp/plant.log" || missing+=("$want")
    done
    if ((rc == 1 && ${#missing[@]} == 0)); then
        grep 'platform mismatch:' "$tmp/plant.log" | sed 's/^/  /'
        echo "check_platform: the planted mismatches (a constant, a callback type, a record layout) are caught"
        exit 0
    fi
    cat "$tmp/plant.log"
    die "the planted mismatches were not all reported (exit $rc; not named: ${missing[*]:-none})"
fi

if [[ -z "$names" && -f "$pdir/tachyx_platform.names" ]]; then
    names=$pdir/tachyx_platform.names
fi
if ((${#sources[@]} == 0)); then
    for f in "$pdir"/*.c; do [[ -f "$f" ]] && sources+=("$f"); done
fi
((${#sources[@]} > 0)) || die "no C source in $pdir (give --source)"
# theirs NAME: the implementation's name for ours.
theirs() {
    local t=""
    [[ -n "$names" ]] && t=$(awk -v n="$1" '!/^#/ && NF >= 2 { name = $1; rest = $2; if ($1 == "struct") { name = $1 " " $2; rest = $3 (NF > 3 ? " " $4 : "") } else if (NF > 2) { rest = $2 " " $3 } if (name == n) { print rest; exit } }' "$names")
    echo "${t:-$1}"
}

# --------------------------------------------- our declarations, as C
cc=${cross}gcc
command -v "$cc" >/dev/null 2>&1 || die "no C compiler $cc"
pflags=(-x c -std=gnu11 -nostdinc -ffreestanding -DTACHYX_KERNEL_PROFILE -I"$inc")
decls_read "$tmp" "$cc" "${pflags[@]}" -- ext_timer.h kernel.h nbuff.h zellog.h ||
    die "the declarations in $inc do not read as C for $arch"

# Records (typedef or tag, our tag, members) and constants, with our values:
# compiled to assembly by the target's compiler against our declarations.
#   record NAME TAG  |  member RECORD MEMBER OFFSET SIZE  |  const NAME VALUE
records=("FkBuff_t|struct fkbuff|users_or_master data len_word mark priority recycle_context"
         "zelLog_entry_t|struct zelLog_entry|name"
         "struct kernel_timeval|struct kernel_timeval|tv_sec tv_usec")
constants=(EXT_TIMER_NUM_ANY EXT_TIMER_MODE_PERIODIC EXT_TIMER_MODE_ONESHOT FKB_MASTER_MIN FKB_LEN_MASK FKB_CLONE_POOL
           NBUFF_TAG_MASK NBUFF_TAG_SKB NBUFF_TAG_FKB TACHYX_LOG_ID ZELLOG_LEVEL_ERROR ZELLOG_LEVEL_INFO
           ZELLOG_LEVEL_DEBUG)
{
    cat "$tmp/decls.c"
    echo '#define M(name, value) __asm__ volatile("\n.ascii \"->" name " %0\"" : : "i"((long)(value)))'
    echo "void tachyx_platform_values(void);"
    echo "void tachyx_platform_values(void) {"
    for r in "${records[@]}"; do
        IFS='|' read -r rname _ members <<<"$r"
        echo "M(\"size $rname\", sizeof($rname));"
        for m in $members; do
            echo "M(\"offset $rname.$m\", __builtin_offsetof($rname, $m));"
            echo "M(\"msize $rname.$m\", sizeof((($rname *)0)->$m));"
        done
    done
    for k in "${constants[@]}"; do echo "M(\"const $k\", $k);"; done
    echo "}"
} >"$tmp/values.c"
"$cc" "${pflags[@]}" -S -O0 "$tmp/values.c" -o "$tmp/values.s" || die "the platform values do not compile for $arch"
value() { sed -n "s/^[[:space:]]*\\.ascii[[:space:]]*\"->$1 [#\$]\\{0,1\\}\\(-\\{0,1\\}[0-9][0-9]*\\)\".*/\\1/p" "$tmp/values.s"; }

# ------------------------------------------------------- the functions
symbols=()
for s in "${TACHYX_PLATFORM_SERVICES[@]}"; do
    [[ "$s" == tachyx_g || "$s" == tachyx_hw_generator_enable ]] || symbols+=("$s")
done
mkdir -p "$tmp/chk"
{
    echo "/* Generated by scripts/check/platform.sh: the platform implementation, then"
    echo " * the layer's declarations of what it provides, set against it. */"
    echo "#include <linux/kernel.h>"
    echo "#include <linux/stddef.h>"
    for f in "${sources[@]}"; do echo "#include \"$f\""; done
    decls_typedefs_renamed "$tmp"
    for s in "${symbols[@]}"; do
        proto=$(decls_prototype "$tmp" "$s")
        [[ -n "$proto" ]] || die "$inc declares no $s"
        decl=$proto
        # Records take the implementation's names; struct tags not listed
        # stay (the kernel's, or the same in both).
        for r in "${records[@]}"; do
            IFS='|' read -r rname _ _ <<<"$r"
            t=$(theirs "$rname")
            [[ "$t" == "$rname" && "$rname" != struct* ]] && t=$(awk -F'|' -v n="$rname" '$1 == n {print $2}' <<<"$(printf '%s\n' "${records[@]}")")
            decl=$(sed -E "s/(^|[^A-Za-z0-9_])$rname([^A-Za-z0-9_]|$)/\1$t\2/g" <<<"$decl")
        done
        decl=$(decls_renamed "$tmp" "$s" "$decl") ||
            die "the declaration of $s uses $decl, which is no simple typedef or record of ours: $proto"
        echo "extern $decl;"
        echo "_Static_assert(__builtin_types_compatible_p(__typeof__($s), __typeof__(tachyx_abi_$s)),"
        echo "               \"platform mismatch: $s: the implementation type differs from the layer declaration: $proto\");"
    done
    for r in "${records[@]}"; do
        IFS='|' read -r rname tag members <<<"$r"
        t=$(theirs "$rname")
        [[ "$t" == "$rname" && "$rname" != struct* ]] && t=$tag
        size=$(value "size $rname")
        echo "_Static_assert(sizeof($t) == $size, \"platform mismatch: $rname: $size bytes in the layer declarations, not in the implementation ($t)\");"
        for m in $members; do
            off=$(value "offset $rname.$m") msize=$(value "msize $rname.$m")
            echo "_Static_assert(offsetof($t, $m) == $off, \"platform mismatch: $rname.$m: at $off in the layer declarations, not in the implementation ($t)\");"
            [[ "$m" == len_word ]] && continue # the low 24 bits are the length; the word may be wider
            echo "_Static_assert(sizeof((($t *)0)->$m) == $msize, \"platform mismatch: $rname.$m: $msize bytes in the layer declarations, not in the implementation ($t)\");"
        done
    done
    for k in "${constants[@]}"; do
        v=$(value "const $k") t=$(theirs "$k")
        echo "#ifdef $t"
        echo "_Static_assert(($t) == ($v), \"platform mismatch: $k: $v in the layer declarations, not in the implementation ($t)\");"
        echo "#else"
        echo "#pragma message \"tachyx platform: not named by the implementation: $k\""
        echo "#endif"
    done
} >"$tmp/chk/tachyx_platform_check.c"
echo 'obj-m := tachyx_platform_check.o' >"$tmp/chk/Kbuild"
# shellcheck disable=SC2086
if ! make -s -C "$kdir" ARCH="$kbuild_arch" CROSS_COMPILE="$cross" ${TACHYX_MAKE_ARGS:-} M="$tmp/chk" \
    tachyx_platform_check.o >"$tmp/chk.log" 2>&1; then
    grep 'static assertion failed' "$tmp/chk.log" | grep -oE 'platform mismatch: [^"]*' | sort -u |
        sed 's/^/check_platform: /' >&2 || true
    grep -q 'platform mismatch:' "$tmp/chk.log" || grep -E 'error' "$tmp/chk.log" | head -n 20 | sed 's/^/  /' >&2
    die "the platform implementation in $pdir does not match the declarations in $inc"
fi
unchecked=$(grep -oE 'not named by the implementation: [A-Z_0-9]+' "$tmp/chk.log" | awk '{print $NF}' | sort -u | tr '\n' ' ')
echo "check_platform: $pdir against $inc ($arch, $(basename "$kdir")): ${#symbols[@]} functions, ${#records[@]} records and $((${#constants[@]} - $(wc -w <<<"$unchecked"))) constants match: ${symbols[*]}"
[[ -z "$unchecked" ]] || echo "check_platform: constants the implementation does not name (not checked): $unchecked"
