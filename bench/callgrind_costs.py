#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
"""Instructions per item from the callgrind dumps of tachyx-bench-callgrind.

Each dump is named by its client request "<group>/<name>/<count>"; for every
group/name there are two, with a small and a large count. A figure is the
difference of the two dumps divided by the difference of the counts, so what
does not grow with the count (set-up, the dump itself) drops out.

What each figure takes from a dump:
  parser   layer:    the self cost of the layer's functions (those defined in
                     cpu/tachyx_cpu.cpp, inlined platform helpers included);
           registry: zelLog_logIsEnabled with what it calls;
           clock:    do_gettimeofday (the bench's stub) with what it calls;
           release:  fkb_free (counted only) with what it calls;
           call:     tachyx_parser with everything it calls.
  pcap     filter:   pcap_offline_filter with everything it calls.
  generator layer:   self cost of the layer's functions, per packet;
           clone:    fkb_alloc / skb_clone with what they call;
           device:   the counting transmit entry with the release it makes.

With --armv7 FILE (the figures of bench/qemu_costs.py) it also prints the
ARMv7 counts, and then every goal of the parser with both targets' figures:
the counted cost of a path is layer + registry (the time read and the
release are excluded). With --armv7-missing WHY the ARMv7 column says why
it was not measured.

Usage: callgrind_costs.py DUMP... [--armv7 FILE | --armv7-missing WHY] [--json OUT]
"""
import json
import os
import re
import sys
from collections import defaultdict

LAYER_FILE = "cpu/tachyx_cpu.cpp"


