#!/usr/bin/env bash
# The main command: installs what is missing, builds the demonstration
# program in the default build and runs it. Arguments go to the program
# (--raw: log lines with live colour codes; --plain: colours removed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tachyx-demo --parallel "$(nproc)"
exec build/default/tools/tachyx-demo "$@"
