#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Proves that a relocatable object is what a firmware team can link into its
# service module.
#
# Usage: scripts/check/objects.sh [--kernel-profile[=PROFILE.h]] [--endian little|big] TARGET OBJECT
#        (--kernel-profile PROFILE.h says the same as =PROFILE.h; --profile
#        PROFILE.h compares the record with that kernel's profile alone, for
#        an object of any build, a shipped one too)
#   TARGET  ARCH-CONFIG: arm-full, arm-reduced, mips-full, mips-reduced,
#           x86_64-full, x86_64-reduced (ELF32 LE ARM, ELF32 MIPS big-endian
#           unless --endian little, ELF64 LE x86-64), with the configuration's
#           platform interfaces
#   --kernel-profile  the object was built with a kernel's layout profile: it
#           may also reference what such a build adds on that architecture
#           (scripts/lib.sh: TACHYX_PROFILE_REFERENCES_*); with =PROFILE.h (a
#           kernel's tachyx_kernel_profile.h) its layout record must also fit
#           that kernel: "does not fit" names each field, the object's value
#           and the kernel's
# Fails on: no readable layout record (.note.tachyx.layout, digest checked)
# or one of another configuration, byte order or pointer size, or of a
# device-layout build under --kernel-profile (and the reverse); a wrong ELF class, byte order, machine or type; a global defined
# symbol other than the eight exported functions, or one of them missing; an
# undefined symbol outside the allowed set; a static-constructor, exception or
# unwind section; construct/destruct outside the kernel init/exit sections.
# Prints the object's section sizes and undefined symbols.
set -uo pipefail
# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

usage() {
    sed -n '2,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'
}
kernel_profile=0
profile=""
endian=""
while (($# > 0)); do
    case "$1" in
    --kernel-profile)
        kernel_profile=1
        shift
        # A profile header may follow (a TARGET never ends in .h).
        if [[ "${1:-}" == *.h && -f "${1:-}" ]]; then profile=$1; shift; fi
        ;;
    --kernel-profile=*) kernel_profile=1; profile=${1#*=}; shift ;;
    --profile) profile=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --endian) endian=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    -h | --help) usage; exit 0 ;;
    --*) echo "check_objects: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
    esac
done
if (($# != 2)); then
    usage >&2
    exit 2
fi
target=$1
obj=$2
fail=0
bad() { echo "FAIL $obj: $*"; fail=1; }

arch=${target%-*}
config=${target##*-}
case "$arch" in
arm) want_class=ELF32; want_machine="ARM"; default_endian=little ;;
mips) want_class=ELF32; want_machine="MIPS R3000"; default_endian=big ;;
x86_64) want_class=ELF64; want_machine="Advanced Micro Devices X86-64"; default_endian=little ;;
*) echo "check_objects: unknown target $target" >&2; usage >&2; exit 2 ;;
esac
case "$config" in
full) allowed=("${TACHYX_FULL_REFERENCES[@]}") ;;
reduced) allowed=("${TACHYX_REDUCED_REFERENCES[@]}") ;;
*) echo "check_objects: unknown target $target" >&2; usage >&2; exit 2 ;;
esac
if ((kernel_profile)) && [[ "$config" == full ]]; then
    extra="TACHYX_PROFILE_REFERENCES_${arch}[@]"
    allowed+=("${!extra}")
fi
endian=${endian:-$default_endian}
case "$endian" in
little | big) want_data="$endian endian" ;;
*) echo "check_objects: --endian little or big" >&2; exit 2 ;;
esac

[ -f "$obj" ] || { echo "FAIL: no object $obj"; exit 1; }
header=$(LC_ALL=C readelf -h "$obj" 2>/dev/null) || { echo "FAIL $obj: not an ELF object"; exit 1; }
grep -q "Class:[[:space:]]*$want_class" <<<"$header" || bad "not ELF class ${want_class#ELF}"
grep -q "Data:.*$want_data" <<<"$header" || bad "byte order is not $want_data"
grep -q "Machine:[[:space:]]*$want_machine" <<<"$header" || bad "machine is not $want_machine"
grep -q 'Type:[[:space:]]*REL' <<<"$header" || bad "not a relocatable object"

