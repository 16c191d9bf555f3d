#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Peer runs on a veth pair between two network namespaces that this script
# creates and removes (root only; no traffic leaves the pair):
#  - pacing: every pacer of the list below sends 1514-byte frames at the same
#    packet rate (the wire basis: frame and 24 bytes of PHY overhead, 1538
#    bytes), captured on the receiving end with nanosecond timestamps and
#    analysed by bench/pacing_analyze.py over the same steady window;
#  - the smallest frames: every sender of the list below sends 66-byte frames
#    as fast as it can, repeated and interleaved; the receiving interface's
#    counter gives the packets, rusage the sender's CPU seconds.
#
#   bench/pacing.sh OUT_MARKDOWN [--quick] [--sim PATH] [--cpus TX,RX] [--reps N]
#
# Fair by construction: every tool's frames carry the same addresses (the
# receiving veth takes the destination MAC address that tachyx-sim's frames
# carry; every tool sends to 10.231.0.2, UDP port 6000), every sender runs on
# CPU TX and nothing else of the runs does (captures and iperf3's server run
# on CPU RX), and the receiving side treats every tool's frames alike: an
# nftables rule at the receiving veth's ingress hook drops every data frame
# to that port (after the interface counter and the capture tap), so no
# socket, checksum or port lookup differs between tools.
#
# Writes the tables to OUT_MARKDOWN and the figures to OUT_MARKDOWN.json
# (each through a temporary name). Without root or network namespaces it
# writes a note saying so and exits 0. --quick: one rate, 1 s, one
# repetition (the smoke of the test command). Every run is bounded by
# `timeout`; the namespaces are removed on exit, whatever happens.
#
# To add a sender, write a function send_NAME that sets `cmd` (the argv,
# run in the sending namespace on CPU TX for SECONDS) and `label`, and add
# NAME to `senders`; a pacer likewise as pace_NAME with `pacers`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:?usage: bench/pacing.sh OUT_MARKDOWN [--quick] [--sim PATH] [--cpus TX,RX] [--reps N]}
shift
quick=0
sim=""
cpus=""
reps=3
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --sim) sim=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --reps) reps=$2; shift ;;
    *) echo "bench_pacing: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[[ "$reps" =~ ^[1-9][0-9]?$ ]] || { echo "bench_pacing: --reps takes 1..99" >&2; exit 2; }
outdir=$(dirname -- "$out")
[[ -d "$outdir" && -w "$outdir" ]] || { echo "bench_pacing: cannot write into $outdir" >&2; exit 2; }
if [[ -z "$sim" ]]; then
    for c in "$root/build/default/tools/tachyx-sim" "$root/build/default/tools/tachyx_sim/tachyx-sim"; do
        [[ -x "$c" ]] && sim=$c && break
    done
fi

tmp_md=$(mktemp "$outdir/.bench_pacing.XXXXXX")
tmp_json=$(mktemp "$outdir/.bench_pacing.XXXXXX")
finish() {
    mv -f -- "$tmp_md" "$out"
    mv -f -- "$tmp_json" "$out.json"
}
skip() {
    printf '_Peer runs skipped: %s._\n' "$1" >"$tmp_md"
    python3 -c 'import json, sys; print(json.dumps({"skipped": sys.argv[1]}))' "$1" >"$tmp_json"
    finish
    echo "bench_pacing: skipped ($1)"
    exit 0
}
if [[ "$(id -u)" != 0 ]] || ! ip netns list >/dev/null 2>&1; then
    skip "they need root and network namespaces (run as $(id -un))"
fi
for tool in tcpdump iperf3 trafgen nft taskset python3 timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/packages/bench.txt)"
done

# CPUs: TX for every sender, RX for the rest (captures, iperf3's server);
# by default the first two CPUs this script may use. trafgen pins its
# worker N to CPU N itself, and a paced trafgen (-b) runs one worker only,
# so a TX other than 0 leaves trafgen's pacing rows on CPU 0 (they say so).
if [[ -z "$cpus" ]]; then
    cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(f"{c[0]},{c[1] if len(c) > 1 else c[0]}")')
