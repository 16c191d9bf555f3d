// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The layer end to end, as the service core drives it, in manual ticks.
//
// A generator run: the armed service hands the parser a STREAM packet with a
// transmit device; the parser starts the CPU generator with the packet as
// its template; tick by tick the thread sends clones, paced by the token
// bucket; disable gives everything back and prints the run's summary.
//
// An analyzer run: analyzer enable writes the flow key, the service counts
// STREAM packets of that flow in the analyzer state, the result reports
// them, analyzer disable clears them.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/tachyx_cpu.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace {

using frames::Bytes;
using frames::cat;
using frames::eth;
using frames::stream_frame;
using frames::vlan;

class EndToEndTest : public LayerFixture {
  protected:
    void SetUp() override
    {
        LayerFixture::SetUp();
        dev_ = device("eth0");
    }

    net_device *dev_ = nullptr;
};

// --------------------------------------------------------- generator run --

// The token bucket as the generator is to run it: one tick's refill capped
// at the bucket, then packets while copies remain and the level pays for
// one more. All arithmetic 32-bit unsigned.
struct BucketModel {
    uint32_t tokens, size, level, total, copies;

    BucketModel(uint32_t kbps, uint32_t burst, uint32_t total_length, uint32_t n)
        : tokens(uint32_t(kbps * 125u) / 2500u), size(std::max<uint32_t>(1600u, uint32_t(tokens + burst))), level(size),
          total(total_length), copies(n)
    {
    }

    uint32_t tick()
    {
        uint32_t sum = uint32_t(level + tokens);
        level = std::min(size, sum);
        uint32_t sent = 0;
        while (copies != 0 && level >= total) {
            level -= total;
            --copies;
            ++sent;
        }
        return sent;
    }
};

// The model against the generator's documented worked run: kbps 100000,
// burst 2000, 1538 bytes per packet.
TEST(BucketModelTest, FollowsTheWorkedRun)
{
    BucketModel m(100000, 2000, 1538, 100);
    EXPECT_EQ(m.tokens, 5000u);
    EXPECT_EQ(m.size, 7000u);
    const uint32_t sent[] = {4, 3, 4, 3, 3};
    const uint32_t left[] = {848, 1234, 82, 468, 854};
    const uint32_t copies[] = {96, 93, 89, 86, 83};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("tick " + std::to_string(i + 1));
        EXPECT_EQ(m.tick(), sent[i]);
        EXPECT_EQ(m.level, left[i]);
        EXPECT_EQ(m.copies, copies[i]);
    }
}

struct RunCase {
    std::string name;
    Bytes frame;       // as received
    uint16_t type;     // the parser's link-header kind or first type
    bool fast_buffer;  // received as a fast buffer (tag 3) instead of a socket buffer
    uint32_t phy_overhead;
    uint32_t kbps;
    uint32_t copies;
    uint32_t tag_length;  // switch tag, left out of the cost and stripped from the template
    Bytes tmpl;           // the template the generator is to send
};

std::vector<RunCase> run_cases()
{
    const frames::Flow f;
    const Bytes plain = stream_frame(eth(0x0800), f, 20, 100000, 1518);
    const Bytes switch_tagged = stream_frame(frames::eth_switch_tagged(0x0800), f, 20, 100000, 1522);
    const Bytes double_tagged =
        stream_frame(cat({eth(0x8100), vlan(0x8100, 0x0064), vlan(0x0800, 0x00C8)}), f, 25, 100000, 1000);
    const Bytes small = stream_frame(eth(0x0800), f, 1500, 1000000, 66);
    return {
        {"Ethernet", plain, TACHYX_L2_ETH, false, 20, 100000, 20, 0, plain},
        {"EthernetFastBuffer", plain, TACHYX_L2_ETH, true, 20, 100000, 20, 0, plain},
        {"DoubleTagged8021Q", double_tagged, TACHYX_L2_ETH, false, 24, 100000, 25, 0, double_tagged},
        // The switch tag is stripped: addresses moved up by 4 bytes, type
        // and rest unchanged, so the template is the plain Ethernet frame.
        {"SwitchTagged", switch_tagged, TACHYX_L2_ETH_TAGGED, false, 20, 100000, 20, 4, plain},
        {"SwitchTaggedFastBuffer", switch_tagged, TACHYX_L2_ETH_TAGGED, true, 20, 100000, 20, 4, plain},
        // A full bucket of small frames: hundreds of clones per tick.
        {"SmallFramesFastRate", small, TACHYX_L2_ETH, false, 20, 1000000, 1500, 0, small},
    };
}

