# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The steps every guest-kernel stage takes alike: its log, skip and fail
# words, the host tools it needs, the platform
# and service modules built and their vermagic checked, the guest booted
# under qemu within a time limit, and the guest's verdict read and reported.
# Sourced by scripts/stages/kernel*.sh (bash, set -euo pipefail) on the host;
# defines functions only and changes no shell option.
#
# The stage sets GL_PREFIX (its name in log lines) before calling log, skip
# or fail, and `need` (the tools it runs) before gl_need_tools.

# shellcheck source=../lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
# shellcheck source=kernel_build.sh
. "$(dirname "${BASH_SOURCE[0]}")/kernel_build.sh"

log() { echo "$GL_PREFIX: $*"; }
skip() {
    log "SKIPPED: $*"
    exit 0
}
# Reports the guest's checks so far and this failure, then exits non-zero.
fail() {
    log "FAILED: $*" >&2
    tachyx_report_counts "${passed:-0}" "$((${failed:-0} + 1))"
    exit 1
}

# The tools of `need` that are not on PATH, space-separated.
gl_missing_tools() {
    local t out=()
    for t in "${need[@]}"; do command -v "$t" >/dev/null 2>&1 || out+=("$t"); done
    echo "${out[*]}"
}

# Installs the project's packages when a tool of `need` is missing; skips the
# stage when one is still missing after that.
gl_need_tools() {
    if [[ -n "$(gl_missing_tools)" ]]; then
        log "missing tools ($(gl_missing_tools)); installing the project's packages"
        bash "$TACHYX_ROOT/scripts/deps.sh" || true
    fi
    [[ -z "$(gl_missing_tools)" ]] || skip "tools not available and not installable: $(gl_missing_tools)"
}

# gl_build_modules DIR LAYER OBJCOPY [MAKE-ARGS...]: builds the platform and
# service modules copied into DIR (with `kmake`, the stage's make against its
# kernel tree) linking the layer's object from LAYER, and fails unless both
# carry the vermagic of $release.
gl_build_modules() {
    local dir=$1 layer=$2 objcopy=$3 ko vm
    shift 3
    kmake M="$dir/platform" W=1 "$@" modules
    kmake M="$dir/service" W=1 "$@" TACHYX_LAYER_DIR="$layer" KBUILD_EXTRA_SYMBOLS="$dir/platform/Module.symvers" \
        modules
    for ko in "$dir/platform/tachyx_plat.ko" "$dir/service/tachyx_svc.ko"; do
        vm=$(kb_modinfo "$objcopy" "$ko" vermagic)
        [[ "$vm" == "$release "* ]] || fail "$ko has vermagic '$vm', not $release"
    done
}

# gl_initramfs_dir DIR BUSYBOX INIT: a fresh staging directory for an
# initramfs with a busybox shell: DIR/bin/busybox, DIR/init (the shell script
# INIT) and an empty DIR/lib/tachyx for the modules.
gl_initramfs_dir() {
    rm -rf "$1"
    mkdir -p "$1/bin" "$1/lib/tachyx"
    cp "$2" "$1/bin/"
    cp "$3" "$1/init"
    chmod 0755 "$1/init"
}

# gl_build_initramfs DIR OUT [CPIO-ARGS...]: the newc archive of DIR,
# gzipped, written to OUT.
gl_build_initramfs() {
    local dir=$1 out=$2
    shift 2
    (cd "$dir" && find . | LC_ALL=C sort | cpio -o -H newc "$@" --quiet | gzip -1) >"$out.new"
    mv "$out.new" "$out"
}

# gl_boot LOG TIMEOUT QEMU-COMMAND...: runs the emulator for at most TIMEOUT
# seconds, its console into LOG. Sets gl_rc (its exit status, 124 when the
# time ran out) and gl_boot_s (the seconds it ran).
gl_boot() {
    local log=$1 limit=$2 t0
    shift 2
    t0=$(date +%s)
    gl_rc=0
    timeout --kill-after=10 "$limit" "$@" </dev/null >"$log" 2>&1 || gl_rc=$?
    gl_boot_s=$(($(date +%s) - t0))
}

# gl_show LOG REGEX: the console lines of LOG that match REGEX, indented.
gl_show() {
    tr -d '\r' <"$1" | grep -E "$2" | sed 's/^/  /' || true
}

