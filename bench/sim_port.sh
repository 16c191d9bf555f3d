#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# tachyx-sim's interface port measured beside trafgen on a veth pair between
# two network namespaces made here (root only; run on the host, never in CI):
#
#  1. 64-byte-class frames per CPU-second: `tachyx-sim generate iface:` (its
#     kernel queueing path and --qdisc-bypass) and trafgen (its default raw
#     path and -q, the queueing path) send the same bytes (the simulator's
#     own 66-byte frame, the smallest that carries the STREAM fields, read
#     back from a pcap it wrote), each pinned to the same core (trafgen by
#     its cpu() directive) and at normal priority (the simulator with
#     --no-realtime, as trafgen runs), for the same time, in rounds taken in turn (9
#     by default; each round starts with the next tool, so that none is
#     always first). Frames are counted by the receiving interface, CPU time
#     is user + system of the whole process tree (getrusage of the
#     children); per tool the median of the rounds and their spread (lowest
#     to highest), and per round the simulator's figure over trafgen's in
#     that same round. The goals (the simulator's user time at most 0.25 us
#     per frame; its frames per CPU-second at least trafgen's, both of its
#     paths) are judged on the medians of 9 rounds or more: met when the
#     median meets a goal and two thirds of the rounds do, missed when the
#     median does not, unclear in between. Nothing
#     listens in the receiving namespace: the kernel's receive work is the
#     veth's own (it runs in the sender's system calls, alike for every tool).
#     A last row runs the simulator to null: the layer and the host platform
#     without any port, the bound of what a port can reach under them.
#  2. generate iface: -> analyze iface: across the namespaces (the analyzer
#     and, by receive packet steering, the receiving namespace's kernel
#     work on another core) at 1 Gbit/s with 1514-byte frames, at the highest
#     66-byte rate the simulator reached in 1, and once more with a receive
#     ring made too small on purpose: every frame counted, or the kernel's
#     drops reported and the run failed.
#  3. When a goal is not met: a profile of the simulator's run (perf,
#     cpu-clock samples) by thread, by shared object, by symbol, and by
#     symbol in user space alone (where its user time goes).
#
#   bench/sim_port.sh OUT_MARKDOWN [--seconds S] [--rounds N] [--cpu C]
#                             [--rx-cpu C] [--sim PATH] [--quick]
#
# Writes OUT_MARKDOWN (through a temporary file beside it) and
# OUT_MARKDOWN.json. Every command is bounded by `timeout`; the namespaces go
# on exit, whatever happens.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:?usage: bench/sim_port.sh OUT_MARKDOWN [--seconds S] [--rounds N] [--cpu C] [--rx-cpu C] [--sim PATH] [--quick]}
shift
seconds=4
rounds=9
cpu=2
rx_cpu=3
sim=""
while (($#)); do
    case $1 in
    --seconds) seconds=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --cpu) cpu=$2; shift ;;
    --rx-cpu) rx_cpu=$2; shift ;;
    --sim) sim=$2; shift ;;
    --quick) seconds=1; rounds=1 ;;
    *) echo "bench_sim_port: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
for v in "$seconds" "$rounds" "$cpu" "$rx_cpu"; do
    [[ "$v" =~ ^[0-9]+$ ]] || { echo "bench_sim_port: not a number: $v" >&2; exit 2; }
done
if [[ -z "$sim" ]]; then
    sim=$root/build/default/tools/tachyx-sim
fi
[[ -x "$sim" ]] || { echo "bench_sim_port: no tachyx-sim at $sim (cmake --build --preset default)" >&2; exit 2; }
# The output is checked before the long run starts.
out_dir=$(dirname -- "$out")
[[ -d "$out_dir" && -w "$out_dir" ]] || { echo "bench_sim_port: cannot write into $out_dir" >&2; exit 2; }
if [[ "$(id -u)" != 0 ]]; then
    echo "bench_sim_port: needs root (network namespaces, raw sockets)" >&2
    exit 2
