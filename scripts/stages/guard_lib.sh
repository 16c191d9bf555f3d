# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The module build's layout guard in a real kbuild, for the guest-kernel
# stages: a service module built with an object that does not fit the kernel
# must fail, naming each field with the object's value and the kernel's.
# Sourced by scripts/stages/kernel*.sh (bash, set -euo pipefail) on the host,
# after guest_lib.sh; uses the stage's `kmake`, `log` and `fail`; defines
# functions only.

# gd_tweaked_object LAYER OUT NAME=VALUE...: builds the layer's object into
# OUT as LAYER's build did (the compiler and kernel flags in
# LAYER/tachyx_layer.info), but with those profile values changed: an object
# built for another configuration of the same kernel.
gd_tweaked_object() {
    local layer=$1 out=$2 inc edit name value cxx flags config defs
    shift 2
    inc=$out.include
    rm -rf "$inc"
    cp -r "$layer/include" "$inc"
    for edit in "$@"; do
        name=${edit%%=*} value=${edit#*=}
        grep -q "^#define TACHYX_KP_$name (" "$inc/tachyx_kernel_profile.h" || fail "no profile value $name to change"
        sed -i "s/^#define TACHYX_KP_$name (.*)$/#define TACHYX_KP_$name ($value)/" "$inc/tachyx_kernel_profile.h"
    done
    cxx=$(sed -n 's/^compiler //p' "$layer/tachyx_layer.info")
    read -r -a flags <<<"$(sed -n 's/^kernel_flags //p' "$layer/tachyx_layer.info")"
    config=$(sed -n 's/^config //p' "$layer/tachyx_layer.info")
    defs=(-DTACHYX_KERNEL_PROFILE)
    [[ "$config" == reduced ]] && defs+=(-DTACHYX_CPU_REDUCED)
    "$cxx" "${TACHYX_FREESTANDING_FLAGS[@]}" "${flags[@]}" -fshort-wchar "${defs[@]}" -I"$inc" -I"$TACHYX_ROOT" \
        -c "$TACHYX_ROOT/cpu/tachyx_cpu.cpp" -o "$out" || fail "the object with ${*} does not build"
}

# gd_refused WORK WHAT LAYER OBJECT EXPECT...: the service module of LAYER's
# fragment with OBJECT in place of the layer's object (as an integrator
# copies one) must fail to build, and its messages must hold each EXPECT
# line. Prints the guard's lines.
gd_refused() {
    local work=$1 what=$2 layer=$3 object=$4 dir line
    shift 4
    dir=$work/guard-${what// /-}
    rm -rf "$dir"
    mkdir -p "$dir"
    cp -r "$layer" "$dir/layer"
    cp "$object" "$dir/layer/tachyx_cpu_layer.o"
    # The service includes ../platform/tachyx_plat.h.
    cp -r "$TACHYX_ROOT/kernel/service" "$TACHYX_ROOT/kernel/platform" "$dir/"
    if kmake M="$dir/service" TACHYX_LAYER_DIR="$dir/layer" KBUILD_MODPOST_WARN=1 modules >"$dir/build.log" 2>&1; then
        sed 's/^/  /' "$dir/build.log"
        fail "the service module built with $what"
    fi
    for line in "$@"; do
        grep -qF -- "$line" "$dir/build.log" || { sed 's/^/  /' "$dir/build.log"; fail "$what: no line '$line'"; }
    done
    [[ ! -e "$dir/service/tachyx_svc.ko" ]] || fail "$what: a module was written"
    log "the module build refuses $what:"
    grep '^tachyx layout:' "$dir/build.log" | sed 's/^/  /'
}
