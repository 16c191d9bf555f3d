#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# The formatting check of the test command: every C and C++ source of the
# tree formatted as .clang-format says. Prints the files that differ and
# the first lines of each difference, and fails on any. Runs on the host
# only; changes nothing (`--fix` formats the files in place instead).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
fmt=${CLANG_FORMAT:-clang-format}
command -v "$fmt" >/dev/null || { echo "check_format: $fmt not found (scripts/deps.sh installs it)" >&2; exit 1; }

fix=0
if [[ "${1:-}" == "--fix" ]]; then
    fix=1
elif [[ $# -gt 0 ]]; then
    echo "usage: scripts/check/format.sh [--fix]" >&2
    exit 2
fi

# The tracked sources, and new ones not yet added; the fuzz corpus holds no
# sources.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' | grep -v '^fuzz/corpus/' | sort -u)
else
    # An unpacked archive of the tree: every source outside the build folders.
    mapfile -t files < <(find . -path ./build -prune -o -path ./fuzz/corpus -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
fi
if ((fix)); then
    "$fmt" -i -- "${files[@]}"
    echo "check_format: formatted ${#files[@]} files"
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bad=0
for f in "${files[@]}"; do
    [[ -f "$f" ]] || continue
    "$fmt" -- "$f" >"$tmp/formatted"
    if ! cmp -s -- "$f" "$tmp/formatted"; then
        bad=$((bad + 1))
        echo "not formatted: $f"
        diff -u --label "$f" --label "$f (formatted)" -- "$f" "$tmp/formatted" | sed -n "3,12p" | sed "s/^/    /" || true
    fi
done
if ((bad > 0)); then
    echo "check_format: $bad of ${#files[@]} files differ from .clang-format; run scripts/check/format.sh --fix"
    exit 1
fi
echo "check_format: ${#files[@]} files formatted as .clang-format says"
