// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The CPU generator's tick in manual ticks: ns per tick for a given number of
// packets per tick, templates of a socket buffer and of a fast buffer, to a
// device that only counts. A tick here includes the host's hand-over to the
// generator thread and back (host::tick): the ticks of 0 packets measure that
// hand-over alone, and the cost per packet is the slope between the large
// ticks (1024 and 16384 packets), where the hand-over is the same and
// vanishes in the difference. The report script takes both, per repetition.
//
// Templates of 66 bytes, the smallest STREAM frame: a clone shares the
// template's data, so its cost does not depend on the length, and the
// layer's 32-bit rate arithmetic allows ticks of 16384 packets only for
// small frames.
//
// Clones come from the host platform's allocator (a mutex and a hash map per
// call, with leak accounting) or, for fkb_pool, from the bench's free list
// under an interrupt-safe spinlock (bench/hooks.h), which is what a kernel's
// fast-buffer pool shared with the receive path costs.
#include <benchmark/benchmark.h>

#include "bench/generator_rig.h"

namespace {

constexpr uint32_t kFrameBytes = 66;

void BM_Tick(benchmark::State &st, bench::Template t)
{
    const auto per_tick = uint32_t(st.range(0));
    bench::GeneratorRig rig(t, per_tick, kFrameBytes);
    uint64_t sent0 = bench::g_transmits;
    for (auto _ : st)
        rig.tick();
    uint64_t sent = bench::g_transmits - sent0;
    if (sent != uint64_t(st.iterations()) * per_tick)
        bench::fail("a tick sent another number of packets than the rate asks");
    st.SetItemsProcessed(int64_t(sent));
    st.counters["packets_per_tick"] = double(per_tick);
}

}  // namespace

int main(int argc, char **argv)
{
    for (auto t : {bench::Template::Skb, bench::Template::Fkb, bench::Template::FkbPool})
        benchmark::RegisterBenchmark((std::string("generator/") + bench::template_name(t)).c_str(), BM_Tick, t)
            ->Arg(0)
            ->Arg(1024)
            ->Arg(16384)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
