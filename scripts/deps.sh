#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the scripts need,
# only those that are missing. Safe to run again: with everything present it
# changes nothing and needs no network.
#
# The base list is below; each further stage of the test command (cross
# compilers and qemu, the simulator, fuzzing, benchmarks, the guest kernel)
# keeps its own list in scripts/packages/STAGE.txt, one package a line, '#'
# starting a comment.
set -euo pipefail

PACKAGES=(
    # build
    cmake
    ninja-build
    g++
    make
    # tests
    libgtest-dev
    libgmock-dev
    googletest
    # object checks (nm, readelf, size; file)
    binutils
    file
)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for list in "$root"/scripts/packages/*.txt; do
    [[ -f "$list" ]] || continue
    while read -r pkg _; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        PACKAGES+=("$pkg")
    done <"$list"
done

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "deps: all ${#PACKAGES[@]} packages present"
    exit 0
fi

sudo=()
if [[ "$(id -u)" != 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "deps: missing packages (${missing[*]}) and not root, and sudo is not available" >&2
        exit 1
    fi
    sudo=(sudo)
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
