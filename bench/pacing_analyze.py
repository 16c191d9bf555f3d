#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
"""Pacing figures of one capture (pcap, micro- or nanosecond timestamps).

Over the steady window (from --skip seconds after the first packet to the
last packet):
  achieved/configured  bits counted on the tool's own basis (--bytes-per-packet
                       bytes for every packet) per second of the window,
                       divided by --rate-bps;
  max_400us            the largest number of packets in any 400 us window that
                       starts at a packet; ideal is rate * 400 us / packet bits;
  p99_400us            the 99th percentile of those counts;
  gap_cv               coefficient of variation of the inter-packet gaps;
  max_burst            the largest run of packets whose gaps are all below
                       --burst-gap-us (one tick's packets, for a paced sender).

Usage: pacing_analyze.py PCAP --rate-bps R --bytes-per-packet B
                         [--skip 0.2] [--burst-gap-us 100] [--json]
"""
import argparse
import bisect
import json
import math
import struct
import sys

WINDOW = 400e-6


def read_pcap(path):
    """[(time in seconds, original length)] of every record."""
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return []
        magic = struct.unpack("<I", head[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            endian = "<"
        else:
            endian = ">"
            magic = struct.unpack(">I", head[:4])[0]
            if magic not in (0xA1B2C3D4, 0xA1B23C4D):
                raise SystemExit(f"{path}: not a pcap file")
        scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
        out = []
        rec = struct.Struct(endian + "IIII")
        while True:
            h = f.read(16)
            if len(h) < 16:
                break
            sec, frac, incl, orig = rec.unpack(h)
            f.seek(incl, 1)
            out.append((sec + frac * scale, orig))
        return out


def analyse(packets, rate_bps, bytes_per_packet, skip, burst_gap):
    if len(packets) < 3:
        return {"packets": len(packets), "error": "too few packets"}
    t0 = packets[0][0]
    times = [t for t, _ in packets if t >= t0 + skip]
    if len(times) < 3:
        return {"packets": len(packets), "error": "too few packets after the skip"}
    span = times[-1] - times[0]
    bits = (len(times) - 1) * bytes_per_packet * 8
    achieved = bits / span if span > 0 else 0.0
    ideal = rate_bps * WINDOW / (bytes_per_packet * 8)
    counts = []
    for i, t in enumerate(times):
        j = bisect.bisect_left(times, t + WINDOW, lo=i)
        counts.append(j - i)
    # Windows that start within the last 400 us are cut short: leave them out.
    full = [c for c, t in zip(counts, times) if t + WINDOW <= times[-1]] or counts
    ordered = sorted(full)
    p99 = ordered[min(len(ordered) - 1, int(math.ceil(0.99 * len(ordered))) - 1)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    mean = sum(gaps) / len(gaps)
    var = sum((g - mean) ** 2 for g in gaps) / len(gaps)
    burst = best = 1
    for g in gaps:
        burst = burst + 1 if g < burst_gap else 1
        best = max(best, burst)
    return {
        "packets": len(packets),
        "steady_packets": len(times),
        "steady_seconds": span,
        "achieved_bps": achieved,
        "achieved_ratio": achieved / rate_bps if rate_bps else 0.0,
        "ideal_400us": ideal,
        "max_400us": max(full),
        "p99_400us": p99,
        "gap_cv": math.sqrt(var) / mean if mean > 0 else 0.0,
        "max_burst": best,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pcap")
    ap.add_argument("--rate-bps", type=float, required=True)
    ap.add_argument("--bytes-per-packet", type=float, required=True)
    ap.add_argument("--skip", type=float, default=0.2)
    ap.add_argument("--burst-gap-us", type=float, default=100)
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    r = analyse(read_pcap(a.pcap), a.rate_bps, a.bytes_per_packet, a.skip, a.burst_gap_us * 1e-6)
    if a.json:
        print(json.dumps(r))
    else:
        for k, v in r.items():
            print(f"{k}: {v}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
