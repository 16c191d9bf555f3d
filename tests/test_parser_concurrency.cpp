// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The parser on several receive paths at once.
//
// Several threads, standing for several processors, hand the parser STREAM
// packets of the armed service at the same moment: exactly one of them may
// start a generator; the others find the service running. And a receive
// path counts STREAM packets in the analyzer state while the control path
// reads the result record: the counts it reads never go backwards.
//
// Threads are released together by a barrier; every round is bounded and
// nothing sleeps.
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/tachyx_cpu.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace {

using frames::Bytes;

class ParserConcurrencyTest : public LayerFixture {
  protected:
    net_device *dev_ = nullptr;  // made by a test that needs one
};

// --------------------------------------------------- one start per arming --

enum class Path { Hardware, CpuGenerator };

class StartRaceTest : public ParserConcurrencyTest, public ::testing::WithParamInterface<Path> {};

TEST_P(StartRaceTest, ExactlyOneStreamPacketStartsAGeneratorPerArming)
{
    constexpr unsigned kThreads = 4;
    constexpr unsigned kRounds = 200;
    const bool cpu = GetParam() == Path::CpuGenerator;
    if (cpu)
        dev_ = device("eth0");

    // The CPU generator is asked for no copies, so that each round's run is
    // finished at once and disable is accepted.
    const frames::Flow flow;
    const tachyx_flow_key_t key = frames::key_of(flow);
    const uint32_t copies = cpu ? 0 : 77;
    const Bytes frame = frames::stream_frame(frames::eth(0x0800), flow, copies, 1000, 128);
    const std::string invalid = "Invalid STREAM Packet: state 2";

    // The debug lines would queue the threads on the kernel log one behind
    // the other just before the state is read again; without them the
    // parsers meet at the start.
    host::log_level_enable(loglines::kDebug, false);

    std::vector<nbuff_t> round_frames(kThreads);
    std::vector<int> results(kThreads);
    std::barrier sync(kThreads + 1);
    std::atomic<unsigned> running{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // frames ready, service armed
                // Leave together: each spins until every worker is running,
                // so that the parses overlap (yielding, for small machines).
                running.fetch_add(1);
                for (unsigned spins = 0; running.load() < (round + 1) * kThreads; ++spins)
                    if (spins > 1000)
                        std::this_thread::yield();
                results[t] = tachyx_parser(round_frames[t], dev_, TACHYX_L2_ETH, &key, 20);
                sync.arrive_and_wait();  // this round's parses done
            }
        });

    unsigned bad_rounds = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (auto &n : round_frames) {
            n = host::make_skb(frame);
            owned_.push_back(n);
        }
        host::core_set_state(TACHYX_STATE_GEN_ARMED);
        host::log_clear();
        host::calls_clear();
        const size_t hw_before = host::hw_generator_calls().size();

        sync.arrive_and_wait();
        sync.arrive_and_wait();

        std::string fault;
        unsigned winners = 0, losers = 0;
        for (unsigned t = 0; t < kThreads; ++t) {
            if (results[t] == 1)
                ++winners;
            else if (results[t] == 0)
                ++losers;
            else
                fault += " thread " + std::to_string(t) + " result " + std::to_string(results[t]) + ";";
        }
        if (winners != 1 || losers != kThreads - 1)
            fault += " winners " + std::to_string(winners) + ", losers " + std::to_string(losers) + ";";
        if (host::core_state() != TACHYX_STATE_GEN_RUNNING)
            fault += " state " + std::to_string(host::core_state()) + ";";
        if (tachyx_g.cpu_generator != (cpu ? 1u : 0u))
            fault += " cpu_generator " + std::to_string(tachyx_g.cpu_generator) + ";";

        const std::vector<tachyx_generator_cfg_t> hw = host::hw_generator_calls();
        const size_t hw_started = hw.size() - hw_before;
        if (hw_started != (cpu ? 0u : 1u))
            fault += " hardware generator started " + std::to_string(hw_started) + " times;";
        if (!cpu && hw_started == 1) {
            const tachyx_generator_cfg_t &c = hw.back();
            if (c.kbps != 1000 || c.burst_bytes != 2000 || c.copies != copies || c.total_length != 148)
                fault += " hardware generator record differs;";
        }

        // A frame that lost the start was turned away at the gate (no line)
        // or found the service running (the invalid-state error); none of
        // them was taken or changed.
        unsigned errors = 0;
        for (const std::string &text : host::log_texts()) {
            if (text.rfind("\033[0;33;41m", 0) != 0)
                continue;
            ++errors;
            if (!loglines::matches(text, loglines::error("tachyx_parser", invalid)))
                fault += " unexpected error \"" + loglines::printable(text) + "\";";
        }
        if (errors > kThreads - 1)
            fault += " " + std::to_string(errors) + " invalid-state errors;";
        for (unsigned t = 0; t < kThreads; ++t) {
            if (results[t] != 0)
                continue;
            if (!host::is_live(round_frames[t]))
                fault += " a frame not taken was released;";
            else if (host::nbuff_bytes(round_frames[t]) != frame)
                fault += " a frame not taken was changed;";
        }

        // Put the round away: the frames not taken are the test's; the
        // winner's frame is the hardware path's to release (the parser
        // kept it), or the CPU generator's template, which disable releases.
        for (unsigned t = 0; t < kThreads; ++t)
            if (!(cpu && results[t] == 1) && host::is_live(round_frames[t]))
                host::release(round_frames[t]);
        if (cpu && winners == 1) {
            if (tachyx_cpu_generator_disable() != 0)
                fault += " generator disable refused;";
            if (host::device_refcount(dev_) != 0)
                fault += " device reference kept;";
        }
        owned_.clear();
        for (nbuff_t n : round_frames)
            if (host::is_live(n))
                owned_.push_back(n);
        if (!owned_.empty())
            fault += " buffers left after the round;";

        if (!fault.empty() && bad_rounds++ < 5)
            ADD_FAILURE() << "round " << round << ":" << fault;
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(bad_rounds, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, StartRaceTest, ::testing::Values(Path::Hardware, Path::CpuGenerator),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return std::string(info.param == Path::Hardware ? "HardwareGenerator" : "CpuGenerator");
                         });