# The layout record: readable, of this configuration, byte order and class.
layout=$TACHYX_ROOT/kernel/profile/tachyx_layout.sh
if record=$(bash "$layout" record "$obj" 2>&1); then
    grep -qx "config $config" <<<"$record" || bad "its layout record is of the $(sed -n 's/^config //p' <<<"$record") configuration"
    build=$(sed -n 's/^build //p' <<<"$record")
    if ((kernel_profile)); then
        [[ "$build" == kernel-profile ]] || bad "its layout record says it was built for $build, not for a kernel's profile"
    else
        [[ "$build" == device-layout-* ]] || bad "its layout record says it was built for a kernel's profile (--kernel-profile)"
    fi
    want_be=0
    [[ "$endian" == big ]] && want_be=1
    grep -q "^BIG_ENDIAN $want_be " <<<"$record" || bad "its layout record is not of $endian-endian byte order"
    want_ptr=4
    [[ "$want_class" == ELF64 ]] && want_ptr=8
    grep -q "^POINTER_SIZE $want_ptr " <<<"$record" || bad "its layout record is not of $want_ptr-byte pointers"
    if [[ -n "$profile" ]]; then
        [[ -f "$profile" ]] || { echo "check_objects: no profile $profile" >&2; exit 2; }
        fit=$(bash "$layout" compare "$obj" "$profile" "$(basename "$obj")" 2>&1) || bad "${fit#*: }"
    fi
else
    bad "$record"
fi

syms=$(LC_ALL=C readelf -sW "$obj")
# Global or weak symbols defined in the object (section index not UND/ABS).
defined=$(awk '$1 ~ /^[0-9]+:$/ && ($5=="GLOBAL" || $5=="WEAK" || $5=="UNIQUE") && $7!="UND" {print $8}' <<<"$syms" | sort -u)
undefined=$(awk '$1 ~ /^[0-9]+:$/ && $7=="UND" && $8!="" {print $8}' <<<"$syms" | sort -u)

is_allowed() {
    local pattern
    for pattern in "${allowed[@]}"; do
        # shellcheck disable=SC2053
        [[ "$1" == $pattern ]] && return 0
    done
    return 1
}
for s in $defined; do
    [[ " ${TACHYX_EXPORTED_FUNCTIONS[*]} " == *" $s "* ]] || bad "global symbol $s is not an exported function"
done
for s in "${TACHYX_EXPORTED_FUNCTIONS[@]}"; do
    grep -qx "$s" <<<"$defined" || bad "exported function $s is missing"
done
for s in $undefined; do
    is_allowed "$s" || bad "undefined symbol $s is not an allowed platform interface"
done

sections=$(LC_ALL=C readelf -SW "$obj")
for sec in .init_array .ctors .eh_frame .gcc_except_table .ARM.exidx; do
    grep -qE "\] ${sec//./\\.}( |$)" <<<"$sections" && bad "has section $sec"
done

# The lifecycle functions must sit in the kernel init/exit sections.
section_of() {
    local ndx
    ndx=$(awk -v s="$1" '$1 ~ /^[0-9]+:$/ && $8==s {print $7}' <<<"$syms" | head -n1)
    [ -n "$ndx" ] || return
    awk -v n="$ndx" '{ if (match($0, /\[ *[0-9]+\]/)) { i=substr($0, RSTART+1, RLENGTH-2)+0; if (i==n) { sub(/^.*\] /, ""); print $1 } } }' <<<"$sections"
}
[ "$(section_of tachyx_cpu_construct)" = ".init.text" ] || bad "tachyx_cpu_construct is not in .init.text"
[ "$(section_of tachyx_cpu_destruct)" = ".exit.text" ] || bad "tachyx_cpu_destruct is not in .exit.text"

echo "== $obj ($target$( ((kernel_profile)) && echo ", kernel profile"))"
grep '^digest ' <<<"${record:-}" | awk '{printf "  layout record: %d fields, digest 0x%08x\n", n, $2} BEGIN {n = 0}' n="$(grep -c '^[A-Z]' <<<"${record:-}")"
LC_ALL=C size -A "$obj" 2>/dev/null | awk 'NR>2 && $2>0 {printf "  %-20s %8d\n", $1, $2}'
echo "  undefined: $(tr '\n' ' ' <<<"$undefined")"
if [ $fail -ne 0 ]; then
    exit 1
fi
echo "  OK"
