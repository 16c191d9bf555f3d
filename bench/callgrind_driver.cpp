// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The program that bench/instructions.sh runs under callgrind: for
// every parser path, every libpcap filter and every generator template it
// runs the same work twice, with a small and a large count, and dumps the
// costs of each run on its own (a client request names the dump
// "<group>/<name>/<count>"). The script takes the difference of the two and
// divides by the difference of the counts, so the fixed costs (set-up, the
// dump itself) drop out.
//
//   tachyx-bench-callgrind [SMALL LARGE [TICKS]]
//     SMALL, LARGE  frames per parser and libpcap run (default 2000, 12000)
//     TICKS         ticks per generator run, made at 16 and at 64 packets per
//                   tick (default 20)
// Run without valgrind it does the same work and prints what it ran.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/generator_rig.h"
#include "bench/hooks.h"
#include "bench/paths.h"
#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"

namespace {

void dump(const std::string &group, const std::string &name, unsigned count)
{
    std::string label = group + "/" + name + "/" + std::to_string(count);
    CALLGRIND_DUMP_STATS_AT(label.c_str());
    if (!RUNNING_ON_VALGRIND)
        std::printf("ran %s\n", label.c_str());
}

// Frames in turn from `frames`, `count` calls in all.
__attribute__((noinline)) int run_parser(const std::vector<nbuff_t> &ns, unsigned count)
{
    int taken = 0;
    size_t i = 0;
    for (unsigned k = 0; k < count; ++k) {
        taken += tachyx_parser(ns[i], nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, bench::kPhyOverhead);
        if (++i == ns.size())
            i = 0;
    }
    return taken;
}

__attribute__((noinline)) int run_pcap(const bpf_program *prog, const bench::PcapFrame &f, unsigned count)
{
    int matched = 0;
    for (unsigned k = 0; k < count; ++k)
        matched += pcap_offline_filter(prog, &f.hdr, f.data) != 0;
    return matched;
}

__attribute__((noinline)) int run_pcap_chain(const bench::Filters &fl, const std::vector<bench::PcapFrame> &fs,
                                             unsigned count)
{
    int matched = 0;
    size_t i = 0;
    for (unsigned k = 0; k < count; ++k) {
        matched += bench::pcap_chain(fl, fs[i]) >= 0;
        if (++i == fs.size())
            i = 0;
    }
    return matched;
}

unsigned arg(int argc, char **argv, int i, unsigned fallback)
{
    return argc > i ? unsigned(std::strtoul(argv[i], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char **argv)
{
    const unsigned counts[2] = {arg(argc, argv, 1, 2000), arg(argc, argv, 2, 12000)};
    const unsigned ticks = arg(argc, argv, 3, 20);

    host::reset();
    host::log_all_levels(false);
    host::calls_record(false);
    tachyx_g.flow_key = frames::key_of(frames::Flow{});
    bench::Filters filters;

    std::vector<bench::Path> paths = bench::parser_paths();
    std::vector<nbuff_t> live;
    bench::counted_release(true);
    bench::stub_clock(true);

    for (const auto &p : paths) {
        std::vector<nbuff_t> ns = {host::make_fkb(p.frame)};
        live.push_back(ns[0]);
        host::core_set_state(p.state);
        for (unsigned c : counts) {
            CALLGRIND_ZERO_STATS;
            int taken = run_parser(ns, c);
            dump("parser", p.name, c);
            if (taken != int(c) * p.expect)
                bench::fail(p.name + ": the parser did not answer as expected");
        }
        if (p.shape < 0)
            continue;
        bench::PcapFrame f = bench::pcap_frame(p.frame);
        for (unsigned c : counts) {
            CALLGRIND_ZERO_STATS;
            int matched = run_pcap(&filters.prog[p.shape], f, c);
            dump("pcap", p.name, c);
            if (matched != (p.pcap_match ? int(c) : 0))
                bench::fail(p.name + ": the libpcap filter did not answer as expected");
        }
    }

    // The mixed set: whole rounds of its frames in both runs.
    std::vector<bench::Path> mixed = bench::mixed_set();
    std::vector<nbuff_t> ns;
    std::vector<bench::PcapFrame> fs;
    for (const auto &p : mixed) {
        ns.push_back(host::make_fkb(p.frame));
        live.push_back(ns.back());
        fs.push_back(bench::pcap_frame(p.frame));
    }
    host::core_set_state(TACHYX_STATE_ANALYZER);
    for (unsigned c : counts) {
        unsigned rounds = c / unsigned(mixed.size()) * unsigned(mixed.size());
        CALLGRIND_ZERO_STATS;
        run_parser(ns, rounds);
        dump("parser", "mixed", rounds);
        CALLGRIND_ZERO_STATS;
        run_pcap_chain(filters, fs, rounds);
        dump("pcap", "mixed", rounds);
    }

    bench::counted_release(false);
    bench::stub_clock(false);
    for (nbuff_t n : live)
        bench::release_for_real(n);

    // Generator: the same number of ticks at two packet counts per tick.
    const unsigned per_tick[2] = {16, 64};
    for (auto t : {bench::Template::Skb, bench::Template::Fkb, bench::Template::FkbPool}) {
        for (unsigned p : per_tick) {
            bench::GeneratorRig rig(t, p);
            CALLGRIND_ZERO_STATS;
            for (unsigned k = 0; k < ticks; ++k)
                rig.tick();
            dump("generator", bench::template_name(t), ticks * p);
        }
    }
    if (host::live_buffers() != 0 || !host::violations().empty())
        bench::fail("buffers left or platform violations at the end");
    return 0;
}
