// tachyx_parser per path, in ns per frame, beside libpcap's
// pcap_offline_filter running the equivalent compiled filter on the same
// frames. One thread; the log registry is off, so the measured paths print
// nothing.
//
// What the parser figures include: the whole call, the walk, the flow match,
// the STREAM check and, on the counted paths, the analyzer update with its
// time read and release. The time read is the bench's stub clock and the
// release is counted only (bench/hooks.h): neither is the layer's own work,
// and the host's versions take a mutex each. The same fast buffer is
// handed to the parser on every call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/hooks.h"
#include "bench/paths.h"
#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "platform/tachyx_core.h"

namespace {

struct Prepared {
    bench::Path path;
    nbuff_t nbuff;
    bench::PcapFrame pcap;
};

bench::Filters *g_filters;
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

void BM_Pcap(benchmark::State &st, const Prepared *x)
{
    const bpf_program *prog = &g_filters->prog[x->path.shape];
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

void BM_PcapMixed(benchmark::State &st)
{
    size_t i = 0, count = g_mixed.size();
    for (auto _ : st) {
        benchmark::DoNotOptimize(bench::pcap_chain(*g_filters, g_mixed[i].pcap));
        if (++i == count)
            i = 0;
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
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

    bench::counted_release(true);
    bench::stub_clock(true);
    for (const auto &x : g_paths)
        check(x);

    for (const auto &x : g_paths) {
        benchmark::RegisterBenchmark(("parser/" + x.path.name).c_str(), BM_Parser, &x);
        if (x.path.shape >= 0)
            benchmark::RegisterBenchmark(("pcap/" + x.path.name).c_str(), BM_Pcap, &x);
    }
    benchmark::RegisterBenchmark("parser/mixed", BM_ParserMixed);
    benchmark::RegisterBenchmark("pcap/mixed", BM_PcapMixed);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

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
    return 0;
}
