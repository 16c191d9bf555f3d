#!/usr/bin/env bash
# Pacing runs on a veth pair between two network namespaces that this script
# creates and removes: tachyx-sim's generator in real time and iperf3 at the
# same rates (1514-byte frames), each captured on the receiving end with
# nanosecond timestamps and analysed by bench/pacing_analyze.py over the same
# steady window; then the largest 64-byte-frame rate that tachyx-sim, iperf3
# and trafgen reach on that veth, from the receiving interface's counters,
# with the CPU time each used.
#
#   scripts/bench_pacing.sh OUT_MARKDOWN [--quick] [--sim PATH]
#
# Writes the tables to OUT_MARKDOWN and the figures to OUT_MARKDOWN.json.
# Needs root (network namespaces, raw sockets); otherwise it writes a note
# saying so and exits 0. --quick runs one rate for 1 s (the smoke of the test
# command). Every run is bounded by `timeout`; the namespaces are removed on
# exit, whatever happens.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:?usage: bench_pacing.sh OUT_MARKDOWN [--quick] [--sim PATH]}
shift
quick=0
sim=""
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --sim) sim=$2; shift ;;
    *) echo "bench_pacing: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if [[ -z "$sim" ]]; then
    for c in "$root/build/default/tools/tachyx-sim" "$root/build/default/tools/tachyx_sim/tachyx-sim"; do
        [[ -x "$c" ]] && sim=$c && break
    done
fi

note() { printf '%s\n' "$*" >>"$out"; }
: >"$out"

if [[ "$(id -u)" != 0 ]] || ! ip netns list >/dev/null 2>&1; then
    note "_Pacing runs skipped: they need root and network namespaces (run as $(id -un))._"
    echo '{"skipped": "not root, or no network namespaces"}' >"$out.json"
    echo "bench_pacing: skipped (not root, or no network namespaces)"
    exit 0
fi
for tool in tcpdump iperf3 trafgen python3 timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        note "_Pacing runs skipped: $tool is not installed (scripts/packages/bench.txt)._"
        echo "{\"skipped\": \"$tool is not installed\"}" >"$out.json"
        echo "bench_pacing: skipped ($tool missing)"
        exit 0
    fi
done