fi
# perf is optional: without it the profile of 3 is left out, and said so.
for tool in ip trafgen python3 timeout taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_sim_port: $tool is not installed" >&2; exit 2; }
done
ncpu=$(nproc)
((cpu < ncpu && rx_cpu < ncpu && cpu != rx_cpu)) || {
    echo "bench_sim_port: --cpu and --rx-cpu must be two different cores below $ncpu" >&2
    exit 2
}

tag=$$
tx=tachyx-bsp-$tag-tx
rx=tachyx-bsp-$tag-rx
work=$(mktemp -d)
tmp_out=$(mktemp "$out_dir/.bench_sim_port.XXXXXX")
cleanup() {
    ip netns pids "$tx" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns pids "$rx" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$tx" 2>/dev/null || true
    ip netns del "$rx" 2>/dev/null || true
    rm -rf "$work"
    rm -f "$tmp_out" "$tmp_out.json"
}
trap cleanup EXIT

ip netns add "$tx"
ip netns add "$rx"
ip link add bsp-tx netns "$tx" type veth peer name bsp-rx netns "$rx"
ip -n "$tx" link set bsp-tx up
ip -n "$rx" link set bsp-rx up
rx_packets() { ip netns exec "$rx" cat /sys/class/net/bsp-rx/statistics/rx_packets; }

# Runs a command and prints "user system wall" seconds: getrusage of its
# whole tree, and the time it took.
cpu_run() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
w = time.monotonic() - t
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{r.ru_utime:.3f} {r.ru_stime:.3f} {w:.3f}")
PY
}

# The simulator's own frame, and trafgen's configuration of the same bytes
# on the same core.
timeout 20 "$sim" generate --copies 1 --frame-size 66 "pcap:$work/frame.pcap" >/dev/null 2>&1
python3 - "$work/frame.pcap" "$cpu" >"$work/trafgen.cfg" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
incl = struct.unpack_from("<I", data, 24 + 8)[0]
frame = data[24 + 16:24 + 16 + incl]
print(f"cpu({sys.argv[2]}): {{ " + ", ".join(f"0x{b:02x}" for b in frame) + " }")
PY
bypass_flag=()
if "$sim" generate --help 2>&1 | grep -q -- --qdisc-bypass; then
    bypass_flag=(--qdisc-bypass)
fi

# 1. Frames per CPU-second.
results=$work/rounds.jsonl
: >"$results"
run_tool() {
    local name=$1
    shift
    local before after figures
    before=$(rx_packets)
    figures=$(cpu_run ip netns exec "$tx" timeout -s INT "$seconds" "$@")
    sleep 0.2
    after=$(rx_packets)
    read -r user sys wall <<<"$figures"
    printf '{"tool":"%s","round":%s,"packets":%s,"user":%s,"sys":%s,"wall":%s}\n' \
        "$name" "$round" $((after - before)) "$user" "$sys" "$wall" >>"$results"
}
# trafgen runs at normal priority: the simulator does too (it would take
# SCHED_FIFO as root otherwise), so that both are measured alike.
realtime_flag=()
if "$sim" generate --help 2>&1 | grep -q -- --no-realtime; then
    realtime_flag=(--no-realtime)
