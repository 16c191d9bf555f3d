// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx_parser per path, in ns per frame, beside libpcap's
// pcap_offline_filter on the same frames with two filters: the filter as a
// user writes it (bench/paths.h: `udp and src host ... and dst port ...`,
// with `vlan and` / `pppoes and` for the encapsulation), and a fixed-offset
// filter that checks only what the layer checks: each type field the walk
// reads on the way to the IPv4 header, then the protocol, the ports and the
// two addresses at their offsets (ether[o+9]=17 and ether[o+20:4]=... and
// ...). One thread; the log registry is off, so the measured paths print
// nothing.
//
//   tachyx-bench-parser [benchmark options]
//   tachyx-bench-parser --filters                 the filters of every path, as JSON
//   tachyx-bench-parser --instructions SMALL LARGE
//       runs each fixed-offset filter SMALL and LARGE times and dumps the
//       costs of each run under callgrind ("pcap/fixed_<path>/<count>"), for
//       bench/callgrind_costs.py; the filters as written are counted by
//       tachyx-bench-callgrind.
//
// What the parser figures include: the whole call, the walk, the flow match,
// the STREAM check and, on the counted paths, the analyzer update with its
// time read and release. The time read is the bench's stub clock and the
// release is counted only (bench/hooks.h): neither is the layer's own work,
// and the host's versions take a mutex each. The same fast buffer is
// handed to the parser on every call.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/hooks.h"
#include "bench/paths.h"
#include "cpu/tachyx_cpu.h"
#include "cpu/tachyx_wire.h"
#include "host/tachyx_host.h"

namespace {

struct Prepared {
    bench::Path path;
    nbuff_t nbuff;
    bench::PcapFrame pcap;
};

std::string hex(uint32_t v, int digits)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}

// The fixed-offset filter for the flow behind the link headers of `frame`:
// the walk's type fields as the frame has them, then the flow match at the
// IPv4 header's offset. Empty when the frame has a header the walk here does
// not know.
std::string fixed_filter(const frames::Bytes &f, const frames::Flow &flow)
{
    auto type_at = [&](size_t at) { return at + 2 <= f.size() ? uint32_t(f[at] << 8 | f[at + 1]) : 0u; };
    std::string expr;
    auto need = [&](size_t at) {
        expr += (expr.empty() ? "" : " and ") + ("ether[" + std::to_string(at) + ":2]=" + hex(type_at(at), 4));
        return type_at(at);
    };
    size_t pos = TACHYX_ETH_HEADER_BYTES;
    uint32_t type = need(TACHYX_ETH_TYPE_OFFSET);
    for (int headers = 0; type != TACHYX_TYPE_IPV4 && type != TACHYX_TYPE_PPP_IPV4; ++headers) {
        size_t bytes, next;
        switch (type) {
        case TACHYX_TYPE_8021Q:
        case TACHYX_TYPE_8021AD:
        case TACHYX_TYPE_TAG_888A: bytes = TACHYX_VLAN_HEADER_BYTES, next = TACHYX_VLAN_NEXT_OFFSET; break;
        case TACHYX_TYPE_PPPOE_SESSION: bytes = TACHYX_PPPOE_HEADER_BYTES, next = TACHYX_PPPOE_NEXT_OFFSET; break;
        case TACHYX_TYPE_TAG_8874: bytes = TACHYX_TAG_8874_HEADER_BYTES, next = TACHYX_TAG_8874_NEXT_OFFSET; break;
        default: return "";
        }
        if (headers > TACHYX_MAX_HEADERS_BEFORE_IPV4)
            return "";
        type = need(pos + next);
        pos += bytes;
    }
    auto at = [&](size_t off) { return std::to_string(pos + off); };
    expr += " and ether[" + at(TACHYX_IPV4_PROTOCOL_OFFSET) + "]=" + std::to_string(TACHYX_IP_PROTO_UDP);
    expr += " and ether[" + at(TACHYX_UDP_PORTS_OFFSET) + ":4]=" + hex(uint32_t(flow.sport) << 16 | flow.dport, 8);
    expr += " and ether[" + at(TACHYX_IPV4_DST_OFFSET) + ":4]=" + hex(flow.dst, 8);
    expr += " and ether[" + at(TACHYX_IPV4_SRC_OFFSET) + ":4]=" + hex(flow.src, 8);
    return expr;
}