# gl_verdict TEXT LOG TIMEOUT: reads the guest's last verdict line from TEXT
# (the console without carriage returns; LOG names its file, TIMEOUT the
# limit it ran under). Sets word (PASS or FAIL), passed and failed; fails
# when there is no readable verdict.
gl_verdict() {
    local verdict passed_word failed_word
    verdict=$(grep -E '^TACHYX-GUEST: VERDICT ' <<<"$1" | tail -n 1 || true)
    if [[ -z "$verdict" ]]; then
        ((gl_rc == 124)) && fail "the guest did not finish within ${3}s (log: $2)"
        fail "the guest gave no verdict (qemu exit $gl_rc; log: $2)"
    fi
    read -r _ _ word passed_word passed failed_word failed <<<"$verdict"
    [[ "$passed_word" == PASSED && "$failed_word" == FAILED ]] || fail "unreadable verdict: $verdict"
}

# gl_finish REPORTED LOG WHAT: reports REPORTED passed and $failed failed
# checks, then exits non-zero unless the verdict was PASS with none failed;
# WHAT ends the line that says so.
gl_finish() {
    tachyx_report_counts "$1" "$failed"
    if [[ "$word" != PASS || "$failed" != 0 ]]; then
        log "FAILED: $failed of $((passed + failed)) guest checks (log: $2)"
        exit 1
    fi
    log "PASSED: $passed guest checks $3"
}

# ------------------------------------------------------ kernel generations
# A guest stage runs its scenario in each kernel generation it supports (6.1,
# 6.12, and for x86-64 6.12's PREEMPT_RT build), one after the other, each in
# a subshell of its own so that a skip or a failure of one leaves the others
# their run.
#
# gl_generations VARIABLE DEFAULT...: the generations to run: the words of
# the environment variable VARIABLE when it is set, else DEFAULT.
gl_generations() {
    local var=$1
    shift
    if [[ -n "${!var:-}" ]]; then echo "${!var}"; else echo "$*"; fi
}

# gl_run_generations FUNCTION GENERATION...: runs FUNCTION GENERATION in a
# subshell per generation, with GL_PREFIX extended by the generation; exits
# non-zero when any of them failed.
gl_run_generations() {
    local fn=$1 gen rc=0 failed_gens=()
    shift
    for gen in "$@"; do
        # Not `( ... ) || ...`: that would turn errexit off inside.
        set +e
        (
            set -e
            GL_PREFIX="$GL_PREFIX[$gen]"
            "$fn" "$gen"
        )
        local r=$?
        set -e
        if ((r != 0)); then
            rc=1
            failed_gens+=("$gen")
        fi
    done
    ((rc == 0)) || log "FAILED in ${failed_gens[*]}" >&2
    return "$rc"
}

# gl_build_layer KDIR ARCH CROSS CONFIG OUTDIR LOG: the layer's object for
# KDIR by scripts/build_for_kernel.sh (ABI check included, and the platform
# check of kernel/platform), its output indented; fails the stage when it
# fails.
gl_build_layer() {
    local rc=0
    bash "$TACHYX_ROOT/scripts/build_for_kernel.sh" --platform "$TACHYX_ROOT/kernel/platform" \
        "$1" "$2" "$3" "$4" "$5" >"$6" 2>&1 || rc=$?
    sed 's/^/  /' "$6"
    ((rc == 0)) || fail "build_for_kernel.sh failed for the $4 configuration"
}

# gl_kp PROFILE NAME: the value of TACHYX_KP_NAME in the generated PROFILE.
gl_kp() {
    sed -n "s/^#define TACHYX_KP_$2 (\(-\{0,1\}[0-9]*\))$/\1/p" "$1"
}

# gl_guest_program CC OUT: the guest's static test program.
gl_guest_program() {
    mkdir -p "$(dirname "$2")"
    "$1" -static -O2 -Wall -Wextra -Werror -o "$2" "$TACHYX_ROOT/kernel/guest/tachyx_guest_test.c"
}

# ------------------------------------------------- the guest on a real link
# Helpers of the stages that run the layer on a guest's real network
# interface (scripts/stages/kernel_net.sh, the network part of
# scripts/stages/kernel_debug.sh): the guest's network driver modules out of
# a Debian kernel image, a network namespace of the stage's own with a tap
# for qemu, tachyx-sim built, and the host's side of the plan of
# kernel/guest/net_steps driven against the guest's console.