def parse(path):
    """(trigger, self costs, inclusive costs, function -> file) of one dump."""
    names = {"fl": {}, "fn": {}}
    trigger = None
    self_cost = defaultdict(int)
    incl = defaultdict(int)
    fn_file = {}
    fn = None
    fl = None
    in_call = False

    def resolve(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        ident, name = m.group(1), m.group(2)
        table = names[kind]
        if name is not None:
            table[ident] = name
        return table.get(ident, value)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    incl[fn] += cost
                    in_call = False
                else:
                    self_cost[fn] += cost
                    incl[fn] += cost
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                fl = resolve("fl", value)
            elif key in ("fi", "fe", "cfi", "cfl"):
                resolve("fl", value)
            elif key == "fn":
                fn = resolve("fn", value)
                fn_file.setdefault(fn, fl)
            elif key == "cfn":
                resolve("fn", value)
            elif key == "calls":
                in_call = True
            elif line.startswith("desc: Trigger: Client Request: "):
                trigger = line[len("desc: Trigger: Client Request: "):].strip()
    return trigger, self_cost, incl, fn_file


def starts(fn, *names):
    return any(fn == n or fn.startswith(n + "(") for n in names)


def figures(group, self_cost, incl, fn_file):
    layer = sum(v for fn, v in self_cost.items() if fn_file.get(fn) and fn_file[fn].endswith(LAYER_FILE))

    def inc(*names):
        return sum(v for fn, v in incl.items() if starts(fn, *names))

    if group == "parser":
        return {
            "layer": layer,
            "registry": inc("zelLog_logIsEnabled"),
            "clock": inc("__wrap_do_gettimeofday"),
            "release": inc("__wrap_fkb_free"),
            "call": inc("tachyx_parser"),
        }
    if group == "pcap":
        return {"filter": inc("pcap_offline_filter")}
    return {
        "layer": layer,
        "clone": inc("__wrap_fkb_alloc", "skb_clone"),
        "device": inc("bench::counting_xmit"),
    }


# The parser's goals: (key, title, how the figure is made, x86-64 limit,
# ARMv7 limit). A figure is made from the counted costs c[name] of the paths.
# Two encapsulation headers may cost what two further 802.1Q headers may
# (2 x 16); the Ethernet path takes one, and the walk goes on from the second
# (see bench/instructions_notes.md).
TAGS_BETWEEN = 15 - 2  # 802.1Q headers of tags15 beyond those of double_tagged
GOALS = [
    ("other_flow", "Ethernet, another flow", lambda c: c["eth_other_flow"], 28, 32),
    ("stream", "Ethernet STREAM counted (state 3)", lambda c: c["eth_stream"], 95, 105),
    ("per_header", "each further 802.1Q header (15 tags against 2)",
     lambda c: (c["tags15"] - c["double_tagged"]) / TAGS_BETWEEN, 16, 16),
    ("pppoe_extra", "PPPoE session STREAM counted, over Ethernet STREAM",
     lambda c: c["pppoe"] - c["eth_stream"], 20, 20),
    ("two_headers_extra", "802.1ad + 802.1Q STREAM counted, over Ethernet STREAM",
     lambda c: c["double_tagged"] - c["eth_stream"], 32, 32),
]


def counted(rows):
    return {name: per["layer"] + per["registry"] for name, per in rows.items()}


def goal_table(x86_rows, arm_rows, arm_missing):
    """Prints the goals with both targets; returns them for the JSON."""
    cx = counted(x86_rows)
    ca = counted(arm_rows) if arm_rows else None
    out = []
    print("goals: counted = layer + registry (time read and release excluded)")
    print("  " + "path".ljust(54) + "x86-64".rjust(8) + "  goal".ljust(14) + "ARMv7".rjust(8) + "  goal")

    def verdict(value, limit):
        if limit is None:
            return "(no goal)"
        return f"<= {limit:<3} " + ("met" if value <= limit else "MISSED")

    def met(value, limit):
        return None if limit is None else value <= limit

    for key, title, fig, lx, la in GOALS:
        vx = round(fig(cx), 2)
        row = {"title": title, "x86_64": vx, "x86_64_goal": lx, "x86_64_met": met(vx, lx), "armv7_goal": la}
        line = "  " + title.ljust(54) + f"{vx:8.1f}  " + verdict(vx, lx).ljust(12)
        if ca is not None:
            va = round(fig(ca), 2)
            row.update(armv7=va, armv7_met=met(va, la))
            line += f"{va:8.1f}  " + verdict(va, la)
        else:
            row.update(armv7=None, armv7_met=None, armv7_missing=arm_missing)
            line += "     n/a  not measured"
        print(line)
        out.append(dict(row, key=key))
    if ca is None:
        print(f"  ARMv7 not measured: {arm_missing}")
    return out


def main(argv):
    out = None
    arm_file = None
    arm_missing = "not requested"
    if "--json" in argv:
        i = argv.index("--json")
        out = argv[i + 1]
        del argv[i : i + 2]
    if "--armv7" in argv:
        i = argv.index("--armv7")
        arm_file = argv[i + 1]
        del argv[i : i + 2]
    if "--armv7-missing" in argv:
        i = argv.index("--armv7-missing")
        arm_missing = argv[i + 1] + " missing"
        del argv[i : i + 2]
    runs = defaultdict(dict)  # (group, name) -> count -> figures
    for path in argv:
        trigger, s, inc, files = parse(path)
        if not trigger or trigger.count("/") != 2:
            continue
        group, name, count = trigger.split("/")
        runs[(group, name)][int(count)] = figures(group, s, inc, files)
    result = {}
    for (group, name), by_count in sorted(runs.items()):
        if len(by_count) != 2:
            sys.exit(f"callgrind_costs: {group}/{name} has {len(by_count)} dumps, not 2")
        (c0, f0), (c1, f1) = sorted(by_count.items())
        # Rounded to 1/100: what a run costs once (a dump's own work, say)
        # leaves a remainder of that order, never a whole instruction.
        per = {k: round((f1[k] - f0[k]) / (c1 - c0), 2) for k in f1}
        result.setdefault(group, {})[name] = per
    for group, rows in result.items():
        keys = list(next(iter(rows.values())).keys())
        print(f"{group}: instructions per {'packet' if group == 'generator' else 'frame'}"
              + (", x86-64 (callgrind)" if group == "parser" else ""))
        print("  " + "name".ljust(18) + "".join(k.rjust(10) for k in keys))
        for name, per in rows.items():
            print("  " + name.ljust(18) + "".join(f"{per[k]:10.1f}" for k in keys))
    arm_rows = None
    if arm_file:
        with open(arm_file, encoding="utf-8") as f:
            arm_rows = json.load(f)
        result["parser_armv7"] = arm_rows
        print("parser: instructions per frame, ARMv7 (qemu-arm, the kernel object)")
        print("  " + "name".ljust(18) + "".join(k.rjust(10) for k in ("layer", "registry")))
        for name, per in arm_rows.items():
            print("  " + name.ljust(18) + "".join(f"{per[k]:10.1f}" for k in ("layer", "registry")))
    if "parser" in result:
        result["goals"] = goal_table(result["parser"], arm_rows, arm_missing)
    if out:
        tmp = out + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
