/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// The parser paths that the benchmarks and the callgrind driver measure:
// for each, the frame, the service state, what the parser must answer, and
// the libpcap filter that matches the same flow in the same encapsulation.
//
// Every frame starts with its Ethernet header (the parser's type argument is
// TACHYX_L2_ETH, libpcap's link type DLT_EN10MB). The measured flow is the
// tests' default, 10.0.0.1:5000 -> 10.0.0.2:6000. All paths but the gate
// reject run in the analyzer state (3), where a STREAM packet of the flow is
// counted and released.
#ifndef TACHYX_BENCH_PATHS_H
#define TACHYX_BENCH_PATHS_H

#ifndef TACHYX_BENCH_NO_PCAP
#include <pcap/pcap.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "kit/frames.h"

namespace bench {

using frames::Bytes;

constexpr uint32_t kPhyOverhead = 24;  // preamble, start delimiter, FCS, gap

// libpcap's filters, one per encapsulation shape: a BPF program cannot
// follow every encapsulation of the parser's table at once. (The ARMv7
// count driver, built without libpcap, defines TACHYX_BENCH_NO_PCAP and
// uses the shapes only as names.)
enum Shape { kPlain, kDoubleTagged, kPppoe, kTags15, kShapes };

#ifndef TACHYX_BENCH_NO_PCAP
// The flow part of every libpcap filter here.
inline std::string flow_filter()
{
    return "udp and src host 10.0.0.1 and dst host 10.0.0.2 and src port 5000 and dst port 6000";
}
inline std::string vlans(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "vlan and ";
    return s;
}

inline std::string shape_filter(Shape s)
{
    switch (s) {
    case kPlain: return flow_filter();
    case kDoubleTagged: return vlans(2) + flow_filter();
    case kPppoe: return "pppoes and " + flow_filter();
    case kTags15: return vlans(15) + flow_filter();
    default: return "";
    }
}
inline const char *shape_name(Shape s)
{
    static const char *names[] = {"plain", "double-tagged", "pppoes", "15 vlan"};
    return names[s];
}

#endif  // TACHYX_BENCH_NO_PCAP

struct Path {
    std::string name;   // benchmark name part
    std::string title;  // for the report
    uint32_t state;     // service state during the run
    Bytes frame;
    int expect;       // what tachyx_parser returns
    int shape;        // libpcap filter shape, or -1: no libpcap counterpart
    bool pcap_match;  // what that filter answers
};

inline Bytes stream_behind(const Bytes &link, const frames::Flow &f = {})
{
    return frames::stream_frame(link, f, 1000, 1000, 64);
}

inline std::vector<Path> parser_paths()
{
    using frames::cat;
    using frames::encaps;
    using frames::eth;
    frames::Flow other;
    other.src = frames::ip(192, 0, 2, 7);
    other.dst = frames::ip(192, 0, 2, 8);
    other.sport = 1234;
    other.dport = 4321;
    std::vector<uint16_t> tags15(15, 0x8100);
    return {
        {"gate_reject", "gate reject (state 0)", TACHYX_STATE_IDLE, stream_behind(eth(0x0800)), 0, -1, false},
        {"eth_other_flow", "Ethernet, another flow", TACHYX_STATE_ANALYZER, stream_behind(eth(0x0800), other), 0,
         kPlain, false},
        {"eth_match_plain", "Ethernet, the flow, not STREAM", TACHYX_STATE_ANALYZER,
         frames::udp_frame(eth(0x0800), frames::Flow{}, frames::plain_payload(22)), 0, kPlain, true},
        {"eth_stream", "Ethernet STREAM, counted (state 3)", TACHYX_STATE_ANALYZER, stream_behind(eth(0x0800)), 1,
         kPlain, true},
        {"double_tagged", "802.1ad + 802.1Q STREAM, counted", TACHYX_STATE_ANALYZER,
         stream_behind(cat({eth(0x88A8), encaps({0x88A8, 0x8100}, 0x0800)})), 1, kDoubleTagged, true},
        {"pppoe", "PPPoE session STREAM, counted", TACHYX_STATE_ANALYZER,
         stream_behind(cat({eth(0x8864), encaps({0x8864}, 0x0021)})), 1, kPppoe, true},
        {"tags15", "15 802.1Q tags STREAM, counted", TACHYX_STATE_ANALYZER,
         stream_behind(cat({eth(0x8100), encaps(tags15, 0x0800)})), 1, kTags15, true},
    };
}

// The mixed set: the frames of every path that runs in state 3, in turn.
inline std::vector<Path> mixed_set()
{
    std::vector<Path> out;
    for (Path &p : parser_paths())
        if (p.state == TACHYX_STATE_ANALYZER)
            out.push_back(std::move(p));
    return out;
}

[[noreturn]] inline void fail(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(2);
}

#ifndef TACHYX_BENCH_NO_PCAP
// The compiled filters of every shape, optimised as tcpdump does.
struct Filters {
    bpf_program prog[kShapes];
    Filters()
    {
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
        if (dead == nullptr)
            fail("pcap_open_dead failed");
        for (int s = 0; s < kShapes; ++s) {
            std::string expr = shape_filter(Shape(s));
            if (pcap_compile(dead, &prog[s], expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
                fail("pcap_compile '" + expr + "': " + pcap_geterr(dead));
        }
        pcap_close(dead);
    }
    ~Filters()
    {
        for (auto &p : prog)
            pcap_freecode(&p);
    }
    Filters(const Filters &) = delete;
    Filters &operator=(const Filters &) = delete;
};

struct PcapFrame {
    pcap_pkthdr hdr;
    const u_char *data;
};
inline PcapFrame pcap_frame(const Bytes &b)
{
    PcapFrame f{};
    f.hdr.caplen = f.hdr.len = bpf_u_int32(b.size());
    f.data = b.data();
    return f;
}

// A user-space analyzer that follows every shape tries one filter after
// another until one matches: the shape that matched, or -1.
inline int pcap_chain(const Filters &fl, const PcapFrame &f)
{
    for (int s = 0; s < kShapes; ++s)
        if (pcap_offline_filter(&fl.prog[s], &f.hdr, f.data) != 0)
            return s;
    return -1;
}

#endif  // TACHYX_BENCH_NO_PCAP

}  // namespace bench

#endif