fi
[[ "$cpus" =~ ^([0-9]+),([0-9]+)$ ]] || { echo "bench_pacing: --cpus takes TX,RX" >&2; exit 2; }
tx_cpu=${BASH_REMATCH[1]}
rx_cpu=${BASH_REMATCH[2]}

tag=$$
tx=tachyx-ptx-$tag
rx=tachyx-prx-$tag
work=$(mktemp -d)
cleanup() {
    local ns pid
    for ns in "$tx" "$rx"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf -- "$work"
    rm -f -- "$tmp_md" "$tmp_json"
}
trap cleanup EXIT

# The destination MAC address of tachyx-sim's frames, which the receiving
# veth takes so that every tool's frames are for the host there.
rx_mac=02:00:00:00:00:02
tx_mac=02:00:00:00:00:01
if [[ -n "$sim" ]]; then
    "$sim" generate --copies 1 --frame-size 66 "pcap:$work/probe.pcap" >/dev/null 2>&1 || true
    if [[ -s "$work/probe.pcap" ]]; then
        read -r rx_mac tx_mac < <(python3 - "$work/probe.pcap" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()[40:52]
print(":".join(f"{x:02x}" for x in b[:6]), ":".join(f"{x:02x}" for x in b[6:12]))
PY
        )
    fi
fi

ip netns add "$tx"
ip netns add "$rx"
ip link add veth-ptx netns "$tx" type veth peer name veth-prx netns "$rx"
ip -n "$tx" link set veth-ptx address "$tx_mac"
ip -n "$rx" link set veth-prx address "$rx_mac"
ip -n "$tx" addr add 10.231.0.1/24 dev veth-ptx
ip -n "$rx" addr add 10.231.0.2/24 dev veth-prx
for ns in "$tx" "$rx"; do ip -n "$ns" link set lo up; done
ip -n "$tx" link set veth-ptx up
ip -n "$rx" link set veth-prx up
ip -n "$tx" neigh replace 10.231.0.2 lladdr "$rx_mac" dev veth-ptx
ip -n "$rx" neigh replace 10.231.0.1 lladdr "$tx_mac" dev veth-prx
# The one receiving-side treatment: data frames to the port are dropped at
# the ingress hook. iperf3's 4-byte connect datagram (IPv4 length 32) passes.
ip netns exec "$rx" nft -f - <<'NFT'
table netdev tachyx_sink {
    chain ingress {
        type filter hook ingress device "veth-prx" priority -500; policy accept;
        ip daddr 10.231.0.2 udp dport 6000 ip length > 36 counter drop
    }
}
NFT
rx_packets() { ip netns exec "$rx" cat /sys/class/net/veth-prx/statistics/rx_packets; }
sink_drops() {
    ip netns exec "$rx" nft list chain netdev tachyx_sink ingress | grep -oE 'counter packets [0-9]+' |
        awk '{print $3}'
}
on_tx() { ip netns exec "$tx" taskset -c "$tx_cpu" "$@"; }
# The receive softirq that the kernel defers to ksoftirqd/TX (when it runs
# long) is not in the sender's rusage: its CPU seconds so far, and the busy
# seconds of CPU TX from /proc/stat (every task on it).
hz=$(getconf CLK_TCK)
ksoftirqd=$(pgrep -x "ksoftirqd/$tx_cpu" | head -n 1 || true)
ksoftirqd_seconds() {
    if [[ -n "$ksoftirqd" && -r /proc/$ksoftirqd/stat ]]; then
        awk -v hz="$hz" '{printf "%.3f\n", ($14 + $15) / hz}' "/proc/$ksoftirqd/stat"
    else
        echo 0
    fi
}
cpu_busy_seconds() {
    awk -v c="cpu$tx_cpu" -v hz="$hz" '$1 == c {printf "%.3f\n", ($2 + $3 + $4 + $7 + $8 + $9) / hz}' /proc/stat
}

# Runs argv and prints, as JSON on its own line of the log, the CPU seconds
# (user + system of it and every descendant it waited for) and the wall time.
cpu_run() {
    local log=$1
    shift
    python3 - "$@" >"$log" 2>&1 <<'PY' || true
import json, resource, subprocess, sys, time
t0 = time.monotonic()
rc = subprocess.run(sys.argv[1:]).returncode
wall = time.monotonic() - t0
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("cpu_run " + json.dumps({"cpu": r.ru_utime + r.ru_stime, "user": r.ru_utime, "sys": r.ru_stime,
                               "wall": wall, "rc": rc}))
PY
}