class GeneratorRunTest : public EndToEndTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(GeneratorRunTest, SendsEveryCopyPacedByTheBucketAndGivesEverythingBack)
{
    const RunCase &c = GetParam();
    const size_t buffers_before = host::live_buffers();
    const tachyx_flow_key_t key = frames::key_of(frames::Flow{});
    nbuff_t n = own(c.fast_buffer ? host::make_fkb(c.frame, 3) : host::make_skb(c.frame));

    host::core_set_state(TACHYX_STATE_GEN_ARMED);
    ASSERT_EQ(tachyx_parser(n, dev_, c.type, &key, c.phy_overhead), 1);
    EXPECT_EQ(host::core_state(), uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, 1u);
    ASSERT_TRUE(host::is_live(n)) << "the template must be kept, not released";
    EXPECT_EQ(host::nbuff_bytes(n), c.tmpl);
    EXPECT_EQ(host::device_refcount(dev_), 1);
    EXPECT_TRUE(host::timer_info(host::last_timer()).started);

    const uint32_t total = uint32_t(c.frame.size()) + c.phy_overhead - c.tag_length;
    BucketModel model(c.kbps, 2000, total, c.copies);
    EXPECT_EQ(rec_->timer.tokens, model.tokens);
    EXPECT_EQ(rec_->timer.bucketSize, model.size);
    EXPECT_EQ(rec_->timer.totalLength, total);

    tachyx_cpu_result_t r{};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 1u);

    // Tick by tick: the packets each tick sends, and running until the last.
    std::vector<uint32_t> want, got;
    unsigned ticks = 0;
    size_t sent = 0;
    while (model.copies != 0) {
        ASSERT_LT(ticks, 1000u) << "the run does not end";
        want.push_back(model.tick());
        ASSERT_TRUE(host::tick());
        ++ticks;
        size_t now = host::device_frame_count(dev_);
        got.push_back(uint32_t(now - sent));
        sent = now;
        r = {};
        EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
        EXPECT_EQ(r.running, model.copies != 0 ? 1u : 0u) << "after tick " << ticks;
    }
    EXPECT_EQ(got, want) << "packets per tick";
    EXPECT_EQ(sent, size_t(c.copies));

    // A finished run: ticks are still counted and send nothing.
    ASSERT_TRUE(host::ticks(2));
    ticks += 2;
    EXPECT_EQ(host::device_frame_count(dev_), size_t(c.copies));
    EXPECT_EQ(rec_->timer.hzCounter, ticks);

    const std::vector<host::TxRecord> frames_sent = host::device_frames(dev_);
    ASSERT_EQ(frames_sent.size(), size_t(c.copies));
    size_t wrong = 0;
    for (size_t i = 0; i < frames_sent.size(); ++i) {
        const host::TxRecord &t = frames_sent[i];
        bool same = t.bytes == c.tmpl && t.length == c.tmpl.size() && t.tag == (c.fast_buffer ? 3u : 0u) &&
                    t.result == NETDEV_TX_OK;
        if (!same && wrong++ < 3)
            ADD_FAILURE() << "clone " << i << ": length " << t.length << ", tag " << t.tag << ", result " << t.result
                          << ", bytes equal " << (t.bytes == c.tmpl);
    }
    EXPECT_EQ(wrong, 0u) << "clones that differ from the template";
    EXPECT_EQ(host::live_buffers(), buffers_before + 1) << "only the template may remain";

    host::log_clear();
    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    const std::string timer = std::to_string(rec_->timer.timerId);
    EXPECT_EQ(
        loglines::compare(host::log_texts(),
                          {loglines::info("tachyx_cpu_generator_disable", "EXT_TIMER " + timer + ": STOP"),
                           loglines::plain("CPU Generator: hzCounter " + std::to_string(ticks) + "/2500, txLoss 0\n")}),
        "");
    const std::vector<host::LogLine> log = host::log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, -1) << "the summary goes to the kernel log without a level";

    EXPECT_FALSE(host::is_live(n)) << "disable releases the template";
    EXPECT_EQ(host::live_buffers(), buffers_before);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_FALSE(host::timer_info(host::last_timer()).started);
    r = {};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(r.tx_packets, 0u);
    EXPECT_EQ(r.tx_discards, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, GeneratorRunTest, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return info.param.name; });

