#!/usr/bin/env bash
# The main command: installs what is missing, builds tachyx-sim in the
# default build and runs its demo: two devices in two processes joined by an
# in-memory wire, a 100 Mbit/s stream of 1,000 full-size frames from the
# device under test's CPU generator to the measuring device's CPU analyzer.
# Arguments go to the demo (e.g. --copies 5000 --encap vlan:100 --log,
# --netns as root); `tachyx-sim --help` lists them all.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh >/dev/null
if [[ ! -f build/default/build.ninja ]]; then
    cmake --preset default >/dev/null
fi
cmake --build --preset default --target tachyx-sim --parallel "$(nproc)" >/dev/null
exec build/default/tools/tachyx-sim demo "$@"