tag=$$
tx=tachyx-ptx-$tag
rx=tachyx-prx-$tag
work=$(mktemp -d)
cleanup() {
    ip netns pids "$tx" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns pids "$rx" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$tx" 2>/dev/null || true
    ip netns del "$rx" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$tx"
ip netns add "$rx"
ip link add veth-ptx netns "$tx" type veth peer name veth-prx netns "$rx"
ip -n "$tx" addr add 10.231.0.1/24 dev veth-ptx
ip -n "$rx" addr add 10.231.0.2/24 dev veth-prx
ip -n "$tx" link set lo up
ip -n "$rx" link set lo up
ip -n "$tx" link set veth-ptx up
ip -n "$rx" link set veth-prx up
rx_mac=$(ip netns exec "$rx" cat /sys/class/net/veth-prx/address)
tx_mac=$(ip netns exec "$tx" cat /sys/class/net/veth-ptx/address)
ip -n "$tx" neigh replace 10.231.0.2 lladdr "$rx_mac" dev veth-ptx
rx_packets() { ip netns exec "$rx" cat /sys/class/net/veth-prx/statistics/rx_packets; }

# Runs a command in the sending namespace and prints its CPU seconds (user +
# system of it and its children) on the last line of its output file.
cpu_run() {
    local log=$1
    shift
    python3 - "$@" >"$log" 2>&1 <<'PY' || true
import resource, subprocess, sys
subprocess.run(sys.argv[1:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"cpu_seconds {r.ru_utime + r.ru_stime:.3f}")
PY
}

# Starts a capture on the receiving end and waits until it listens.
capture_start() {
    local file=$1 filter=$2
    ip netns exec "$rx" timeout 30 tcpdump -i veth-prx -n -s 96 -U --time-stamp-precision=nano \
        -j adapter_unsynced -w "$file" "$filter" 2>"$file.log" &
    cap_pid=$!
    local i
    for i in $(seq 100); do
        grep -q "listening on" "$file.log" 2>/dev/null && return 0
        if ! kill -0 "$cap_pid" 2>/dev/null; then
            # This interface may not offer that timestamp source: the default one.
            ip netns exec "$rx" timeout 30 tcpdump -i veth-prx -n -s 96 -U --time-stamp-precision=nano \
                -w "$file" "$filter" 2>"$file.log" &
            cap_pid=$!
        fi
        sleep 0.05
    done
    echo "bench_pacing: the capture did not start" >&2
    return 1
}
capture_stop() {
    sleep 0.2
    kill -INT "$cap_pid" 2>/dev/null || true
    wait "$cap_pid" 2>/dev/null || true
}

if ((quick)); then
    rates=(100)
    seconds=1
else
    rates=(10 100 1000)
    seconds=3
fi

rt="no"
chrt=()
if chrt -f 10 true 2>/dev/null; then
    chrt=(chrt -f 10)
    rt="yes (SCHED_FIFO 10 for the whole tachyx-sim process)"
fi

analyse() {
    python3 "$root/bench/pacing_analyze.py" "$1" --rate-bps "$2" --bytes-per-packet "$3" --json
}

results=$work/results.jsonl
: >"$results"
for mbit in "${rates[@]}"; do
    # iperf3: -b counts the UDP payload, 1472 bytes per datagram.
    ip netns exec "$rx" timeout $((seconds + 15)) iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
    srv=$!
    sleep 0.3
    capture_start "$work/iperf3-$mbit.pcap" "udp and dst port 5201"
    ip netns exec "$tx" timeout $((seconds + 10)) iperf3 -c 10.231.0.2 -p 5201 -u -b "${mbit}M" -l 1472 \
        -t "$seconds" >"$work/iperf3-$mbit.log" 2>&1 || true
    capture_stop
    wait "$srv" 2>/dev/null || true
    printf '{"tool":"iperf3","mbit":%s,"basis":"UDP payload, 1472 B","r":%s}\n' "$mbit" \
        "$(analyse "$work/iperf3-$mbit.pcap" $((mbit * 1000000)) 1472)" >>"$results"

    if [[ -n "$sim" ]]; then
        # tachyx counts the frame and 24 bytes of PHY overhead: 1538 bytes.
        kbps=$((mbit * 1000))
        copies=$((mbit * 1000000 * seconds / (1538 * 8)))
        capture_start "$work/sim-$mbit.pcap" "udp"
        ip netns exec "$tx" timeout $((seconds + 20)) "${chrt[@]}" "$sim" generate --kbps "$kbps" \
            --copies "$copies" --frame-size 1514 --log iface:veth-ptx >"$work/sim-$mbit.log" 2>&1 || true
        capture_stop
        # The simulator's summary: "ticks P processed of E elapsed in S s".
        ticks=$(grep -oE 'ticks +[0-9]+ processed of [0-9]+ elapsed' "$work/sim-$mbit.log" | tail -n 1 |
            awk '{print $2 " " $5}')
        printf '{"tool":"tachyx-sim","mbit":%s,"basis":"frame + 24 B PHY overhead, 1538 B","ticks":"%s","r":%s}\n' \
            "$mbit" "${ticks:-}" "$(analyse "$work/sim-$mbit.pcap" $((mbit * 1000000)) 1538)" >>"$results"
    fi
done

# The largest 64-byte-frame rate in $seconds: packets seen by the receiving
# interface, and the sender's CPU seconds.
max_rate() {
    local name=$1
    shift
    local before after
    before=$(rx_packets)
    cpu_run "$work/max-$name.log" ip netns exec "$tx" timeout -s INT "$seconds" "$@"
    sleep 0.2
    after=$(rx_packets)
    local cpu
    cpu=$(grep -oE 'cpu_seconds [0-9.]+' "$work/max-$name.log" | awk '{print $2}')
    printf '{"tool":"%s","packets":%s,"seconds":%s,"cpu":%s}\n' "$name" $((after - before)) "$seconds" \
        "${cpu:-0}" >>"$work/max.jsonl"
}
: >"$work/max.jsonl"
cat >"$work/trafgen.cfg" <<CFG
{ eth(da=$rx_mac, sa=$tx_mac, type=0x0800), ipv4(saddr=10.231.0.1, daddr=10.231.0.2, proto=17, ttl=64),
  udp(sport=5000, dport=6000), fill(0x00, 22) }
CFG
max_rate trafgen trafgen --dev veth-ptx --conf "$work/trafgen.cfg" -P 1 -q
ip netns exec "$rx" timeout $((seconds + 15)) iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
srv=$!
sleep 0.3
max_rate iperf3 iperf3 -c 10.231.0.2 -p 5202 -u -b 0 -l 22 -t "$seconds"
wait "$srv" 2>/dev/null || true
if [[ -n "$sim" ]]; then
    # The smallest frame that carries the STREAM fields is 66 bytes.
    max_rate tachyx-sim "${chrt[@]}" "$sim" generate --kbps 30000000 --copies 100000000 --frame-size 66 \
        iface:veth-ptx
fi

python3 - "$results" "$work/max.jsonl" "$rt" "${sim:-}" "$seconds" >>"$out" <<'PY'
import json, sys
res = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
mx = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
rt, sim, seconds = sys.argv[3], sys.argv[4], sys.argv[5]
print(f"Runs of {seconds} s per tool and rate, 1514-byte frames, steady window from 0.2 s after the first packet.")
print(f"tachyx-sim: {sim or 'not built (tools/tachyx_sim is not in the build yet): its rows are missing'}; "
      f"real-time priority: {rt}.\n")
print("| tool | Mbit/s | byte basis | packets | achieved ÷ configured | max in 400 µs (ideal) | p99 in 400 µs | gap CV | largest burst | ticks processed ÷ elapsed |")
print("|---|---|---|---|---|---|---|---|---|---|")
for x in res:
    r = x["r"]
    if "error" in r:
        print(f"| {x['tool']} | {x['mbit']} | {x['basis']} | {r['packets']} | {r['error']} | | | | | |")
        continue
    hz = "n/a"
    if x.get("ticks"):
        done, elapsed = (int(v) for v in x["ticks"].split())
        hz = f"{done} ÷ {elapsed} = {done / elapsed:.4f}" if elapsed else "n/a"
    print(f"| {x['tool']} | {x['mbit']} | {x['basis']} | {r['packets']} | {r['achieved_ratio']:.4f} | "
          f"{r['max_400us']} ({r['ideal_400us']:.2f}) | {r['p99_400us']} | {r['gap_cv']:.3f} | {r['max_burst']} | {hz} |")
print()
print("Largest 64-byte-frame rate on the veth (receiving interface's counter; CPU time of the sender and its threads):\n")
print("| tool | frame | packets in the run | packets/s | CPU s | packets per CPU-second |")
print("|---|---|---|---|---|---|")
for m in mx:
    frame = "66 B (smallest STREAM frame)" if m["tool"] == "tachyx-sim" else "64 B"
    pps = m["packets"] / float(m["seconds"])
    per_cpu = m["packets"] / m["cpu"] if m["cpu"] else 0
    print(f"| {m['tool']} | {frame} | {m['packets']} | {pps:,.0f} | {m['cpu']:.2f} | {per_cpu:,.0f} |")
PY
python3 - "$results" "$work/max.jsonl" "$rt" "${sim:-}" >"$out.json" <<'PY'
import json, sys
print(json.dumps({
    "runs": [json.loads(l) for l in open(sys.argv[1]) if l.strip()],
    "max": [json.loads(l) for l in open(sys.argv[2]) if l.strip()],
    "rt": sys.argv[3], "sim": sys.argv[4]}))
PY
echo "bench_pacing: wrote $out and $out.json"
