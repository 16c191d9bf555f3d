// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Concurrency stress: the layer's contexts running at once on real threads,
// bounded in count, every wait on a condition with a generous deadline.
//
//  - one receive path counting STREAM packets in the analyzer state while
//    control threads read results, and the analyzer is cleared and enabled
//    again between phases: exact counts at every quiet point, and counters
//    that are never torn or seen going backwards within a phase;
//  - the parser on several receive paths at once, with mixed frames, while
//    the service is armed again and again: one generator start per arming;
//  - CPU generator runs on the real-time timer, started by a STREAM packet,
//    with `running` polled from another thread, then disabled;
//  - construction and destruction, also in the middle of a real-time run.
//
// The registry levels are off where threads loop, so that the log does not
// grow with the loops; the lines themselves are checked by other suites.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "tests/generator_fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace {

using frames::Bytes;

class StressTest : public gen::LayerTest {
  protected:
    void SetUp() override
    {
        gen::LayerTest::SetUp();
        host::calls_record(false);
    }
    void TearDown() override
    {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        gen::LayerTest::TearDown();
    }

    void analyzer_enable()
    {
        tachyx_analyzer_cfg_t cfg = frames::analyzer_cfg_of(flow_);
        ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
    }

    const frames::Flow flow_{};
    const tachyx_flow_key_t key_ = frames::key_of(frames::Flow{});
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Lets the controller park its reader threads at a quiet point, so that what
// a reader reads belongs to one generation (the span between two quiet
// points) and the controller can clear or start a run while nobody reads.
class ReaderGate {
  public:
    // Reader side: parks while the controller holds the gate; returns the
    // generation the reader is in.
    unsigned pass(const std::atomic<bool> &stop)
    {
        if (paused_.load()) {
            parked_.fetch_add(1);
            gen::wait_until([&] { return !paused_.load() || stop.load(); });
            parked_.fetch_sub(1);
        }
        return generation_.load();
    }
    // Controller side.
    bool hold(unsigned readers)
    {
        paused_.store(true);
        return gen::wait_until([&] { return parked_.load() == readers; });
    }
    void release()
    {
        generation_.fetch_add(1);
        paused_.store(false);
    }