# gl_net_image_deb DEB_ARCH FLAVOUR: the image package kb_fetch_debian_kernel
# fetched last for that kernel.
gl_net_image_deb() {
    local dir=$KB_CACHE/debian-$1-$2 image
    image=$(sed -n 's/^image_deb=//p' "$dir/.current" 2>/dev/null)
    [[ -n "$image" && -f "$dir/debs/$image" ]] || return 1
    echo "$dir/debs/$image"
}

# gl_net_modules DEB RELEASE OBJCOPY OUT MODULE...: the named modules of the
# image package DEB and those they depend on, decompressed into OUT, with
# their load order in OUT/kernel-modules; a module the kernel has built in
# (modules.builtin) is left out. Kept while DEB and the names stay the same.
gl_net_modules() {
    local deb=$1 release=$2 objcopy=$3 out=$4
    shift 4
    local mark
    mark="$(basename "$deb") $*"
    [[ -f "$out/.done" && "$(cat "$out/.done")" == "$mark" ]] && return 0
    rm -rf "$out" "$out.x"
    mkdir -p "$out" "$out.x"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$out.x" --wildcards '*/kernel/drivers/net/*' \
        '*/kernel/drivers/virtio/*' '*/kernel/net/core/*' "*/$release/modules.builtin" 2>/dev/null || true
    local tree builtin
    tree=$(find "$out.x" -type d -path "*/modules/$release" | head -n 1)
    [[ -n "$tree" ]] || { log "no module tree of $release in $(basename "$deb")"; return 1; }
    builtin=$tree/modules.builtin
    local order=() m
    gl__net_module() {
        local name=$1 path base deps dep
        path=$(find "$tree" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" \) | head -n 1)
        if [[ -z "$path" ]]; then
            grep -qE "/(${name}|${name//_/-})\.ko$" "$builtin" 2>/dev/null && return 0
            log "module $name is neither in $(basename "$deb") nor built in"
            return 1
        fi
        base=$(basename "$path")
        base=${base%.xz}
        [[ " ${order[*]} " == *" $base "* ]] && return 0
        case "$path" in
        *.xz) xz -dc "$path" >"$out/$base" || return 1 ;;
        *) cp "$path" "$out/$base" || return 1 ;;
        esac
        # The section through a file of our own: objcopy replaces the file
        # it is given, and /dev/stdout is not ours to replace.
        "$objcopy" -O binary --only-section=.modinfo "$out/$base" "$out.x/modinfo" || return 1
        deps=$(tr '\0' '\n' <"$out.x/modinfo" | sed -n 's/^depends=//p' | tr ',' ' ')
        for dep in $deps; do gl__net_module "$dep" || return 1; done
        order+=("$base")
    }
    for m in "$@"; do gl__net_module "$m" || { rm -rf "$out.x"; return 1; }; done
    rm -rf "$out.x"
    printf '%s\n' "${order[@]}" >"$out/kernel-modules"
    echo "$mark" >"$out/.done"
}

# gl_net_usable: true when this host can give a guest a tap in a network
# namespace of its own (root, iproute2, /dev/net/tun); else says why.
gl_net_usable() {
    ((EUID == 0)) || { gl_net_why="not running as root (a network namespace and a tap need it)"; return 1; }
    command -v ip >/dev/null 2>&1 || { gl_net_why="no ip (iproute2)"; return 1; }
    [[ -c /dev/net/tun ]] || { gl_net_why="no /dev/net/tun"; return 1; }
    return 0
}

# gl_net_ns_up NS TAP: the network namespace NS with the tap TAP in it, up,
# its MTU 1504 (a switch-tagged trigger is 4 bytes over the frame size).
gl_net_ns_up() {
    ip netns add "$1" || return 1
    ip -n "$1" link set lo up &&
        ip -n "$1" tuntap add dev "$2" mode tap &&
        ip -n "$1" link set "$2" mtu 1504 &&
        ip -n "$1" link set "$2" up
}
gl_net_ns_down() { ip netns del "$1" 2>/dev/null || true; }

# gl_net_sim: tachyx-sim of the default preset, built when missing or older
# than its sources; sets gl_sim.
gl_net_sim() {
    gl_sim=$TACHYX_ROOT/build/default/tools/tachyx-sim
    if [[ ! -f "$TACHYX_ROOT/build/default/CMakeCache.txt" ]]; then
        (cd "$TACHYX_ROOT" && cmake --preset default) >"$1" 2>&1 || return 1
    fi
    (cd "$TACHYX_ROOT" && cmake --build --preset default --target tachyx-sim) >>"$1" 2>&1 || return 1
    [[ -x "$gl_sim" ]]
}

