#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Reads the layout record of a layer object (its .note.tachyx.layout section, see
# platform/tachyx_layout.h) and sets it against a kernel. Runs on the build
# host: called by the kit's checks and, from OUTDIR, by the module build's
# layout guard (tachyx_layer.kbuild). Needs bash, readelf, tail and head.
#
# Usage: tachyx_layout.sh record OBJECT
#            the record, checked (format, digest); exit 1 when the object has
#            none or it is damaged
#        tachyx_layout.sh compare OBJECT PROFILE.h [NAME]
#            against a kernel's profile (tachyx_kernel_profile.h): prints
#            "NAME: fits this kernel (layout digest 0x...)" or "NAME: does not
#            fit: " and each field that differs, with the object's value and
#            the kernel's; exit 0 fits, 3 does not fit, 1 no readable record
#        tachyx_layout.sh profile OBJECT
#            the record as a kernel profile header (the kernel the object
#            fits: TACHYX_KP_NAME lines)
#        tachyx_layout.sh guard OBJECT OUT.h
#            the module build's guard: one TACHYX_LAYOUT_CHECK line per field,
#            which tachyx_layout_guard.c compiles against the kernel's headers
#        tachyx_layout.sh explain OBJECT LOG
#            after the guard's compile failed: one line per field that
#            differs, with the object's value and the kernel's, read from the
#            compiler's messages in LOG (the whole LOG when it holds others)
set -euo pipefail

die() { echo "tachyx_layout: $*" >&2; exit 1; }

# The raw section, on stdout.
tl_section() {
    local obj=$1 line off size
    [[ -f "$obj" ]] || die "no object $obj"
    line=$(LC_ALL=C readelf -SW "$obj" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] *\.note\.tachyx\.layout  *//p' | head -n 1) ||
        true
    [[ -n "$line" ]] ||
        die "$obj has no layout record (no .note.tachyx.layout section): an object of an older kit, or not the layer"
    read -r _ _ off size _ <<<"$line"
    # The note's header (three words) and its name "Tachyx" (eight bytes
    # with padding) come before the text; padding zeros follow it.
    tail -c +$((0x$off + 20 + 1)) "$obj" | head -c $((0x$size - 20)) | tr -d '\0'
}