  private:
    std::atomic<bool> paused_{false};
    std::atomic<unsigned> parked_{0};
    std::atomic<unsigned> generation_{0};
};

// ------------------------------------------------------------ analyzer ---

TEST_F(StressTest, AnalyzerCountsAreExactAtQuietPointsAndNeverTorn)
{
    constexpr unsigned kPhases = 25;
    constexpr unsigned kPerPhase = 200;
    constexpr unsigned kReaders = 2;
    const Bytes frame = frames::eth_stream(flow_, 1, 1000, 100);
    const uint32_t len = uint32_t(frame.size());

    construct();
    host::log_all_levels(false);
    analyzer_enable();
    host::core_set_state(TACHYX_STATE_ANALYZER);

    ReaderGate gate;
    std::atomic<unsigned> phase_go{0};    // phases the receiver may run
    std::atomic<unsigned> phase_done{0};  // phases the receiver has finished
    std::atomic<unsigned> bad_results{0};
    std::atomic<unsigned> reads{0};

    threads_.emplace_back([&] {
        for (unsigned p = 0; p < kPhases; ++p) {
            if (!gen::wait_until([&] { return phase_go.load() > p || stop_.load(); }) || stop_)
                return;
            for (unsigned i = 0; i < kPerPhase; ++i) {
                nbuff_t n = (i & 1) ? host::make_fkb(frame, 1 + (i >> 1 & 1) * 2) : host::make_skb(frame);
                if (tachyx_parser(n, nullptr, TACHYX_L2_ETH, &key_, 0) != 1) {
                    bad_results.fetch_add(1);
                    host::release(n);
                }
            }
            phase_done.store(p + 1);
        }
    });
    for (unsigned r = 0; r < kReaders; ++r) {
        threads_.emplace_back([&] {
            unsigned seen_generation = ~0u;
            uint32_t seen_packets = 0;
            while (!stop_.load()) {
                const unsigned g = gate.pass(stop_);
                tachyx_cpu_result_t res;
                tachyx_cpu_get_result(&res);
                reads.fetch_add(1, std::memory_order_relaxed);
                // Whole words only: bytes are always a multiple of the frame,
                // never above a phase's worth; the generator has never run.
                if (res.rx_bytes % len != 0 || res.rx_packets > kPerPhase || res.rx_bytes > kPerPhase * len ||
                    res.running != 0 || res.tx_packets != 0 || res.tx_discards != 0)
                    bad_results.fetch_add(1);
                if (g != seen_generation) {
                    seen_generation = g;
                    seen_packets = 0;
                }
                if (res.rx_packets < seen_packets)
                    bad_results.fetch_add(1);  // went backwards within a phase
                seen_packets = res.rx_packets;
            }
        });
    }

    for (unsigned p = 0; p < kPhases; ++p) {
        SCOPED_TRACE("phase " + std::to_string(p));
        phase_go.store(p + 1);
        ASSERT_TRUE(gen::wait_until([&] { return phase_done.load() == p + 1; }));
        // Quiet point: the receiver waits, the readers are parked.
        ASSERT_TRUE(gate.hold(kReaders));
        const auto *a = &tachyx_cpu_record()->analyzer;
        tachyx_cpu_result_t res{};
        ASSERT_EQ(tachyx_cpu_get_result(&res), 0);
        EXPECT_EQ(res.rx_packets, kPerPhase);
        EXPECT_EQ(res.rx_bytes, kPerPhase * len);
        EXPECT_EQ(res.rx_time_usec, 0u);  // the time of day stands still
        EXPECT_EQ(__atomic_load_n(&a->rxFirstUsec, __ATOMIC_RELAXED), 1000u * 1000000u);
        // A second enable changes nothing; disable clears; enable again.
        tachyx_analyzer_cfg_t bad_families{};
        bad_families.dst.family = bad_families.src.family = 7;
        EXPECT_EQ(tachyx_cpu_analyzer_enable(&bad_families), -1);
        ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
        ASSERT_EQ(tachyx_cpu_get_result(&res), 0);
        EXPECT_EQ(res.rx_packets, 0u);
        EXPECT_EQ(res.rx_bytes, 0u);
        EXPECT_EQ(tachyx_cpu_analyzer_disable(), -1);
        analyzer_enable();
        gate.release();
    }
    stop_ = true;
    for (auto &t : threads_)
        t.join();
    EXPECT_EQ(bad_results.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(tachyx_cpu_analyzer_disable(), 0);
}

// ----------------------------------------------------- parser, armings ---

TEST_F(StressTest, ParserOnManyPathsStartsOneGeneratorPerArming)
{
    constexpr unsigned kPaths = 4;
    constexpr unsigned kArmings = 40;
    construct();
    host::log_all_levels(false);

    // Frames of every sort. STREAM packets of the flow (`stream`) are fast
    // buffers of tag 3, so that either outcome releases them: counted in the
    // analyzer state (1), or completed as a fast buffer after the hardware
    // generator started (-1). Every other frame is never taken (0) and stays
    // the caller's.
    struct Sort {
        Bytes bytes;
        uint16_t type;
        bool stream;
    };
    frames::Flow other = flow_;
    other.dport = 1;
    const std::vector<Sort> sorts = {
        {frames::stream_frame(frames::cat({frames::eth(0x8100), frames::vlan(0x0800)}), flow_, 77, 1000, 80),
         TACHYX_L2_ETH, true},
        {frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 77, 1000), TACHYX_L2_ETH_TAGGED, true},
        {frames::udp_frame(frames::eth(0x0800), flow_, frames::plain_payload(40)), TACHYX_L2_ETH, false},
        {frames::stream_frame(frames::eth(0x0800), other, 77, 1000), TACHYX_L2_ETH, false},
        {frames::udp_frame(frames::eth(0x0800), flow_, frames::stream_payload(77, 1000), 6), TACHYX_L2_ETH, false},
        // Signature but no rate: counted in the analyzer state, never a start.
        {frames::prefix(frames::stream_frame(frames::eth(0x0800), flow_, 77, 1000), 14 + 28 + 20), TACHYX_L2_ETH, true},
        {frames::prefix(frames::stream_frame(frames::eth(0x0800), flow_, 77, 1000), 30), TACHYX_L2_ETH, false},
    };

    std::atomic<unsigned> starts{0};   // results of -1: the hardware generator started
    std::atomic<unsigned> counted{0};  // results of 1
    std::atomic<unsigned> wrong{0};
    for (unsigned t = 0; t < kPaths; ++t) {
        threads_.emplace_back([&, t] {
            for (unsigned i = t; !stop_.load(); ++i) {
                const Sort &s = sorts[i % sorts.size()];
                nbuff_t n = s.stream ? host::make_fkb(s.bytes, 3) : host::make_skb(s.bytes);
                const int r = tachyx_parser(n, nullptr, s.type, &key_, 4);
                if (r == -1)
                    starts.fetch_add(1);
                else if (r == 1)
                    counted.fetch_add(1);
                if (r == 0)
                    host::release(n);
                if (!s.stream && r != 0)
                    wrong.fetch_add(1);
            }
        });
    }

    for (unsigned a = 1; a <= kArmings; ++a) {
        SCOPED_TRACE("arming " + std::to_string(a));
        host::core_set_state(TACHYX_STATE_GEN_ARMED);
        ASSERT_TRUE(gen::wait_until([] { return host::core_state() == TACHYX_STATE_GEN_RUNNING; }));
        ASSERT_TRUE(gen::wait_until([&] { return starts.load() == a; }));
        // The analyzer state between armings; then idle, which the gate turns away.
        const unsigned before = counted.load();
        host::core_set_state(TACHYX_STATE_ANALYZER);
        ASSERT_TRUE(gen::wait_until([&] { return counted.load() > before; }));
        host::core_set_state(TACHYX_STATE_IDLE);
    }
    stop_ = true;
    for (auto &t : threads_)
        t.join();
    EXPECT_EQ(starts.load(), kArmings);
    EXPECT_EQ(host::hw_generator_calls().size(), kArmings);
    for (const auto &cfg : host::hw_generator_calls()) {
        EXPECT_EQ(cfg.copies, 77u);
        EXPECT_EQ(cfg.kbps, 1000u);
    }
    EXPECT_EQ(wrong.load(), 0u);
    // Counts may be lost when two paths count at once (plain read-modify-
    // writes), never invented.
    EXPECT_LE(tachyx_cpu_record()->analyzer.rxPackets, counted.load());
}

// ------------------------------------------------------ real-time runs ---

TEST_F(StressTest, RealTimeRunsFromStreamPacketsWithRunningPolled)
{
    constexpr unsigned kCycles = 12;
    constexpr uint32_t kCopies = 24;  // 16 on the first tick, then one every few ticks
    host::timer_set_mode(host::TimerMode::RealTime);
    construct();
    host::log_all_levels(false);
    const Bytes frame = frames::stream_frame(frames::eth(0x0800), flow_, kCopies, 1000, 128);

    // Within one cycle `running` reads 0 until the run starts, 1 while it
    // sends, and 0 from its last packet on: it never rises again after it
    // fell. The poller is parked between cycles.
    ReaderGate gate;
    std::atomic<unsigned> bad{0};
    std::atomic<unsigned> polls{0};
    threads_.emplace_back([&] {
        unsigned seen_generation = ~0u;
        bool fell = false, rose = false;
        while (!stop_.load()) {
            const unsigned g = gate.pass(stop_);
            tachyx_cpu_result_t res;
            tachyx_cpu_get_result(&res);
            polls.fetch_add(1, std::memory_order_relaxed);
            if (g != seen_generation) {
                seen_generation = g;
                fell = rose = false;
            }
            if (res.running) {
                if (fell)
                    bad.fetch_add(1);
                rose = true;
            } else if (rose) {
                fell = true;
            }
            if (res.tx_discards != 0 || res.tx_packets != 0)
                bad.fetch_add(1);
        }
    });

    for (unsigned c = 0; c < kCycles; ++c) {
        SCOPED_TRACE("cycle " + std::to_string(c));
        const size_t sent_before = host::device_frame_count(dev_);
        host::core_set_state(TACHYX_STATE_GEN_ARMED);
        nbuff_t t = (c & 1) ? make_template(gen::Kind::Fkb, frame) : make_template(gen::Kind::Skb, frame);
        ASSERT_EQ(tachyx_parser(t, dev_, TACHYX_L2_ETH, &key_, 0), 1);
        EXPECT_EQ(host::device_refcount(dev_), 1);
        ASSERT_TRUE(gen::wait_until([] { return !gen::running(); }));
        // Disable waits for the thread to be done with the last packet.
        ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
        EXPECT_EQ(host::device_frame_count(dev_) - sent_before, kCopies);
        EXPECT_FALSE(host::is_live(t));
        EXPECT_EQ(host::device_refcount(dev_), 0);
        EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
        host::core_set_state(TACHYX_STATE_IDLE);
        ASSERT_TRUE(gate.hold(1));
        gate.release();
    }
    stop_ = true;
    for (auto &t : threads_)
        t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(polls.load(), 0u);
    for (const auto &rec : host::device_frames(dev_)) {
        EXPECT_EQ(rec.bytes, frame);
        EXPECT_EQ(rec.result, NETDEV_TX_OK);
    }
}

// A timer left ticking by a failed stop keeps waking the thread while
// enables fail to start the timer again: no tick may send from any of those
// enables, not even one that lands inside the enable call, since the caller
// takes its frame back (and releases it here at once) and the device
// reference is dropped.
TEST_F(StressTest, FailedStartsWhileAStrayTimerTicksSendNothing)
{
    constexpr unsigned kAttempts = 3000;
    host::timer_set_mode(host::TimerMode::RealTime);
    construct();
    host::log_all_levels(false);
    ASSERT_EQ(enable(100000, 2000, 2, 128, make_template(gen::Kind::Skb)), 0);
    ASSERT_TRUE(gen::wait_until([] { return !gen::running(); }));
    host::inject("ext_timer_stop");
    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    const int id = timer_id();
    ASSERT_TRUE(host::timer_info(id).started) << "the timer goes on ticking";
    const uint64_t fired = host::timer_info(id).fired;

    host::inject("ext_timer_start", -1, 0, 0);
    const size_t sent = host::device_frame_count(dev_);
    for (unsigned i = 0; i < kAttempts; ++i) {
        nbuff_t t = (i & 1) ? host::make_fkb(gen::template_frame(), 3) : host::make_skb(gen::template_frame());
        ASSERT_EQ(enable(100000, 2000, 5, 128, t), -1);
        host::release(t);  // the frame is the caller's again
    }
    // The stray ticks went on meanwhile.
    ASSERT_TRUE(gen::wait_until([&] { return host::timer_info(id).fired > fired + 5; }));
    host::clear_faults();
    EXPECT_EQ(host::device_frame_count(dev_), sent);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(gen::timer_block().enabled, 0u);
}

TEST_F(StressTest, ConstructDestructCyclesAlsoInTheMiddleOfARealTimeRun)
{
    constexpr unsigned kCycles = 16;
    host::timer_set_mode(host::TimerMode::RealTime);
    const size_t tasks = host::live_tasks();
    const size_t buffers = host::live_buffers();
    for (unsigned c = 0; c < kCycles; ++c) {
        SCOPED_TRACE("cycle " + std::to_string(c));
        ASSERT_EQ(construct_raw(), 0);
        host::log_all_levels(false);
        const int id = timer_id();
        const size_t sent = host::device_frame_count(dev_);
        const gen::Kind kind = (c & 4) ? gen::Kind::Fkb : gen::Kind::Skb;
        switch (c % 4) {
        case 0:  // no run: the thread may not even have run yet
            break;
        case 1:  // one bucketful, then a packet every 128 ticks; one that could never end is refused
        {
            nbuff_t refused = host::make_skb(gen::template_frame());
            ASSERT_EQ(enable(19, 2000, 1000, 128, refused), -1);
            host::release(refused);  // still the caller's
        }
            ASSERT_EQ(enable(20, 2000, 1000, 128, make_template(kind)), 0);
            ASSERT_TRUE(gen::wait_until([&] { return host::device_frame_count(dev_) >= sent + 15; }));
            break;
        case 2:  // still sending, a packet every few ticks, when destruction comes
            ASSERT_EQ(enable(1000, 2000, 1000, 128, make_template(kind)), 0);
            ASSERT_TRUE(gen::wait_until([&] { return host::device_frame_count(dev_) >= sent + 18; }));
            break;
        case 3:  // finished, never disabled
            ASSERT_EQ(enable(100000, 2000, 5, 128, make_template(kind)), 0);
            ASSERT_TRUE(gen::wait_until([] { return !gen::running(); }));
            break;
        }
        destruct();
        EXPECT_EQ(host::generator_task(), nullptr);
        EXPECT_EQ(host::live_tasks(), tasks);
        EXPECT_EQ(host::live_buffers(), buffers);
        EXPECT_EQ(host::device_refcount(dev_), 0);
        EXPECT_FALSE(host::timer_info(id).allocated);
        host::log_all_levels(true);
    }
}

}  // namespace