// The fixed-offset filters of every shape, each made from the frame of the
// first path of that shape and compiled as tcpdump does.
struct FixedFilters {
    bpf_program prog[bench::kShapes]{};
    std::string expr[bench::kShapes];
    explicit FixedFilters(const std::vector<bench::Path> &paths)
    {
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
        if (dead == nullptr)
            bench::fail("pcap_open_dead failed");
        for (const auto &p : paths) {
            if (p.shape < 0 || !expr[p.shape].empty())
                continue;
            expr[p.shape] = fixed_filter(p.frame, frames::Flow{});
            if (expr[p.shape].empty())
                bench::fail(p.name + ": no fixed-offset filter for its headers");
        }
        for (int s = 0; s < bench::kShapes; ++s)
            if (expr[s].empty() || pcap_compile(dead, &prog[s], expr[s].c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
                bench::fail("pcap_compile '" + expr[s] + "': " + pcap_geterr(dead));
        pcap_close(dead);
    }
    ~FixedFilters()
    {
        for (auto &p : prog)
            pcap_freecode(&p);
    }
    FixedFilters(const FixedFilters &) = delete;
    FixedFilters &operator=(const FixedFilters &) = delete;

    // Tries one filter after another until one matches, as pcap_chain does.
    int chain(const bench::PcapFrame &f) const
    {
        for (int s = 0; s < bench::kShapes; ++s)
            if (pcap_offline_filter(&prog[s], &f.hdr, f.data) != 0)
                return s;
        return -1;
    }
};

bench::Filters *g_filters;
FixedFilters *g_fixed;
std::vector<Prepared> g_paths;
std::vector<Prepared> g_mixed;

void prepare(std::vector<Prepared> &out, std::vector<bench::Path> paths)
{
    for (auto &p : paths) {
        Prepared x{std::move(p), nullptr, {}};
        out.push_back(std::move(x));
    }
    for (auto &x : out) {
        x.nbuff = host::make_fkb(x.path.frame);
        x.pcap = bench::pcap_frame(x.path.frame);
    }
}

// Every path answers as the table says, on both sides, before anything is
// timed: a figure of a path that does not take its branch would be a lie.
void check(const Prepared &x)
{
    host::core_set_state(x.path.state);
    int got = tachyx_parser(x.nbuff, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, bench::kPhyOverhead);
    if (got != x.path.expect)
        bench::fail(x.path.name + ": tachyx_parser returned " + std::to_string(got));
    if (x.path.shape >= 0) {
        bool match = pcap_offline_filter(&g_filters->prog[x.path.shape], &x.pcap.hdr, x.pcap.data) != 0;
        if (match != x.path.pcap_match)
            bench::fail(x.path.name + ": the libpcap filter answered " + std::to_string(match));
        match = pcap_offline_filter(&g_fixed->prog[x.path.shape], &x.pcap.hdr, x.pcap.data) != 0;
        if (match != x.path.pcap_match)
            bench::fail(x.path.name + ": the fixed-offset filter answered " + std::to_string(match));
    }
}

void BM_Parser(benchmark::State &st, const Prepared *x)
{
    host::core_set_state(x->path.state);
    const tachyx_flow_key_t *key = &tachyx_g.flow_key;
    nbuff_t n = x->nbuff;
    for (auto _ : st)
        benchmark::DoNotOptimize(tachyx_parser(n, nullptr, TACHYX_L2_ETH, key, bench::kPhyOverhead));
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_Pcap(benchmark::State &st, const Prepared *x, bool fixed)
{
    const bpf_program *prog = fixed ? &g_fixed->prog[x->path.shape] : &g_filters->prog[x->path.shape];
    for (auto _ : st)
        benchmark::DoNotOptimize(pcap_offline_filter(prog, &x->pcap.hdr, x->pcap.data));
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_ParserMixed(benchmark::State &st)
{
    host::core_set_state(TACHYX_STATE_ANALYZER);
    const tachyx_flow_key_t *key = &tachyx_g.flow_key;
    std::vector<nbuff_t> ns;
    for (const auto &x : g_mixed)
        ns.push_back(x.nbuff);
    size_t i = 0, count = ns.size();
    for (auto _ : st) {
        benchmark::DoNotOptimize(tachyx_parser(ns[i], nullptr, TACHYX_L2_ETH, key, bench::kPhyOverhead));
        if (++i == count)
            i = 0;
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

void BM_PcapMixed(benchmark::State &st, bool fixed)
{
    size_t i = 0, count = g_mixed.size();
    for (auto _ : st) {
        benchmark::DoNotOptimize(fixed ? g_fixed->chain(g_mixed[i].pcap)
                                       : bench::pcap_chain(*g_filters, g_mixed[i].pcap));
        if (++i == count)
            i = 0;
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}

__attribute__((noinline)) int run_fixed(const bpf_program *prog, const bench::PcapFrame &f, unsigned count)
{
    int matched = 0;
    for (unsigned k = 0; k < count; ++k)
        matched += pcap_offline_filter(prog, &f.hdr, f.data) != 0;
    return matched;
}

__attribute__((noinline)) int run_fixed_chain(const std::vector<Prepared> &set, unsigned count)
{
    int matched = 0;
    size_t i = 0;
    for (unsigned k = 0; k < count; ++k) {
        matched += g_fixed->chain(set[i].pcap) >= 0;
        if (++i == set.size())
            i = 0;
    }
    return matched;
}

void dump(const std::string &name, unsigned count)
{
    std::string label = "pcap/" + name + "/" + std::to_string(count);
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

// The fixed-offset filters' runs for callgrind: every path and the mixed set,
// with two counts each.
int count_instructions(unsigned small, unsigned large)
{
    if (small == 0 || large <= small)
        bench::fail("--instructions takes SMALL LARGE with 0 < SMALL < LARGE");
    for (const auto &x : g_paths) {
        if (x.path.shape < 0)
            continue;
        for (unsigned c : {small, large}) {
            CALLGRIND_ZERO_STATS;
            int matched = run_fixed(&g_fixed->prog[x.path.shape], x.pcap, c);
            dump("fixed_" + x.path.name, c);
            if (matched != (x.path.pcap_match ? int(c) : 0))
                bench::fail(x.path.name + ": the fixed-offset filter did not answer as expected");
        }
    }
    for (unsigned c : {small, large}) {
        unsigned rounds = c / unsigned(g_mixed.size()) * unsigned(g_mixed.size());
        CALLGRIND_ZERO_STATS;
        run_fixed_chain(g_mixed, rounds);
        dump("fixed_mixed", rounds);
    }
    return 0;
}

// name -> the filter as written and the fixed-offset filter, as JSON.
void print_filters()
{
    auto quote = [](const std::string &t) {
        std::string o = "\"";
        for (char c : t)
            o += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return o + "\"";
    };
    std::printf("{");
    const char *sep = "";
    for (const auto &x : g_paths) {
        if (x.path.shape < 0)
            continue;
        std::printf("%s\n %s: {\"written\": %s, \"fixed\": %s}", sep, quote(x.path.name).c_str(),
                    quote(bench::shape_filter(bench::Shape(x.path.shape))).c_str(),
                    quote(g_fixed->expr[x.path.shape]).c_str());
        sep = ",";
    }
    std::printf("\n}\n");
}

}  // namespace

int main(int argc, char **argv)
{
    host::reset();
    host::log_all_levels(false);
    host::calls_record(false);
    tachyx_g.flow_key = frames::key_of(frames::Flow{});
    bench::Filters filters;
    g_filters = &filters;
    prepare(g_paths, bench::parser_paths());
    prepare(g_mixed, bench::mixed_set());
    FixedFilters fixed(bench::parser_paths());
    g_fixed = &fixed;

    bench::counted_release(true);
    bench::stub_clock(true);
    for (const auto &x : g_paths)
        check(x);

    int mode_rc = -1;
    if (argc >= 2 && std::strcmp(argv[1], "--filters") == 0) {
        print_filters();
        mode_rc = 0;
    } else if (argc >= 4 && std::strcmp(argv[1], "--instructions") == 0) {
        mode_rc = count_instructions(unsigned(std::strtoul(argv[2], nullptr, 10)),
                                     unsigned(std::strtoul(argv[3], nullptr, 10)));
    }

    for (const auto &x : g_paths) {
        benchmark::RegisterBenchmark(("parser/" + x.path.name).c_str(), BM_Parser, &x);
        if (x.path.shape >= 0) {
            benchmark::RegisterBenchmark(("pcap/" + x.path.name).c_str(), BM_Pcap, &x, false);
            benchmark::RegisterBenchmark(("pcap_fixed/" + x.path.name).c_str(), BM_Pcap, &x, true);
        }
    }
    benchmark::RegisterBenchmark("parser/mixed", BM_ParserMixed);
    benchmark::RegisterBenchmark("pcap/mixed", BM_PcapMixed, false);
    benchmark::RegisterBenchmark("pcap_fixed/mixed", BM_PcapMixed, true);

    if (mode_rc < 0) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    bench::counted_release(false);
    bench::stub_clock(false);
    for (auto *set : {&g_paths, &g_mixed})
        for (auto &x : *set)
            bench::release_for_real(x.nbuff);
    std::string leaks = host::violations().empty() ? "" : host::violations().front();
    if (host::live_buffers() != 0 || !leaks.empty()) {
        std::fprintf(stderr, "bench: buffers left %zu %s\n", host::live_buffers(), leaks.c_str());
        return 1;
    }
    return mode_rc > 0 ? mode_rc : 0;
}