# FNV-1a of the field lines, top bit cleared, as the layer computes it.
tl_digest() {
    local h=2166136261 line i c
    while IFS= read -r line; do
        line="$line"$'\n'
        for ((i = 0; i < ${#line}; i++)); do
            c=${line:i:1}
            printf -v c '%d' "'$c"
            [[ "${line:i:1}" == $'\n' ]] && c=10
            h=$(((h ^ c) * 16777619 & 0xffffffff))
        done
    done
    echo $((h & 0x7fffffff))
}

# Sets tl_fields (NAME VALUE LABEL lines), tl_config, tl_build, tl_digest_value.
tl_read() {
    local obj=$1 text lines n i
    text=$(LC_ALL=C tl_section "$obj"; echo x)
    text=${text%x}
    mapfile -t lines <<<"${text%$'\n'}"
    n=${#lines[@]}
    ((n >= 4)) && [[ "${lines[0]}" == "tachyx-layout 1" ]] ||
        die "$obj: the layout record is not of format 1 ('${lines[0]:-}')"
    [[ "${lines[1]}" =~ ^config\ (full|reduced)$ ]] || die "$obj: the layout record names no configuration"
    tl_config=${BASH_REMATCH[1]}
    [[ "${lines[2]}" =~ ^build\ (kernel-profile|device-layout-[12])$ ]] ||
        die "$obj: the layout record does not say how the object was built"
    tl_build=${BASH_REMATCH[1]}
    [[ "${lines[n - 1]}" =~ ^digest\ ([0-9]+)$ ]] || die "$obj: the layout record has no digest"
    tl_digest_value=${BASH_REMATCH[1]}
    tl_fields=("${lines[@]:3:n-4}")
    for i in "${tl_fields[@]}"; do
        [[ "$i" =~ ^[A-Z][A-Z0-9_]*\ -?[0-9]+(\ [^\"\\]*)?$ ]] || die "$obj: unreadable layout field '$i'"
    done
    local want
    want=$(for i in "${tl_fields[@]}"; do read -r a b _ <<<"$i"; echo "$a $b"; done | LC_ALL=C tl_digest)
    [[ "$want" == "$tl_digest_value" ]] ||
        die "$obj: the layout record's digest $(printf '0x%08x' "$tl_digest_value") does not match its fields ($(printf '0x%08x' "$want")): the record was altered"
}

cmd=${1:-}
case "$cmd" in
record)
    (($# == 2)) || die "usage: tachyx_layout.sh record OBJECT"
    tl_read "$2"
    echo "tachyx-layout 1"
    echo "config $tl_config"
    echo "build $tl_build"
    printf '%s\n' "${tl_fields[@]}"
    echo "digest $tl_digest_value"
    ;;
profile)
    (($# == 2)) || die "usage: tachyx_layout.sh profile OBJECT"
    tl_read "$2"
    echo "/* The kernel profile that $(basename "$2") fits, from its layout record. */"
    echo "#ifndef TACHYX_KERNEL_PROFILE_GENERATED_H"
    echo "#define TACHYX_KERNEL_PROFILE_GENERATED_H"
    for f in "${tl_fields[@]}"; do
        read -r field value _ <<<"$f"
        echo "#define TACHYX_KP_$field ($value)"
    done
    echo "#endif"
    ;;
compare)
    (($# == 3 || $# == 4)) || die "usage: tachyx_layout.sh compare OBJECT PROFILE.h [NAME]"
    obj=$2 profile=$3 name=${4:-$2}
    [[ -f "$profile" ]] || die "no profile $profile"
    tl_read "$obj"
    diffs=()
    for f in "${tl_fields[@]}"; do
        read -r field value label <<<"$f"
        have=$(sed -n "s/^#define TACHYX_KP_$field (\(-\{0,1\}[0-9]*\))$/\1/p" "$profile")
        what=$field
        [[ "$label" == "$field" ]] || what="$field ($label)"
        [[ "$have" == "$value" ]] || diffs+=("$what: ${value} in the object, ${have:-none} in this kernel")
    done
    if ((${#diffs[@]} == 0)); then
        echo "$name: fits this kernel (layout digest $(printf '0x%08x' "$tl_digest_value"), $tl_config configuration, $tl_build)"
        exit 0
    fi
    echo "$name: does not fit: $(printf '%s; ' "${diffs[@]}" | sed 's/; $//')"
    exit 3
    ;;
guard)
    (($# == 3)) || die "usage: tachyx_layout.sh guard OBJECT OUT.h"
    obj=$2 out=$3
    tl_read "$obj"
    {
        echo "/* Generated by tachyx_layout.sh from the layout record of $(basename "$obj")"
        echo " * ($tl_config configuration, layout digest $(printf '0x%08x' "$tl_digest_value")); do not edit. */"
        for f in "${tl_fields[@]}"; do
            read -r field value label <<<"$f"
            what=$field
            [[ "$label" == "$field" ]] || what="$field ($label)"
            echo "#ifdef TACHYX_KV_$field"
            echo "TACHYX_LAYOUT_CHECK($field, $value, \"$what is $value in the object\")"
            echo "#else"
            echo "TACHYX_LAYOUT_ABSENT($field, $value, \"$what is $value in the object\")"
            echo "#endif"
        done
    } >"$out.tmp"
    mv -f "$out.tmp" "$out"
    ;;
explain)
    (($# == 3)) || die "usage: tachyx_layout.sh explain OBJECT LOG"
    obj=$2 log=$3
    # "static assertion failed: "tachyx layout: TEXT, not in this kernel""
    # and "conflicting types for 'tachyx_layout_NAME'; have 'char[KERNEL]'".
    mapfile -t lines < <(LC_ALL=C awk '
        match($0, /static assertion failed: "tachyx layout: [^"]*"/) {
            t = substr($0, RSTART + 41, RLENGTH - 42); n = t; sub(/ .*/, "", n)
            if (!(n in text)) { order[++count] = n }
            text[n] = t
        }
        match($0, /conflicting types for [^a-z]*tachyx_layout_[A-Z0-9_]*[^;]*; have [^c]*char\[[0-9]*\]/) {
            s = substr($0, RSTART, RLENGTH); n = s; sub(/^conflicting types for [^a-z]*tachyx_layout_/, "", n); sub(/[^A-Z0-9_].*/, "", n)
            v = s; sub(/.*char\[/, "", v); sub(/\]$/, "", v); kernel[n] = v
        }
        END {
            for (i = 1; i <= count; i++) {
                n = order[i]; t = text[n]
                if (t ~ /, and this kernel has no such field$/) { sub(/, and this kernel has no such field$/, "", t); print t ", none in this kernel" }
                else { sub(/, not in this kernel$/, "", t); print t ", " ((n in kernel) ? kernel[n] : "another value") " in this kernel" }
            }
        }' "$log")
    if ((${#lines[@]} == 0)); then
        cat "$log" >&2
        exit 1
    fi
    printf 'tachyx layout: %s\n' "${lines[@]}" >&2
    echo "tachyx layout: $obj does not fit this kernel (${#lines[@]} fields differ): build the layer for this kernel with scripts/build_for_kernel.sh" >&2
    exit 1
    ;;
*)
    sed -n '3,/^set /p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