# gl_net_plan: the plan both sides follow, one run a line (DIR NAME KIND L2
# COPIES KBPS ENCAP; ENCAP is tachyx-sim's --encap). Every encapsulation,
# both receive kinds, both directions; the switch tag is a trigger's only
# (a switch puts it on frames to the device's processor; the stream leaves
# without it), so it has no analyzer run. Rates stay below what a guest
# under TCG carries.
gl_net_plan() {
    local dir name l2 encap kind copies=${GL_NET_COPIES:-1000} kbps=${GL_NET_KBPS:-50000}
    for kind in skb fkb; do
        for dir in gen ana; do
            while read -r name l2 encap; do
                [[ "$dir" == ana && "$l2" == 1 ]] && continue
                echo "$dir $name $kind $l2 $copies $kbps $encap"
            done <<'PLAN'
plain 0 eth
vlan 0 vlan:100
qinq 0 qinq:200,100
pppoe 0 pppoe:4660
switchtag 1 tagged
PLAN
        done
    done
    # Every clone refused by the kernel's transmit path (out by the loopback
    # interface, down): all counted in txLoss, nothing reaches the host.
    echo "refused lo skb 0 100 ${GL_NET_KBPS:-50000} eth"
    # A rate measurement, as information (a guest at native speed).
    if [[ -n "${GL_NET_RATE_KBPS:-}" ]]; then
        echo "gen rate skb 0 ${GL_NET_RATE_COPIES:-100000} $GL_NET_RATE_KBPS eth"
        echo "ana rate skb 0 ${GL_NET_RATE_COPIES:-100000} $GL_NET_RATE_KBPS eth"
    fi
}

# gl_net_wait_line LOG TEXT LIMIT PID: waits until LOG holds the line TEXT
# (carriage returns ignored), at most LIMIT seconds and while PID runs.
gl_net_wait_line() {
    local log=$1 text=$2 limit=$3 pid=$4 t0=$SECONDS
    while ((SECONDS - t0 < limit)); do
        tr -d '\r' <"$log" | grep -qxF "$text" && return 0
        kill -0 "$pid" 2>/dev/null || { tr -d '\r' <"$log" | grep -qxF "$text"; return; }
        sleep 0.1
    done
    return 1
}

