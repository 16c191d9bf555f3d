#!/usr/bin/env bash
# Proves that a relocatable object is what a firmware team can link into its
# service module. Usage: scripts/check_objects.sh PROFILE OBJECT
#   PROFILE arm-full      ELF32 LE ARM, the full configuration's platform interfaces
#   PROFILE mips-reduced  ELF32 BE MIPS, the reduced configuration's interfaces
# Fails on: a wrong ELF class, byte order, machine or type; a global defined
# symbol other than the eight exported functions, or one of them missing; an
# undefined symbol outside the allowed set; a static-constructor, exception or
# unwind section; construct/destruct outside the kernel init/exit sections.
# Prints the object's section sizes and undefined symbols.
set -uo pipefail
profile=${1:?profile}
obj=${2:?object}
fail=0
bad() { echo "FAIL $obj: $*"; fail=1; }

exported="tachyx_cpu_construct tachyx_cpu_destruct tachyx_parser tachyx_cpu_generator_enable
tachyx_cpu_generator_disable tachyx_cpu_analyzer_enable tachyx_cpu_analyzer_disable tachyx_cpu_get_result"
case "$profile" in
arm-full)
    want_machine="ARM"; want_data="little endian"
    allowed="printk kthread_create_on_node wake_up_process kthread_should_stop kthread_stop
__init_waitqueue_head prepare_to_wait_event schedule finish_wait __wake_up do_gettimeofday skb_clone
skb_pull memmove memset fkb_alloc fkb_free dev_kfree_skb_thread skb_bypass_hw_features
ext_timer_alloc_only ext_timer_set_period ext_timer_set_mode ext_timer_start ext_timer_stop
ext_timer_free zelLog_logIsEnabled tachyx_g tachyx_hw_generator_enable" ;;
mips-reduced)
    want_machine="MIPS R3000"; want_data="big endian"
    allowed="printk zelLog_logIsEnabled do_gettimeofday memmove memset skb_pull dev_kfree_skb_thread
fkb_free skb_bypass_hw_features tachyx_g tachyx_hw_generator_enable" ;;
*) echo "unknown profile $profile"; exit 2 ;;
esac

[ -f "$obj" ] || { echo "FAIL: no object $obj"; exit 1; }
header=$(LC_ALL=C readelf -h "$obj") || { echo "FAIL $obj: not an ELF object"; exit 1; }
grep -q 'Class:[[:space:]]*ELF32' <<<"$header" || bad "not ELF class 32"
grep -q "Data:.*$want_data" <<<"$header" || bad "byte order is not $want_data"
grep -q "Machine:[[:space:]]*$want_machine" <<<"$header" || bad "machine is not $want_machine"
grep -q 'Type:[[:space:]]*REL' <<<"$header" || bad "not a relocatable object"

syms=$(LC_ALL=C readelf -sW "$obj")
# Global or weak symbols defined in the object (section index not UND/ABS).
defined=$(awk '$1 ~ /^[0-9]+:$/ && ($5=="GLOBAL" || $5=="WEAK" || $5=="UNIQUE") && $7!="UND" {print $8}' <<<"$syms" | sort -u)
undefined=$(awk '$1 ~ /^[0-9]+:$/ && $7=="UND" && $8!="" {print $8}' <<<"$syms" | sort -u)

for s in $defined; do
    grep -qx "$s" <<<"$(tr ' ' '\n' <<<"$exported")" || bad "global symbol $s is not an exported function"
done
for s in $exported; do
    grep -qx "$s" <<<"$defined" || bad "exported function $s is missing"
done
for s in $undefined; do
    grep -qx "$s" <<<"$(tr ' \n' '\n\n' <<<"$allowed")" || bad "undefined symbol $s is not an allowed platform interface"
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

echo "== $obj ($profile)"
LC_ALL=C size -A "$obj" 2>/dev/null | awk 'NR>2 && $2>0 {printf "  %-20s %8d\n", $1, $2}'
echo "  undefined: $(tr '\n' ' ' <<<"$undefined")"
if [ $fail -ne 0 ]; then
    exit 1
fi
echo "  OK"
