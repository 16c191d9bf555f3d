#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Turns the "->NAME value" markers of the compiled profile (assembly) into a
# header of numbers. Usage: gen_profile.sh PROFILE.s KERNELRELEASE OUT.h
set -euo pipefail
asm=${1:?assembly} release=${2:?kernel release} out=${3:?header}
tmp=$out.tmp
{
    echo "/* Generated at build time from the headers of kernel $release by"
    echo " * kernel/profile/gen_profile.sh; do not edit. Layout profile for the"
    echo " * layer's kernel-profile build (TACHYX_KERNEL_PROFILE). */"
    echo "#ifndef TACHYX_KERNEL_PROFILE_GENERATED_H"
    echo "#define TACHYX_KERNEL_PROFILE_GENERATED_H"
    # A marker reads: .ascii "->NAME #VALUE" (ARM prints immediates with '#').
    sed -n 's/^[[:space:]]*\.ascii[[:space:]]*"->\([A-Za-z0-9_]*\) [#$]\{0,1\}\(-\{0,1\}[0-9][0-9]*\)".*/#define TACHYX_KP_\1 (\2)/p' "$asm"
    echo "#endif"
} >"$tmp"
n=$(grep -c '^#define TACHYX_KP_' "$tmp" || true)
want=$(grep -c '^[[:space:]]*\.ascii[[:space:]]*"->' "$asm" || true)
if [[ "$n" -eq 0 || "$n" -ne "$want" ]]; then
    echo "gen_profile: $want markers in $asm but $n parsed" >&2
    rm -f "$tmp"
    exit 1
fi
mv "$tmp" "$out"
