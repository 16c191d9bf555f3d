#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the scripts need,
# only those that are missing. Safe to run again: with everything present it
# changes nothing and needs no network.
#
# The package list below is the only one: a stage that needs another tool
# (cross compilers, qemu, benchmarks) adds its packages here.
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