fi
sim_gen=("$sim" generate "${realtime_flag[@]}" --kbps 30000000 --copies 4000000000 --frame-size 66 --time-limit $((seconds + 30)))
null_copies=$((400000 * seconds))
# One tool of a round, by its number in this list.
run_nth() {
    case $1 in
    0) run_tool "trafgen" trafgen --dev bsp-tx --conf "$work/trafgen.cfg" -P $((cpu + 1)) -C ;;
    1) run_tool "trafgen -q" trafgen --dev bsp-tx --conf "$work/trafgen.cfg" -P $((cpu + 1)) -C -q ;;
    2) run_tool "tachyx-sim" taskset -c "$cpu" "${sim_gen[@]}" iface:bsp-tx ;;
    3)
        if ((${#bypass_flag[@]})); then
            run_tool "tachyx-sim --qdisc-bypass" taskset -c "$cpu" "${sim_gen[@]}" "${bypass_flag[@]}" iface:bsp-tx
        fi
        ;;
    4)
        # The layer and the host platform alone, no port: a fixed number of
        # copies to null, counted by the simulator (it must finish).
        local figures user sys wall
        figures=$(cpu_run taskset -c "$cpu" "$sim" generate "${realtime_flag[@]}" --kbps 30000000 --copies "$null_copies" --frame-size 66 \
            --time-limit $((seconds * 10 + 30)) null)
        read -r user sys wall <<<"$figures"
        printf '{"tool":"tachyx-sim to null (no port)","round":%s,"packets":%s,"user":%s,"sys":%s,"wall":%s}\n' \
            "$round" "$null_copies" "$user" "$sys" "$wall" >>"$results"
        ;;
    esac
}
ntools=5
for round in $(seq "$rounds"); do
    for i in $(seq 0 $((ntools - 1))); do
        run_nth $(((round - 1 + i) % ntools))
    done
done

# The simulator's best 66-byte rate, for the runs below.
sim_pps=$(python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
rates = [r["packets"] / r["wall"] for r in rows if r["tool"] == "tachyx-sim" and r["wall"] > 0]
print(int(statistics.median(rates)) if rates else 0)
PY
)

# 2. generate -> analyze across the namespaces. Prints the analyzer's exit
# status and its JSON on one line each.
pair_run() {
    local name=$1 frame=$2 kbps=$3 copies=$4
    shift 4
    local limit=$((seconds * 3 + 20))
    ip netns exec "$rx" timeout "$limit" taskset -c "$rx_cpu" "$sim" analyze --frame-size "$frame" --kbps "$kbps" \
        --copies "$copies" --duration $((limit - 5)) --json "$@" iface:bsp-rx \
        >"$work/$name.analyze.json" 2>"$work/$name.analyze.err" &
    local pid=$!
    # The analyzer says when it listens; until then nothing is sent.
    local i
    for i in $(seq 200); do
        grep -qiE "listen|ready|analyz" "$work/$name.analyze.err" 2>/dev/null && break
        sleep 0.05
    done
    sleep 0.3
    local gen_rc=0
    ip netns exec "$tx" timeout "$limit" taskset -c "$cpu" "$sim" generate --frame-size "$frame" --kbps "$kbps" \
        --copies "$copies" --json iface:bsp-tx >"$work/$name.generate.json" 2>"$work/$name.generate.err" || gen_rc=$?
    local an_rc=0
    wait "$pid" || an_rc=$?
    printf '{"run":"%s","frame":%s,"kbps":%s,"copies":%s,"generate_rc":%s,"analyze_rc":%s,"extra":"%s"}\n' \
        "$name" "$frame" "$kbps" "$copies" "$gen_rc" "$an_rc" "$*" >>"$work/pairs.jsonl"
}
: >"$work/pairs.jsonl"
# The receiving namespace's kernel work (its socket's filter and ring) goes
# to the analyzer's core: receive packet steering on the veth. (Not for the
# runs above: trafgen's transmit ring stalls when the frames it sent are
# freed on another core, a few thousand frames in seconds.)
rps_mask=$(python3 -c "import sys; print(format(1 << int(sys.argv[1]), 'x'))" "$rx_cpu")
ip netns exec "$rx" sh -c 'echo "$1" >/sys/class/net/bsp-rx/queues/rx-0/rps_cpus' rps "$rps_mask" || true
pair_run gigabit-1514 1514 1000000 $((1000000000 * seconds / (1538 * 8)))
if ((sim_pps > 0)); then
    pair_run highest-66 66 $((sim_pps * 90 * 8 / 1000)) $((sim_pps * seconds))
    if "$sim" analyze --help 2>&1 | grep -q -- --rx-ring; then
        pair_run small-ring-66 66 $((sim_pps * 90 * 8 / 1000)) $((sim_pps * seconds)) --rx-ring 128
    fi
fi

ip netns exec "$rx" sh -c 'echo 0 >/sys/class/net/bsp-rx/queues/rx-0/rps_cpus' || true

# 3. The profile, when a goal is not met.
profile=""
need_profile=$(python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(tool, f):
    xs = [f(r) for r in rows if r["tool"] == tool and r["packets"] > 0]
    return statistics.median(xs) if xs else None
per_cpu = lambda r: r["packets"] / (r["user"] + r["sys"]) if r["user"] + r["sys"] > 0 else 0
user_us = med("tachyx-sim", lambda r: r["user"] / r["packets"] * 1e6)
sim = med("tachyx-sim", per_cpu) or 0
best = max(med("trafgen", per_cpu) or 0, med("trafgen -q", per_cpu) or 0)
print(1 if user_us is None or user_us > 0.25 or sim < best else 0)
PY
)
profile_note=""
if ((need_profile)); then
    if command -v perf >/dev/null 2>&1; then
        ip netns exec "$tx" timeout -s INT "$seconds" taskset -c "$cpu" perf record -q -e cpu-clock -F 4999 -g \
            -o "$work/perf.data" -- "${sim_gen[@]}" iface:bsp-tx >/dev/null 2>&1 || true
        if [[ -s "$work/perf.data" ]]; then
            perf report -i "$work/perf.data" --stdio --no-children --sort dso 2>/dev/null |
                grep -E '^ +[0-9.]+%' | sed -E 's/ +$//' | head -n 12 >"$work/perf-dso.txt" || true
            perf report -i "$work/perf.data" --stdio --no-children --sort comm 2>/dev/null |
                grep -E '^ +[0-9.]+%' | sed -E 's/ +$//' | head -n 8 >"$work/perf-comm.txt" || true
            perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol -g none 2>/dev/null |
                grep -E '^ +[0-9.]+%' | sed -E 's/[ -]+$//; s/ {3,}/  /g' | cut -c1-160 | head -n 30 >"$work/perf-sym.txt" || true
            # User space alone: every shared object but the kernel's.
            user_dsos=$(awk '{print $2}' "$work/perf-dso.txt" | grep -v '^\[kernel' | paste -sd, - || true)
            if [[ -n "$user_dsos" ]]; then
                perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol -g none \
                    --dsos "$user_dsos" 2>/dev/null |
                    grep -E '^ +[0-9.]+%' | sed -E 's/[ -]+$//; s/ {3,}/  /g' | cut -c1-160 | head -n 30 \
                    >"$work/perf-user.txt" || true
            fi
            profile=yes
        else
            profile_note="perf recorded nothing"
        fi
    else
        profile_note="perf is not installed (Debian package linux-perf)"
    fi
fi

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
    commit="$commit (with uncommitted changes)"
fi
python3 - "$results" "$work/pairs.jsonl" "$work" "$commit" "$seconds" "$rounds" "$cpu" "$rx_cpu" \
    "${profile:-}" "$tmp_out.json" "$profile_note" "${realtime_flag[*]}" >"$tmp_out" <<'PY'
import json, math, os, statistics, sys
results, pairs_file, work, commit, seconds, rounds, cpu, rx_cpu, profile, json_out, profile_note, rt_flag = sys.argv[1:]
rows = [json.loads(l) for l in open(results)]
tools = []
for r in rows:
    if r["tool"] not in tools:
        tools.append(r["tool"])
summary = {}
min_rounds = 9
user_goal_us = 0.25


def per_cpu(r):
    c = r["user"] + r["sys"]
    return r["packets"] / c if c > 0 else 0.0


def per_frame(r, key):
    return r[key] / r["packets"] * 1e6 if r["packets"] > 0 else math.inf


def spread(xs, fmt):
    if not xs:
        return "none"
    return f"{fmt(statistics.median(xs))} ({fmt(min(xs))} to {fmt(max(xs))})"


def judge(xs, ok):
    """Met when the median meets the goal and two thirds of the rounds do;
    missed when the median does not; unclear in between. Never judged on
    fewer rounds than the goal is stated for."""
    if len(xs) < min_rounds:
        return "not judged", f"{len(xs)} round(s); the goal is judged on the median of {min_rounds} or more"
    hits = sum(1 for x in xs if ok(x))
    if not ok(statistics.median(xs)):
        return "missed", f"the median misses it; {hits} of {len(xs)} rounds meet it"
    if 3 * hits >= 2 * len(xs):
        return "met", f"the median and {hits} of {len(xs)} rounds meet it"
    return "unclear", f"the median meets it but only {hits} of {len(xs)} rounds do"


print(f"# tachyx-sim's interface port beside trafgen\n")
print(f"Tree: commit {commit}. Veth pair between two network namespaces; every sender pinned to core {cpu} "
      f"(trafgen by `cpu({cpu}):` in its configuration), the same 66-byte frame (the simulator's own bytes), "
      f"{rounds} round(s) of {seconds} s per tool, interleaved (each round starts with the next tool). Frames "
      f"counted by the receiving interface; CPU time is user + system of the sender's whole process tree. "
      f"Each figure: the median of the rounds, and in brackets the lowest to the highest round. The kernel "
      f"splits a process's CPU time into user and system time by sampling, so one round's user figure is an "
      f"estimate; their sum is not. "
      + ("Every tool at normal priority: the simulator with --no-realtime, as trafgen runs.\n" if rt_flag else
         "The simulator at its default priority (this build has no --no-realtime), trafgen at normal priority.\n"))
print("| tool | frames per CPU-second | user us per frame | system us per frame | frames/s reached |")
print("|---|---|---|---|---|")
for t in tools:
    mine = [r for r in rows if r["tool"] == t]
    pc = [per_cpu(r) for r in mine]
    user = [per_frame(r, "user") for r in mine]
    system = [per_frame(r, "sys") for r in mine]
    rate = [r["packets"] / r["wall"] for r in mine if r["wall"] > 0]
    summary[t] = {"per_cpu_second": statistics.median(pc) if pc else 0,
                  "per_cpu_second_min": min(pc) if pc else 0, "per_cpu_second_max": max(pc) if pc else 0,
                  "user_us_per_frame": statistics.median(user) if user else None,
                  "user_us_per_frame_min": min(user) if user else None,
                  "user_us_per_frame_max": max(user) if user else None,
                  "sys_us_per_frame": statistics.median(system) if system else None,
                  "rate": statistics.median(rate) if rate else 0, "rounds": mine}
    print(f"| {t} | {spread(pc, lambda x: f'{x/1e3:.0f} k')} | {spread(user, lambda x: f'{x:.3f}')} | "
          f"{spread(system, lambda x: f'{x:.3f}')} | {spread(rate, lambda x: f'{x/1e3:.0f} k')} |")


def ratios(a, b):
    """a's frames per CPU-second over b's, round by round: the two ran in
    the same round, a few seconds apart, under the same conditions."""
    by_round = {}
    for r in rows:
        by_round.setdefault(r["round"], {})[r["tool"]] = r
    out = []
    for rnd in sorted(by_round):
        x, y = by_round[rnd].get(a), by_round[rnd].get(b)
        if x and y and per_cpu(y) > 0:
            out.append(per_cpu(x) / per_cpu(y))
    return out


goals = {}
print("\n## Goals\n")
sim_user = [per_frame(r, "user") for r in rows if r["tool"] == "tachyx-sim"]
verdict, why = judge(sim_user, lambda x: x <= user_goal_us)
goals["user_time"] = {"verdict": verdict, "why": why, "goal_us": user_goal_us, "rounds": sim_user}
tg_user = [per_frame(r, "user") for r in rows if r["tool"] == "trafgen"]
print(f"- tachyx-sim's user time per 66-byte frame at most {user_goal_us} us: **{verdict}**: "
      f"{spread(sim_user, lambda x: f'{x:.3f} us')}; {why}. trafgen's: {spread(tg_user, lambda x: f'{x:.3f} us')}.")
for sim_tool in ("tachyx-sim", "tachyx-sim --qdisc-bypass"):
    for tg in ("trafgen", "trafgen -q"):
        if sim_tool not in summary or tg not in summary:
            continue
        rs = ratios(sim_tool, tg)
        verdict, why = judge(rs, lambda x: x >= 1.0)
        goals[f"{sim_tool} / {tg}"] = {"verdict": verdict, "why": why, "rounds": rs}
        print(f"- {sim_tool}'s frames per CPU-second at least {tg}'s: **{verdict}**: "
              f"{sim_tool} / {tg} in each round = {spread(rs, lambda x: f'{x:.3f}')}; {why}.")
# The goals proper: the user time, and the default path against both of
# trafgen's (the bypass rows are shown for comparison).
main = [goals["user_time"]] + [g for k, g in goals.items() if k.startswith("tachyx-sim / ")]
verdicts = {g["verdict"] for g in main}
if len(main) < 3:
    verdict = "not judged"
elif verdicts == {"met"}:
    verdict = "met"
elif "missed" in verdicts:
    verdict = "missed"
elif "not judged" in verdicts:
    verdict = "not judged"
else:
    verdict = "unclear"
print(f"\nThe goals (the user time; the default path's frames per CPU-second against trafgen's and trafgen -q's): "
      f"**{verdict}**.\n")

pairs = [json.loads(l) for l in open(pairs_file) if l.strip()]
print("## generate iface: -> analyze iface:\n")
print(f"The analyzer on core {rx_cpu} in the receiving namespace (and its kernel receive work, by receive packet "
      f"steering), the generator on core {cpu}. A generator SHORT of its rate has missed ticks; whether every frame "
      f"sent was counted is the analyzer's `lost` and `kernel_drops`.\n")
print("| run | frame | kbit/s | copies | generate exit, verdict | analyze exit | analyze says |")
print("|---|---|---|---|---|---|---|")
for p in pairs:
    said = ""
    try:
        text = open(os.path.join(work, p["run"] + ".analyze.json")).read()
        said = " ".join(text.split())[:300]
        # The figures that say whether every frame was counted.
        keys = ("frames_received", "kernel_packets", "kernel_drops", "rx_ring_bytes", "lost", "verdict", "clock")
        found = {}
        def walk(d, path=""):
            if isinstance(d, dict):
                for k, v in d.items():
                    if k in keys and not isinstance(v, (dict, list)):
                        found[(path + "." + k).lstrip(".")] = v
                    walk(v, path + "." + k)
            elif isinstance(d, list):
                for x in d:
                    walk(x, path)
        try:
            walk(json.loads(text))
        except ValueError:
            pass
        if found:
            said = ", ".join(f"{k.split('.')[-1]}={v}" for k, v in found.items() if k.startswith("end."))[:400]
    except OSError:
        pass
    gen = ""
    try:
        doc = json.loads(open(os.path.join(work, p["run"] + ".generate.json")).read())
        end = doc.get("end", {})
        gen = end.get("verdict", "") + ": " + "; ".join(end.get("reasons", []))[:200]
    except (OSError, ValueError):
        pass
    print(f"| {p['run']} {p['extra']} | {p['frame']} | {p['kbps']} | {p['copies']} | {p['generate_rc']} {gen} | "
          f"{p['analyze_rc']} | `{said}` |")
if profile:
    print("\n## Profile of tachyx-sim generate iface: (cpu-clock samples)\n")
    print("By thread:\n\n```")
    print(open(os.path.join(work, "perf-comm.txt")).read().rstrip())
    print("```\n\nBy shared object:\n\n```")
    print(open(os.path.join(work, "perf-dso.txt")).read().rstrip())
    print("```\n\nBy symbol:\n\n```")
    print(open(os.path.join(work, "perf-sym.txt")).read().rstrip())
    print("```")
    user_file = os.path.join(work, "perf-user.txt")
    if os.path.exists(user_file):
        print("\nBy symbol, user space alone (shares of all samples):\n\n```")
        print(open(user_file).read().rstrip())
        print("```")
elif profile_note:
    print(f"\nNo profile: {profile_note}.")
json.dump({"commit": commit, "seconds": int(seconds), "rounds": int(rounds), "cpu": int(cpu),
           "tools": {t: {k: v for k, v in s.items() if k != "rounds"} for t, s in summary.items()},
           "rounds": rows, "pairs": pairs, "goals": goals, "goal": verdict}, open(json_out, "w"), indent=1)
PY
mv -f "$tmp_out.json" "$out.json"
mv -f "$tmp_out" "$out"
echo "bench_sim_port: wrote $out"