// -------------------------------------------- counting while results read --

TEST_F(ParserConcurrencyTest, ResultsReadWhilePacketsAreCountedNeverGoBackwards)
{
    constexpr unsigned kPackets = 3000;
    constexpr uint32_t kLength = 100;
    constexpr long kStepUsec = 10;
    // Thousands of result and parser lines are of no interest here.
    host::log_level_enable(loglines::kDebug, false);

    const frames::Flow flow;
    const tachyx_flow_key_t key = frames::key_of(flow);
    const Bytes frame = frames::stream_frame(frames::eth(0x0800), flow, 1, 1, kLength);
    std::vector<nbuff_t> packets;
    for (unsigned i = 0; i < kPackets; ++i)
        packets.push_back(host::make_skb(frame));
    owned_ = packets;
    host::set_time(100, 0);
    host::core_set_state(TACHYX_STATE_ANALYZER);

    std::latch start(2);
    std::atomic<bool> done{false};
    unsigned taken = 0;
    std::thread receiver([&] {
        start.arrive_and_wait();
        for (nbuff_t n : packets) {
            host::advance_time_usec(kStepUsec);
            if (tachyx_parser(n, nullptr, TACHYX_L2_ETH, &key, 20) == 1)
                ++taken;
        }
        done.store(true);
    });

    unsigned reads = 0, backwards = 0, impossible = 0;
    tachyx_cpu_result_t prev{};
    start.arrive_and_wait();
    for (bool last = false; !last;) {
        last = done.load();  // one more read after the receiver has finished
        tachyx_cpu_result_t r{};
        tachyx_cpu_get_result(&r);
        ++reads;
        if (r.rx_packets < prev.rx_packets || r.rx_bytes < prev.rx_bytes)
            ++backwards;
        // Each value read is one the parser stored: whole packets' bytes,
        // no more packets than were sent, no generator.
        if (r.rx_packets > kPackets || r.rx_bytes % kLength != 0 || r.rx_bytes > kPackets * kLength || r.running != 0 ||
            r.tx_packets != 0 || r.tx_discards != 0)
            ++impossible;
        prev = r;
    }
    receiver.join();

    EXPECT_EQ(taken, kPackets);
    EXPECT_EQ(backwards, 0u) << "of " << reads << " reads";
    EXPECT_EQ(impossible, 0u) << "of " << reads << " reads";
    tachyx_cpu_result_t r{};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.rx_packets, kPackets);
    EXPECT_EQ(r.rx_bytes, kPackets * kLength);
    EXPECT_EQ(r.rx_time_usec, uint32_t((kPackets - 1) * kStepUsec));
    EXPECT_EQ(host::live_buffers(), before_.buffers) << "every counted packet is released";
}

}  // namespace
