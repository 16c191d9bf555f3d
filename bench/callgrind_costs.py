#!/usr/bin/env python3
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

Usage: callgrind_costs.py DUMP... [--json OUT]
"""
import json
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


def main(argv):
    out = None
    if "--json" in argv:
        i = argv.index("--json")
        out = argv[i + 1]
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
        per = {k: (f1[k] - f0[k]) / (c1 - c0) for k in f1}
        result.setdefault(group, {})[name] = per
    for group, rows in result.items():
        keys = list(next(iter(rows.values())).keys())
        print(f"{group}: instructions per {'packet' if group == 'generator' else 'frame'}")
        print("  " + "name".ljust(18) + "".join(k.rjust(10) for k in keys))
        for name, per in rows.items():
            print("  " + name.ljust(18) + "".join(f"{per[k]:10.1f}" for k in keys))
    if out:
        with open(out, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