# gl_net_drive LOG PLAN NS TAP MAC PID OUT: the host's side of every run of
# PLAN against the guest whose console is LOG (qemu's PID): waits for the
# guest's "ready" line, then measures its CPU generator's stream with
# tachyx-sim measure (a trigger, the stream counted) or feeds its analyzer
# with tachyx-sim generate, on TAP in NS, MAC the guest's. JSON reports in
# OUT. Judges counts only (every copy counted, nothing lost or dropped);
# rates are printed as information, and so is every outcome of a run named
# "rate". Sets gl_net_passed and gl_net_failed.
gl_net_drive() {
    local log=$1 plan=$2 ns=$3 tap=$4 mac=$5 pid=$6 out=$7
    local dir name kind l2 copies kbps encap json rc what
    gl_net_passed=0
    gl_net_failed=0
    gl__net_check() {
        if [[ "$name" == rate ]]; then
            log "  info $1: $(eval "$2" && echo yes || echo no)"
        elif eval "$2"; then
            gl_net_passed=$((gl_net_passed + 1))
        else
            gl_net_failed=$((gl_net_failed + 1))
            log "FAIL host: $1"
        fi
    }
    while read -r dir name kind l2 copies kbps encap; do
        what="$dir $name $kind"
        if ! gl_net_wait_line "$log" "TACHYX-NET: ready $what" 120 "$pid"; then
            gl_net_failed=$((gl_net_failed + 1))
            log "FAIL host: the guest never got ready for '$what'"
            return 1
        fi
        json=$out/$dir-$name-$kind.json
        rc=0
        if [[ "$dir" == refused ]]; then
            timeout 30 ip netns exec "$ns" "$gl_sim" measure "iface:$tap" --encap "$encap" --copies "$copies" \
                --kbps "$kbps" --dst-mac "$mac" --time-limit 5 --json >"$json" 2>"$json.err" || rc=$?
            local none
            none=$(jq -r '.end.analyzer.packets.total // "none"' "$json" 2>/dev/null || echo none)
            log "  $what: measure counted $none of the $copies refused copies (exit $rc)"
            gl__net_check "$what: nothing of a refused stream arrives ($none)" "[[ '$none' == 0 ]]"
        elif [[ "$dir" == gen ]]; then
            timeout 60 ip netns exec "$ns" "$gl_sim" measure "iface:$tap" --encap "$encap" --copies "$copies" \
                --kbps "$kbps" --dst-mac "$mac" --time-limit 30 --json >"$json" 2>"$json.err" || rc=$?
            local got lost drops mbps
            got=$(jq -r '.end.analyzer.packets.total // "none"' "$json" 2>/dev/null || echo none)
            lost=$(jq -r '.end.analyzer.lost // "none"' "$json" 2>/dev/null || echo none)
            drops=$(jq -r '.end.analyzer.kernel_drops // "none"' "$json" 2>/dev/null || echo none)
            mbps=$(jq -r '.end.analyzer.mbps_phy // 0 | . * 10 | round / 10' "$json" 2>/dev/null || echo 0)
            log "  $what: measure counted $got of $copies, lost $lost, socket drops $drops;" \
                "$mbps Mbit/s of $((kbps / 1000)) asked (exit $rc, $(jq -r '.end.verdict // "?"' "$json" 2>/dev/null))"
            gl__net_check "$what: every copy counted on the far side ($got of $copies)" "[[ '$got' == '$copies' ]]"
            gl__net_check "$what: nothing lost ($lost) or dropped by the socket ($drops)" \
                "[[ '$lost' == 0 && '$drops' == 0 ]]"
        else
            timeout 60 ip netns exec "$ns" "$gl_sim" generate "iface:$tap" --encap "$encap" --copies "$copies" \
                --kbps "$kbps" --dst-mac "$mac" --json >"$json" 2>"$json.err" || rc=$?
            local sent
            sent=$(jq -r '.end.generator.frames_sent // "none"' "$json" 2>/dev/null || echo none)
            log "  $what: generate sent $sent of $copies (exit $rc)"
            gl__net_check "$what: every copy sent ($sent of $copies)" "[[ '$sent' == '$copies' ]]"
        fi
    done <"$plan"
    return 0
}

# gl_net_report LOG: the guest's figures of each run, as information: the
# rate its analyzer measured, the ticks its generator got.
gl_net_report() {
    local line
    tr -d '\r' <"$1" | grep -E '^TACHYX-NET: (gen|ana|refused) ' | while read -r line; do
        set -- $line
        if [[ "$2" == refused ]]; then
            log "  guest $2 $3 $4: ${line#* copies }"
        elif [[ "$2" == gen ]]; then
            # ... offered O queued Q txloss L ... ticks H callbacks T span_ms S ...
            log "  guest $2 $3 $4: $(sed -E 's/.* offered ([0-9]+) queued ([0-9]+) txloss ([0-9]+).* ticks ([0-9?]+) callbacks ([0-9]+) span_ms ([0-9]+).*/\1 \2 \3 \4 \5 \6/' <<<"$line" |
                awk '{ printf "offered %s, queued %s, txLoss %s; generator ticks %s of %s timer callbacks", $1, $2, $3, $4, $5;
                       if ($6 > 0 && $4 ~ /^[0-9]+$/) printf " in %.2f s (%d of 2500 a second)", $6 / 1000, $4 * 1000 / $6;
                       else printf " (the kernel log has no times: ticks a second not known)" }')"
        else
            local cnt bytes usec
            cnt=$(sed -E 's/.* counted ([0-9]+).*/\1/' <<<"$line")
            bytes=$(sed -E 's/.* bytes ([0-9]+).*/\1/' <<<"$line")
            usec=$(sed -E 's/.* usec ([0-9]+).*/\1/' <<<"$line")
            if [[ "$usec" =~ ^[0-9]+$ ]] && ((usec > 0)); then
                log "  guest $2 $3 $4: counted $cnt, $(awk -v b="$bytes" -v u="$usec" -v n="$cnt" \
                    'BEGIN { printf "%.1f Mbit/s with PHY overhead", (b + 24 * n) * 8 / u }') (first to last packet)"
            else
                log "  guest $2 $3 $4: counted $cnt"
            fi
        fi
    done
}
