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
