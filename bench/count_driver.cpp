// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The program that bench/instructions.sh runs under qemu-arm to
// count the ARMv7 instructions of the parser paths. It is linked from the
// layer's ARMv7 kernel object, built as the deliverable is, and the host
// platform built for ARMv7 user space (with the cheap release and clock of
// bench/hooks.cpp, as the callgrind driver is). User space, one thread.
//
//   tachyx-count-armv7 SMALL LARGE
//
// For every parser path of bench/paths.h (the frames and states the
// callgrind driver measures) it runs the parser SMALL and then LARGE times.
// Each run is opened by a call of bench_count_mark, a function of its own
// that qemu's log shows; the script splits the log of executed instructions
// at those calls. Before the runs the program prints one line per run,
// "<group>/<name>/<count>", in the order of the marks.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/hooks.h"
#include "bench/paths.h"
#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"

// The mark between runs: out of line and never folded into its caller, so
// that its first instruction is executed once per run.
extern "C" __attribute__((noinline, used)) void bench_count_mark(unsigned run)
{
    __asm__ __volatile__("" : : "r"(run) : "memory");
}

namespace {

__attribute__((noinline)) int run_parser(nbuff_t n, unsigned count)
{
    int taken = 0;
    for (unsigned k = 0; k < count; ++k)
        taken += tachyx_parser(n, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, bench::kPhyOverhead);
    return taken;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SMALL LARGE\n", argv[0]);
        return 2;
    }
    const unsigned counts[2] = {unsigned(std::strtoul(argv[1], nullptr, 10)),
                                unsigned(std::strtoul(argv[2], nullptr, 10))};

    host::reset();
    host::log_all_levels(false);
    host::calls_record(false);
    tachyx_g.flow_key = frames::key_of(frames::Flow{});

    std::vector<bench::Path> paths = bench::parser_paths();
    for (const auto &p : paths)
        for (unsigned c : counts)
            std::printf("parser/%s/%u\n", p.name.c_str(), c);
    std::fflush(stdout);

    std::vector<nbuff_t> live;
    bench::counted_release(true);
    bench::stub_clock(true);
    unsigned run = 0;
    for (const auto &p : paths) {
        nbuff_t n = host::make_fkb(p.frame);
        live.push_back(n);
        host::core_set_state(p.state);
        for (unsigned c : counts) {
            bench_count_mark(run++);
            int taken = run_parser(n, c);
            if (taken != int(c) * p.expect)
                bench::fail(p.name + ": the parser did not answer as expected");
        }
    }
    bench_count_mark(run);
    bench::counted_release(false);
    bench::stub_clock(false);
    for (nbuff_t n : live)
        bench::release_for_real(n);
    if (host::live_buffers() != 0 || !host::violations().empty())
        bench::fail("buffers left or platform violations at the end");
    return 0;
}
