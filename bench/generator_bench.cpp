// The CPU generator's tick in manual ticks: ns per tick for a given number of
// packets per tick, templates of a socket buffer and of a fast buffer, to a
// device that only counts. A tick here includes the host's hand-over to the
// generator thread and back (host::tick); the cost per packet is the slope
// between two packet counts (the report script takes it).
//
// Clones come from the host platform's allocator (a mutex and a hash map per
// call, with leak accounting) or, for fkb_pool, from the bench's free list
// (bench/hooks.h), which is what a kernel's fast-buffer pool costs.
#include <benchmark/benchmark.h>

#include "bench/generator_rig.h"

namespace {

void BM_Tick(benchmark::State &st, bench::Template t)
{
    const auto per_tick = uint32_t(st.range(0));
    bench::GeneratorRig rig(t, per_tick);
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
            ->Arg(16)
            ->Arg(1024)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
