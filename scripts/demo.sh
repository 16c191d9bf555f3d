#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The main command: installs what the demo needs and is missing (the base
# packages and scripts/packages/demo.txt), builds tachyx-sim and tachyx-demo
# in the default build and runs tachyx-sim's demo: two devices in two
# processes joined by an in-memory wire, a 100 Mbit/s stream of 1,000
# full-size frames from the device under test's CPU generator to the
# measuring device's CPU analyzer. Arguments go to the demo (e.g. --copies
# 5000 --encap vlan:100 --log, --plot FILE.png, --netns as root);
# `tachyx-sim --help` lists them all. build/default/tools/tachyx-demo then
# walks through the layer's calls one by one.
#
# The build's output is shown only when the build fails. tachyx-sim takes
# real-time priority wherever it is allowed (root or CAP_SYS_NICE); pass
# --no-realtime to do without.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh demo

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs a build step with its output in the log; on failure shows the log.
quietly() {
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "demo: '$*' failed (its output above)" >&2
        exit 1
    fi
}

# Configured every time (quick once configured), so that packages installed
# since the last configuration are found.
quietly cmake --preset default
quietly cmake --build --preset default --target tachyx-sim tachyx-demo --parallel "$(nproc)"
exec build/default/tools/tachyx-sim demo "$@"