# A trafgen configuration: one frame of LEN bytes to the sink, sent only by
# the worker of CPU PIN when PIN is given (trafgen pins its worker N to CPU N
# itself, so it runs PIN + 1 workers of which only the last has a frame).
trafgen_cfg() {
    local file=$1 len=$2 pin=${3:-}
    printf '%s{ eth(da=%s, sa=%s, type=0x0800), ipv4(saddr=10.231.0.1, daddr=10.231.0.2, proto=17, ttl=64), udp(sport=5000, dport=6000), fill(0x00, %s) }\n' \
        "${pin:+cpu($pin): }" "$rx_mac" "$tx_mac" $((len - 42)) >"$file"
}

if ((quick)); then
    rates=(100)
    seconds=1
    reps=1
else
    rates=(10 100 1000)
    seconds=3
fi

# ------------------------------------------------------------- senders --
# The smallest frames: 66 bytes (the shortest frame tachyx-sim builds: its
# headers and the STREAM fields), as fast as the tool goes, for SECONDS.
small=66
trafgen_cfg "$work/small.cfg" "$small" "$tx_cpu"
senders=(trafgen trafgen_qdisc iperf3)
[[ -n "$sim" ]] && senders+=(tachyx_sim)

send_trafgen() {
    label="trafgen (TX ring, qdisc bypass: its default)"
    cmd=(timeout -s INT "$1" trafgen --dev veth-ptx --conf "$work/small.cfg" -P $((tx_cpu + 1)) -Q)
}
send_trafgen_qdisc() {
    label="trafgen -q (TX ring, the kernel's queueing path)"
    cmd=(timeout -s INT "$1" trafgen --dev veth-ptx --conf "$work/small.cfg" -P $((tx_cpu + 1)) -Q -q)
}
send_iperf3() {
    label="iperf3 -u -b 0 -l $((small - 42))"
    cmd=(timeout $(($1 + 10)) iperf3 -c 10.231.0.2 -p 6000 --cport 5000 -u -b 0 -l $((small - 42)) -t "$1")
}
send_tachyx_sim() {
    label="tachyx-sim generate iface: (its current port)"
    cmd=(timeout -s INT "$1" "$sim" generate --kbps 30000000 --copies 1000000000 --frame-size "$small"
        --flow 10.231.0.1:5000,10.231.0.2:6000 iface:veth-ptx)
}

# --------------------------------------------------------------- pacers --
# 1514-byte frames at PPS packets per second for SECONDS.
frame=1514
wire=$((frame + 24))
trafgen_cfg "$work/pace.cfg" "$frame"
pacers=()
[[ -n "$sim" ]] && pacers+=(tachyx_sim)
pacers+=(iperf3 iperf3_fine trafgen trafgen_gap)

pace_tachyx_sim() {  # MBIT PPS SECONDS
    label="tachyx-sim generate, --kbps $(($1 * 1000))"
    cmd=(timeout $(($3 + 20)) "$sim" generate --kbps $(($1 * 1000)) --copies $(($2 * $3)) --frame-size "$frame"
        --flow 10.231.0.1:5000,10.231.0.2:6000 --log iface:veth-ptx)
}
pace_iperf3() {
    local bps=$(($2 * (frame - 42) * 8))
    label="iperf3 -b $bps -l $((frame - 42)) (pacing timer 1000 µs, its default)"
    cmd=(timeout $(($3 + 10)) iperf3 -c 10.231.0.2 -p 6000 --cport 5000 -u -b "$bps" -l $((frame - 42)) -t "$3")
}
pace_iperf3_fine() {
    local bps=$(($2 * (frame - 42) * 8))
    label="iperf3 -b $bps -l $((frame - 42)) --pacing-timer 100"
    cmd=(timeout $(($3 + 10)) iperf3 -c 10.231.0.2 -p 6000 --cport 5000 -u -b "$bps" -l $((frame - 42))
        --pacing-timer 100 -t "$3")
}
pace_trafgen() {
    label="trafgen -P 1 -b ${2}pps"
    ((tx_cpu == 0)) || label+=" (its one paced worker pins itself to CPU 0)"
    cmd=(timeout -s INT "$3" trafgen --dev veth-ptx --conf "$work/pace.cfg" -P 1 -Q -b "${2}pps")
}
pace_trafgen_gap() {
    label="trafgen -P 1 -t $((1000000000 / $2))ns"
    ((tx_cpu == 0)) || label+=" (its one paced worker pins itself to CPU 0)"
    cmd=(timeout -s INT "$3" trafgen --dev veth-ptx --conf "$work/pace.cfg" -P 1 -Q -t "$((1000000000 / $2))ns")
}
needs_server() { [[ $1 == iperf3* ]]; }

