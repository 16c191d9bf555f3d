#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The simulator's stage: builds tachyx-sim and its tests in the default
# build and runs them: the demo on the in-memory wire with every
# encapsulation, the verdicts (OK, SHORT with ticks left out on purpose, a
# wrapped counter, nothing counted), devices killed and interrupted, unsafe
# paths and outputs that are not regular files (devices, FIFOs, links,
# pcap:-), the JSON object and its nulls, generated pcaps read back by
# tshark and by the Wireshark dissector, analysis of generated and mixed
# captures, streams that cannot finish, a table of bad input; as root (else
# skipped with a message) the demo over a veth pair and dut/measure between
# two and three network namespaces: drops and duplicates on a middle hop
# counted by sequence number, a dead or absent dut noticed at once, a stop
# that reaches the dut and its re-arming, a tbf on the dut's interface
# named as the cause. When the AddressSanitizer build exists, the demo runs
# there once more.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

if [[ ! -f build/default/build.ninja ]]; then
    cmake --preset default >/dev/null
fi
cmake --build --preset default --target tachyx-sim test_sim test_packet_ring --parallel "$(nproc)"

if [[ "$(id -u)" != 0 ]]; then
    echo "sim: not running as root: the --netns demo and the dut/measure cases are skipped"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
passed=0
failed=0
# The program's runs, then its packet rings on their own.
for suite in test_sim test_packet_ring; do
    suite_rc=0
    build/default/tools/$suite 2>&1 | tee "$log" || suite_rc=$?
    p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
    f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$log" | tail -n 1)
    p=${p:-0}
    f=${f:-0}
    if ((suite_rc != 0 && f == 0)); then
        f=1  # the test program itself failed
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    if ((suite_rc != 0)); then
        rc=$suite_rc
    fi
done

# The demo in the AddressSanitizer build: both device processes end clean.
# The sanitizer slows the generator down, so the run may fall SHORT of its
# rate; that verdict is fine here, any other problem or report is not.
asan=build/asan/tools/tachyx-sim
if [[ -x "$asan" ]]; then
    asan_rc=0
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$asan" demo --copies 2000 --frame-size 300 --kbps 200000 >"$log" 2>&1 || asan_rc=$?
    if ((asan_rc == 0)) || { ((asan_rc == 1)) && grep -q '^result       SHORT$' "$log" &&
        ! grep -q '^problem' "$log" && ! grep -qE 'ERROR: |runtime error' "$log"; }; then
        echo "sim: the demo under AddressSanitizer passed"
        passed=$((passed + 1))
    else
        cat "$log"
        echo "sim: the demo under AddressSanitizer FAILED"
        failed=$((failed + 1))
        rc=1
    fi
fi

echo "sim: $passed passed, $failed failed"
if [[ -n "${TACHYX_TEST_COUNTS:-}" ]]; then
    echo "$passed $failed" >>"$TACHYX_TEST_COUNTS"
fi
exit "$rc"
