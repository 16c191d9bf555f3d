#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
"""ARMv7 instructions per frame from a qemu-arm log of executed instructions.

bench/instructions.sh links tachyx-count-armv7 (bench/count_driver.cpp)
from the layer's ARMv7 kernel object, runs it under qemu-arm with one
instruction per translation block (-singlestep) and the log of executed
blocks (-d exec,nochain) restricted (-dfilter) to three ranges: the layer's
code (every code section the linker took from the object, as its map file
says), the log registry's query (zelLog_logIsEnabled) and the first
instruction of bench_count_mark, which opens each run. One log line is then
one executed instruction, a skipped conditional one included.

  qemu_costs.py dfilter BINARY MAP OBJECT
      prints the -dfilter argument for qemu-arm.
  qemu_costs.py count BINARY MAP OBJECT RUNS LOG [--json OUT]
      RUNS is the driver's list of runs ("<group>/<name>/<count>", one a
      line, in the order of the marks); prints and writes the figures.

Each figure is the difference of a path's two runs divided by the
difference of their counts, so what a run costs once drops out:
  layer     instructions in the layer's object (its inlined platform
            helpers and its own copies of them included);
  registry  instructions in zelLog_logIsEnabled.
"""
import json
import re
import subprocess
import sys
from collections import defaultdict

CODE_SECTIONS = re.compile(r"^\.(text|init\.text|exit\.text)(\..*)?$")


def object_ranges(map_path, obj):
    """[(start, end)] of the object's code sections in the linked program."""
    ranges = []
    pending = None  # a section name whose address stands on the next line
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if not parts:
                pending = None
                continue
            if pending is not None and len(parts) >= 3 and parts[0].startswith("0x"):
                name, parts = pending, [pending] + parts
                pending = None
            elif len(parts) == 1 and line.startswith(" ."):
                pending = parts[0]
                continue
            else:
                pending = None
            if len(parts) < 4 or not parts[1].startswith("0x") or not parts[2].startswith("0x"):
                continue
            name, addr, size, path = parts[0], int(parts[1], 16), int(parts[2], 16), parts[3]
            if path == obj and CODE_SECTIONS.match(name) and size > 0:
                ranges.append((addr, addr + size))
    if not ranges:
        sys.exit(f"qemu_costs: no code of {obj} in {map_path}")
    return sorted(ranges)


def symbol(binary, name):
    """(address, size) of a symbol of the linked program."""
    out = subprocess.run(["arm-linux-gnueabihf-nm", "-S", binary], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == name:
            return int(parts[0], 16) & ~1, int(parts[1], 16)
    sys.exit(f"qemu_costs: {name} not found in {binary}")


def layout(binary, map_path, obj):
    layer = object_ranges(map_path, obj)
    reg, reg_size = symbol(binary, "zelLog_logIsEnabled")
    mark, _ = symbol(binary, "bench_count_mark")
    return layer, (reg, reg + reg_size), mark


def dfilter(binary, map_path, obj):
    layer, (r0, r1), mark = layout(binary, map_path, obj)
    parts = [f"0x{a:x}..0x{b - 1:x}" for a, b in layer]
    parts.append(f"0x{r0:x}..0x{r1 - 1:x}")
    parts.append(f"0x{mark:x}..0x{mark:x}")
    return ",".join(parts)


def count(binary, map_path, obj, runs_path, log_path):
    layer, (r0, r1), mark = layout(binary, map_path, obj)
    runs = [l.strip() for l in open(runs_path, encoding="utf-8") if l.strip()]
    segments = []  # per run: [layer, registry]
    current = None
    trace = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = trace.match(line)
            if not m:
                continue
            pc = int(m.group(1), 16)
            if pc == mark:
                current = [0, 0]
                segments.append(current)
                continue
            if current is None:
                continue
            if r0 <= pc < r1:
                current[1] += 1
            elif any(a <= pc < b for a, b in layer):
                current[0] += 1
    # The last mark closes the last run and opens nothing.
    if len(segments) != len(runs) + 1:
        sys.exit(f"qemu_costs: {len(segments)} marks in the log for {len(runs)} runs")
    by_path = defaultdict(dict)
    for label, (lay, reg) in zip(runs, segments):
        group, name, n = label.split("/")
        by_path[(group, name)][int(n)] = {"layer": lay, "registry": reg}
    result = {}
    for (group, name), by_count in by_path.items():
        if len(by_count) != 2:
            sys.exit(f"qemu_costs: {group}/{name} has {len(by_count)} runs, not 2")
        (c0, f0), (c1, f1) = sorted(by_count.items())
        result[name] = {k: (f1[k] - f0[k]) / (c1 - c0) for k in f1}
    return result


def main(argv):
    if len(argv) >= 4 and argv[0] == "dfilter":
        print(dfilter(*argv[1:4]))
        return 0
    if len(argv) >= 6 and argv[0] == "count":
        out = None
        if "--json" in argv:
            out = argv[argv.index("--json") + 1]
        rows = count(*argv[1:6])
        print("parser, ARMv7 (qemu-arm, the kernel object): instructions per frame")
        print("  " + "name".ljust(18) + "".join(k.rjust(10) for k in ("layer", "registry")))
        for name, per in rows.items():
            print("  " + name.ljust(18) + "".join(f"{per[k]:10.1f}" for k in ("layer", "registry")))
        if out:
            with open(out, "w", encoding="utf-8") as f:
                json.dump(rows, f, indent=1)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