# Every pacer runs with the same real-time priority when it can be had.
rt="no"
chrt=()
if chrt -f 10 true 2>/dev/null; then
    chrt=(chrt -f 10)
    rt="yes (SCHED_FIFO 10, every pacer alike)"
fi

server_start() {
    ip netns exec "$rx" taskset -c "$rx_cpu" timeout "$1" iperf3 -s -1 -p 6000 >/dev/null 2>&1 &
    srv=$!
    local i
    for i in $(seq 50); do
        ip netns exec "$rx" ss -Htln 'sport = :6000' 2>/dev/null | grep -q . && return 0
        sleep 0.05
    done
}

# Starts a capture on the receiving end (CPU RX) and waits until it listens.
capture_start() {
    local file=$1
    ip netns exec "$rx" taskset -c "$rx_cpu" timeout 60 tcpdump -i veth-prx -n -s 96 -U --time-stamp-precision=nano -B 65536 \
        -w "$file" "udp and dst port 6000" 2>"$file.log" &
    cap_pid=$!
    local i
    for i in $(seq 100); do
        grep -q "listening on" "$file.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "bench_pacing: the capture did not start" >&2
    return 1
}
# Stops the capture once it has caught up: tcpdump writes every packet as it
# takes it (-U), and an interrupt would leave what the kernel still holds for
# it unread, so it is stopped only when the file has not grown for 0.5 s.
capture_stop() {
    local file=$1 size=-1 i
    for i in $(seq 40); do
        sleep 0.5
        local now
        now=$(stat -c %s -- "$file" 2>/dev/null || echo 0)
        [[ "$now" == "$size" ]] && break
        size=$now
    done
    kill -INT "$cap_pid" 2>/dev/null || true
    wait "$cap_pid" 2>/dev/null || true
}

results=$work/pacing.jsonl
: >"$results"
for mbit in "${rates[@]}"; do
    pps=$((mbit * 1000000 / (wire * 8)))
    for p in "${pacers[@]}"; do
        "pace_$p" "$mbit" "$pps" "$seconds"
        srv=""
        needs_server "$p" && server_start $((seconds + 15))
        capture_start "$work/$p-$mbit.pcap"
        counted_before=$(rx_packets)
        on_tx "${chrt[@]}" "${cmd[@]}" >"$work/$p-$mbit.log" 2>&1 || true
        capture_stop "$work/$p-$mbit.pcap"
        counted=$(($(rx_packets) - counted_before))
        [[ -n "$srv" ]] && { wait "$srv" 2>/dev/null || true; }
        # tcpdump's "N packets dropped by kernel": a capture that lost frames
        # says so in the table.
        capdrop=$(grep -oE '[0-9]+ packets dropped by kernel' "$work/$p-$mbit.pcap.log" | awk '{print $1}')
        ticks=""
        if [[ $p == tachyx_sim ]]; then
            ticks=$(grep -oE 'ticks +[0-9]+ processed (by the generator )?of [0-9]+ elapsed' "$work/$p-$mbit.log" |
                tail -n 1 | awk '{print $2 " " $(NF - 1)}' || true)
        fi
        python3 - "$p" "$label" "$mbit" "$pps" "${ticks:-}" "${capdrop:-0}" "$root/bench/pacing_analyze.py" \
            "$work/$p-$mbit.pcap" "$wire" "$counted" >>"$results" <<'PY'