// ---------------------------------------------------------- analyzer run --

TEST_F(EndToEndTest, AnalyzerRunCountsStreamPacketsOfTheFlow)
{
    const frames::Flow f;
    frames::Flow other = f;
    other.dport = 6001;
    tachyx_analyzer_cfg_t cfg = frames::analyzer_cfg_of(f);

    ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
    const tachyx_flow_key_t want_key = frames::key_of(f);
    EXPECT_EQ(std::memcmp(&tachyx_g.flow_key, &want_key, sizeof want_key), 0)
        << "the flow key the parser is handed must be the analyzed flow";
    host::core_set_state(TACHYX_STATE_ANALYZER);
    host::set_time(5000, 0);

    struct Arrival {
        const char *name;
        Bytes frame;
        uint16_t type;
        bool fast_buffer;
        int result;
        long usec_before;  // time that passes before the frame arrives
    };
    const Bytes double_tagged = cat({eth(0x8100), vlan(0x8100), vlan(0x0800)});
    const Arrival arrivals[] = {
        {"Ethernet STREAM packet", stream_frame(eth(0x0800), f, 1, 1, 66), TACHYX_L2_ETH, false, 1, 0},
        {"flow packet without the signature",
         cat({eth(0x0800), frames::ipv4_udp(f, 17, 32), frames::plain_payload(32)}), TACHYX_L2_ETH, false, 0, 100},
        {"STREAM packet of another flow", stream_frame(eth(0x0800), other, 1, 1, 66), TACHYX_L2_ETH, false, 0, 100},
        {"double-tagged STREAM fast buffer", stream_frame(double_tagged, f, 0, 0, 1000), TACHYX_L2_ETH, true, 1, 250},
        {"switch-tagged STREAM packet, counted whole", stream_frame(frames::eth_switch_tagged(0x0800), f, 9, 9, 1522),
         TACHYX_L2_ETH_TAGGED, false, 1, 1000},
        {"STREAM packet without link header", stream_frame(Bytes{}, f, 1, 1, 200), TACHYX_L2_NONE, true, 1, 50},
    };

    uint32_t packets = 0, bytes = 0;
    long clock = 0, first = -1, last = -1;
    for (const Arrival &a : arrivals) {
        SCOPED_TRACE(a.name);
        host::advance_time_usec(a.usec_before);
        clock += a.usec_before;
        nbuff_t n = own(a.fast_buffer ? host::make_fkb(a.frame, 3) : host::make_skb(a.frame));
        ASSERT_EQ(tachyx_parser(n, nullptr, a.type, &tachyx_g.flow_key, 20), a.result);
        if (a.result == 1) {
            EXPECT_FALSE(host::is_live(n)) << "a counted packet is released";
            ++packets;
            bytes += uint32_t(a.frame.size());
            if (first < 0)
                first = clock;
            last = clock;
        } else {
            EXPECT_TRUE(host::is_live(n)) << "a frame not taken stays the caller's";
        }
    }
    EXPECT_EQ(host::core_state(), uint32_t(TACHYX_STATE_ANALYZER));

    host::log_clear();
    tachyx_cpu_result_t r{};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(r.rx_packets, packets);
    EXPECT_EQ(r.rx_bytes, bytes);
    EXPECT_EQ(r.rx_time_usec, uint32_t(last - first));
    EXPECT_EQ(r.tx_packets, 0u);
    EXPECT_EQ(r.tx_discards, 0u);
    EXPECT_EQ(loglines::compare(host::log_texts(),
                                {loglines::debug("tachyx_cpu_get_result",
                                                 "running 0, rx_packets 4, rx_bytes 2788, rx_time_usec 1500, "
                                                 "tx_packets 0, tx_discards 0")}),
              "");

    ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
    r = {};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.rx_packets, 0u);
    EXPECT_EQ(r.rx_bytes, 0u);
    EXPECT_EQ(r.rx_time_usec, 0u);

    // Counting follows the service state, not the analyzer's flag: the
    // service is still analyzing, so the next packet counts again.
    const Bytes again = stream_frame(eth(0x0800), f, 1, 1, 128);
    nbuff_t n = own(host::make_skb(again));
    EXPECT_EQ(tachyx_parser(n, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, 20), 1);
    r = {};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.rx_packets, 1u);
    EXPECT_EQ(r.rx_bytes, 128u);
    EXPECT_EQ(r.rx_time_usec, 0u) << "one packet has no duration";
}

}  // namespace
