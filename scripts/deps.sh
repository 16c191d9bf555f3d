#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Installs the Debian packages the build, the tests and the scripts need,
# only those that are missing. Safe to run again: with everything present it
# changes nothing and needs no network.
#
#   bash scripts/deps.sh           the base packages and every list below
#   bash scripts/deps.sh LIST...   the base packages and those lists only
#                                  (e.g. `demo`, what scripts/demo.sh needs)
#
# The base list is below; each further stage of the test command (cross
# compilers and qemu, the simulator, fuzzing, benchmarks, the guest kernel)
# keeps its own list in scripts/packages/STAGE.txt, one package a line, '#'
# starting a comment. apt's own output (and debconf's) goes to a temporary
# log that is shown only when the installation fails.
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
    # the formatting check (scripts/check/format.sh lists the sources with git)
    clang-format
    git
)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lists=()
if (($# == 0)); then
    lists=("$root"/scripts/packages/*.txt)
else
    for name in "$@"; do
        if [[ ! "$name" =~ ^[a-z0-9_-]+$ || ! -f "$root/scripts/packages/$name.txt" ]]; then
            echo "deps: no package list '$name' (scripts/packages/NAME.txt)" >&2
            exit 2
        fi
        lists+=("$root/scripts/packages/$name.txt")
    done
fi
for list in "${lists[@]}"; do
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

echo "deps: installing ${#missing[@]} packages: ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0)
if ! "${apt[@]}" update >"$log" 2>&1 ||
    ! "${apt[@]}" install --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "deps: apt-get failed (its output above)" >&2
    exit 1
fi
echo "deps: installed ${#missing[@]} packages"