import json, subprocess, sys
tool, label, mbit, pps, ticks, capdrop, analyzer, pcap, wire, counted = sys.argv[1:]
r = json.loads(subprocess.run([sys.executable, analyzer, pcap, "--rate-bps", str(int(mbit) * 1000000),
                               "--bytes-per-packet", wire, "--json"], capture_output=True, text=True).stdout
               or '{"error": "no analysis"}')
print(json.dumps({"tool": tool, "label": label, "mbit": int(mbit), "pps": int(pps), "ticks": ticks,
                  "capture_dropped": int(capdrop), "counted": int(counted), "r": r}))
PY
    done
done

# ------------------------------------------------ the smallest frames --
small_runs=$work/small.jsonl
: >"$small_runs"
for ((rep = 1; rep <= reps; rep++)); do
    for s in "${senders[@]}"; do
        "send_$s" "$seconds"
        srv=""
        needs_server "$s" && server_start $((seconds + 15))
        before=$(rx_packets)
        dropped_before=$(sink_drops)
        soft_before=$(ksoftirqd_seconds)
        busy_before=$(cpu_busy_seconds)
        cpu_run "$work/small-$s-$rep.log" ip netns exec "$tx" taskset -c "$tx_cpu" "${cmd[@]}"
        sleep 0.2
        after=$(rx_packets)
        dropped_after=$(sink_drops)
        soft=$(python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$soft_before" "$(ksoftirqd_seconds)")
        busy=$(python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$busy_before" "$(cpu_busy_seconds)")
        [[ -n "$srv" ]] && { wait "$srv" 2>/dev/null || true; }
        usage=$(grep -E '^cpu_run ' "$work/small-$s-$rep.log" | tail -n 1 | cut -d' ' -f2-)
        python3 -c 'import json, sys
u = json.loads(sys.argv[5] or "{}")
print(json.dumps({"tool": sys.argv[1], "label": sys.argv[2], "rep": int(sys.argv[3]), "frame": int(sys.argv[4]),
                  "packets": int(sys.argv[6]), "sink_dropped": int(sys.argv[7]), "ksoftirqd": float(sys.argv[8]),
                  "cpu_busy": float(sys.argv[9]), **u}))' \
            "$s" "$label" "$rep" "$small" "$usage" $((after - before)) $((dropped_after - dropped_before)) \
            "$soft" "$busy" >>"$small_runs"
    done
done

python3 - "$results" "$small_runs" "$rt" "${sim:-}" "$seconds" "$tx_cpu" "$rx_cpu" "$reps" "$tmp_md" "$tmp_json" <<'PY'
import json, statistics, sys
pacing = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
small = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
rt, sim, seconds, tx_cpu, rx_cpu, reps = sys.argv[3:9]
md = []
w = md.append
w(f"Sending namespace and receiving namespace joined by a veth pair; every sender on CPU {tx_cpu}, captures "
  f"and iperf3's server on CPU {rx_cpu}. Every tool's frames go to the receiving veth's own MAC address, "
  "10.231.0.2, UDP port 6000, and are dropped there by one nftables rule at the ingress hook, after the "
  "interface counter and the capture tap. The receiving side's work up to that drop (the veth's hand-over "
  "to the receive backlog, the receive softirq, the rule) runs on the sending CPU and is in every sender's "
  "system time alike: the same for every frame, whichever tool sent it.\n")
w(f"**Pacing**: runs of {seconds} s, 1514-byte frames, every tool at the same packet rate (the wire basis: "
  "frame + 24 B PHY overhead, 1538 B, for the achieved ÷ configured of every row), steady window from 0.2 s "
  f"after the first packet; real-time priority: {rt}. *largest burst*: packets whose gaps are all below "
  "100 µs. *counted*: the receiving veth's counter over the run, beside the *captured* packets the "
  "figures are made of; *capture lost*: frames tcpdump reports dropped by the kernel. trafgen's `-b` sends each second's "
  "packets in one burst at the start of the second (its largest burst is the packets per second), and its "
  "`-t` gap sleeps between packets, so it falls short where the gap nears the sleep's own overshoot.\n")
w("| Mbit/s (packets/s) | tool | command | counted | captured | achieved ÷ configured | max in 400 µs (ideal) | p99 in 400 µs | gap CV | largest burst | capture lost | ticks processed ÷ elapsed |")
w("|---|---|---|---|---|---|---|---|---|---|---|---|")
for x in pacing:
    r = x["r"]
    head = f"| {x['mbit']} ({x['pps']:,}) | {x['tool']} | `{x['label']}` | {x.get('counted', '?')} |"
    if "error" in r:
        w(f"{head} {r.get('packets', 0)} | {r['error']} | | | | | {x['capture_dropped']} | |")
        continue
    hz = "n/a"
    if x.get("ticks"):
        done, elapsed = (int(v) for v in x["ticks"].split())
        hz = f"{done} ÷ {elapsed} = {done / elapsed:.4f}" if elapsed else "n/a"
    w(f"{head} {r['packets']} | {r['achieved_ratio']:.4f} | {r['max_400us']} ({r['ideal_400us']:.2f}) | "
      f"{r['p99_400us']} | {r['gap_cv']:.3f} | {r['max_burst']} | {x['capture_dropped']} | {hz} |")
w("")
w(f"**Smallest frames**: 66 bytes for every tool (the shortest frame tachyx-sim builds; 64-byte frames would "
  f"differ by two bytes of payload), as fast as each goes for {seconds} s, {reps} run(s) per tool interleaved "
  "round-robin. *packets*: the receiving veth's counter; *sender CPU s*: user + system time of the sender and "
  f"all its threads and processes (rusage); *ksoftirqd/{tx_cpu} s*: the receive softirq work that the kernel "
  "deferred to its thread on the sending CPU during the run, which the sender's rusage does not hold; *per "
  f"CPU-second*: packets ÷ (sender + ksoftirqd/{tx_cpu}), so every tool carries the receiving side's work "
  f"alike; *CPU {tx_cpu} busy s*: all non-idle time of that CPU (any other task there included). Median over "
  "the runs, range in brackets.\n")
w(f"| tool | command | packets/s | sender CPU s | ksoftirqd/{tx_cpu} s | packets per CPU-second | "
  f"CPU {tx_cpu} busy s | dropped at the rule ÷ counted |")
w("|---|---|---|---|---|---|---|---|")
summary = {}
for tool in dict.fromkeys(x["tool"] for x in small):
    rs = [x for x in small if x["tool"] == tool]
    pps = [x["packets"] / x["wall"] for x in rs if x.get("wall")]
    per = [x["packets"] / (x["cpu"] + x.get("ksoftirqd", 0)) for x in rs if x.get("cpu")]
    cpu = [x["cpu"] for x in rs if "cpu" in x]
    soft = [x.get("ksoftirqd", 0) for x in rs]
    busy = [x.get("cpu_busy", 0) for x in rs]
    drop = sum(x["sink_dropped"] for x in rs)
    count = sum(x["packets"] for x in rs)
    def fig(v, f):
        if not v:
            return "—"
        return f"{f(statistics.median(v))}" + (f" [{f(min(v))} – {f(max(v))}]" if len(v) > 1 else "")
    n = lambda v: f"{v:,.0f}"
    s2 = lambda v: f"{v:.2f}"
    w(f"| {tool} | `{rs[0]['label']}` | {fig(pps, n)} | {fig(cpu, s2)} | {fig(soft, s2)} | {fig(per, n)} | "
      f"{fig(busy, s2)} | {drop} ÷ {count} |")
    summary[tool] = {"label": rs[0]["label"], "per_cpu_median": statistics.median(per) if per else None,
                     "per_cpu": per, "pps": pps}
w("")
open(sys.argv[9], "w").write("\n".join(md) + "\n")
json.dump({"pacing": pacing, "small": small, "small_summary": summary, "rt": rt, "sim": sim,
           "tx_cpu": int(tx_cpu), "rx_cpu": int(rx_cpu), "seconds": int(seconds)}, open(sys.argv[10], "w"))
PY
finish
trap - EXIT
cleanup
echo "bench_pacing: wrote $out and $out.json"
