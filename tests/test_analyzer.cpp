// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// CPU analyzer and result record: analyzer enable (family table, flow key in
// network byte order), analyzer disable, and the result record filled from
// the analyzer counters and the generator's progress and losses.
//
// Every test runs three times: with all registry levels on, with the error
// level off and with the debug level off. Results and effects must be the
// same each time; only the lines of the level that is off disappear.
#include <cstddef>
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
using frames::ip;
using loglines::debug;
using loglines::error;

enum class Levels { AllOn, ErrorOff, DebugOff };

const char *kEnable = "tachyx_cpu_analyzer_enable";
const char *kDisable = "tachyx_cpu_analyzer_disable";
const char *kResult = "tachyx_cpu_get_result";

// An endpoint as the service core fills it: the IPv4 address as a host-order
// u32 in the first four bytes of addr. Every other byte is garbage, which
// the layer must not read.
tachyx_endpoint_t endpoint(uint32_t family, uint32_t addr, uint16_t port)
{
    tachyx_endpoint_t e;
    std::memset(&e, 0x99, sizeof e);
    e.family = family;
    std::memcpy(e.addr, &addr, sizeof addr);
    e.port = port;
    return e;
}

tachyx_analyzer_cfg_t analyzer_cfg(const tachyx_endpoint_t &dst, const tachyx_endpoint_t &src)
{
    tachyx_analyzer_cfg_t c;
    std::memset(&c, 0x99, sizeof c);
    c.dst = dst;
    c.src = src;
    return c;
}

// A valid configuration: 10.0.0.2:6000 <- 10.0.0.1:5000 (the default flow).
tachyx_analyzer_cfg_t default_cfg()
{
    frames::Flow f;
    return analyzer_cfg(endpoint(TACHYX_FAMILY_IPV4, f.dst, f.dport), endpoint(TACHYX_FAMILY_IPV4, f.src, f.sport));
}

template <typename T> Bytes bytes_of(const T &v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

std::string result_line(unsigned running, uint32_t packets, uint32_t bytes, uint32_t usec, uint32_t tx_packets,
                        uint32_t discards)
{
    return "running " + std::to_string(running) + ", rx_packets " + std::to_string(packets) + ", rx_bytes " +
           std::to_string(bytes) + ", rx_time_usec " + std::to_string(usec) + ", tx_packets " +
           std::to_string(tx_packets) + ", tx_discards " + std::to_string(discards);
}

// A result record whose every byte is garbage, so that each field the layer
// leaves unwritten shows.
tachyx_cpu_result_t garbage_result()
{
    tachyx_cpu_result_t r;
    std::memset(&r, 0xEE, sizeof r);
    return r;
}

class AnalyzerTest : public LayerFixture, public ::testing::WithParamInterface<Levels> {
  protected:
    void SetUp() override
    {
        LayerFixture::SetUp();
        if (GetParam() == Levels::ErrorOff)
            host::log_level_enable(loglines::kError, false);
        if (GetParam() == Levels::DebugOff)
            host::log_level_enable(loglines::kDebug, false);
    }
    // A test that wrote generator figures into the record takes them back,
    // so that the run it seeded is not disabled.
    void before_teardown() override
    {
        if (seeded_timer_) {
            rec_->timer.copies = 0;
            rec_->timer.txLoss = 0;
        }
    }

    unsigned levels_on() const
    {
        switch (GetParam()) {
        case Levels::ErrorOff: return 0xFu & ~(1u << loglines::kError);
        case Levels::DebugOff: return 0xFu & ~(1u << loglines::kDebug);
        default: return 0xFu;
        }
    }

    // The log since the last clear holds exactly these lines (those of a
    // level that is off excepted).
    void expect_log(const std::vector<loglines::Line> &want)
    {
        EXPECT_EQ(loglines::compare(host::log_texts(), want, levels_on()), "");
    }

    // Generator words that a test writes without a generator run; put back
    // to 0 before destruction.
    void seed_timer(uint32_t copies, uint32_t tx_loss)
    {
        seeded_timer_ = true;
        rec_->timer.copies = copies;
        rec_->timer.txLoss = tx_loss;
    }

    void seed_counters(uint32_t packets, uint32_t bytes, uint32_t first, uint32_t last)
    {
        rec_->analyzer.rxPackets = packets;
        rec_->analyzer.rxBytes = bytes;
        rec_->analyzer.rxFirstUsec = first;
        rec_->analyzer.rxLastUsec = last;
    }

    // The generator words the result reads or might touch (the thread's wait
    // queue is left out: the thread owns it).
    Bytes generator_words() const
    {
        const tachyx_cpu_timer_t &t = rec_->timer;
        uint32_t w[] = {t.enabled,     t.copies,      t.tokens, t.bucketSize,
                        t.bucketLevel, t.totalLength, t.txLoss, t.hzCounter};
        Bytes b = bytes_of(w);
        Bytes n = bytes_of(t.nbuff);
        b.insert(b.end(), n.begin(), n.end());
        return b;
    }

    bool seeded_timer_ = false;
};

// ------------------------------------------------------------- enable ----

TEST_P(AnalyzerTest, EnableStoresTheFlowKeyInNetworkByteOrder)
{
    struct Case {
        const char *name;
        uint32_t dst_addr;
        uint16_t dst_port;
        uint32_t src_addr;
        uint16_t src_port;
        Bytes key;  // src_addr, dst_addr, src_port, dst_port as stored in memory
    };
    const Case cases[] = {
        {"distinct bytes everywhere",
         ip(10, 1, 2, 3),
         0x1234,
         ip(172, 16, 254, 9),
         0xABCD,
         {172, 16, 254, 9, 10, 1, 2, 3, 0xAB, 0xCD, 0x12, 0x34}},
        {"extreme values",
         ip(255, 0, 128, 1),
         1,
         ip(0, 0, 0, 0),
         65535,
         {0, 0, 0, 0, 255, 0, 128, 1, 0xFF, 0xFF, 0x00, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The service core's own fields and the rest of its record must stay
        // as they are: fill the whole record with a pattern.
        std::memset(&tachyx_g, 0xC3, sizeof tachyx_g);
        Bytes before = bytes_of(tachyx_g);
        host::log_clear();

        tachyx_analyzer_cfg_t cfg = analyzer_cfg(endpoint(TACHYX_FAMILY_IPV4, c.dst_addr, c.dst_port),
                                                 endpoint(TACHYX_FAMILY_IPV4, c.src_addr, c.src_port));
        ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);

        EXPECT_EQ(bytes_of(tachyx_g.flow_key), c.key);
        Bytes after = bytes_of(tachyx_g);
        const size_t key_at = offsetof(tachyx_service_t, flow_key);
        std::memcpy(after.data() + key_at, before.data() + key_at, sizeof(tachyx_flow_key_t));
        EXPECT_EQ(after, before) << "enable wrote outside the flow key";
        EXPECT_EQ(rec_->analyzer.analyzerEnabled, 1u);
        expect_log({debug(kEnable, "Packet Analyzer: START\n")});

        ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
    }
}

TEST_P(AnalyzerTest, EnableKeepsCountersAlreadyCounted)
{
    seed_counters(3, 300, 1000, 2000);
    tachyx_analyzer_cfg_t cfg = default_cfg();
    ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);

    EXPECT_EQ(rec_->analyzer.analyzerEnabled, 1u);
    EXPECT_EQ(rec_->analyzer.rxPackets, 3u);
    EXPECT_EQ(rec_->analyzer.rxBytes, 300u);
    EXPECT_EQ(rec_->analyzer.rxFirstUsec, 1000u);
    EXPECT_EQ(rec_->analyzer.rxLastUsec, 2000u);

    tachyx_cpu_result_t r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.rx_packets, 3u);
    EXPECT_EQ(r.rx_bytes, 300u);
    EXPECT_EQ(r.rx_time_usec, 1000u);
}

TEST_P(AnalyzerTest, SecondEnableIsRefusedBeforeItsFamiliesAreLookedAt)
{
    tachyx_analyzer_cfg_t first = default_cfg();
    ASSERT_EQ(tachyx_cpu_analyzer_enable(&first), 0);
    seed_counters(2, 128, 10, 20);
    const Bytes key = bytes_of(tachyx_g.flow_key);
    const Bytes block = bytes_of(rec_->analyzer);

    struct Case {
        uint32_t dst_family, src_family;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {0, 1}, {2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("families " + std::to_string(c.dst_family) + ", " + std::to_string(c.src_family));
        host::log_clear();
        tachyx_analyzer_cfg_t second = analyzer_cfg(endpoint(c.dst_family, ip(192, 168, 7, 7), 7777),
                                                    endpoint(c.src_family, ip(192, 168, 8, 8), 8888));
        EXPECT_EQ(tachyx_cpu_analyzer_enable(&second), -1);
        expect_log({error(kEnable, "CPU Analyzer is already enabled")});
        EXPECT_EQ(bytes_of(tachyx_g.flow_key), key) << "the first enable's flow key must stay";
        EXPECT_EQ(bytes_of(rec_->analyzer), block);
    }
}

TEST_P(AnalyzerTest, FamiliesOtherThanTwoIpv4AreRefusedAndWriteNothing)
{
    struct Case {
        uint32_t dst_family, src_family;
        std::string message;
    };
    const Case cases[] = {
        {1, 1, "IPv6 not supported yet"},
        {0, 1, "Unsupported IP adress family: 0, 1"},  // dst's family first
        {1, 0, "Unsupported IP adress family: 1, 0"},
        {2, 2, "Unsupported IP adress family: 2, 2"},
        {0, 2, "Unsupported IP adress family: 0, 2"},
        {7, 0, "Unsupported IP adress family: 7, 0"},
        {0xFFFFFFFFu, 1, "Unsupported IP adress family: 4294967295, 1"},
    };
    std::memset(&tachyx_g.flow_key, 0xA5, sizeof tachyx_g.flow_key);
    seed_counters(4, 256, 5, 9);
    const Bytes service = bytes_of(tachyx_g);
    const Bytes block = bytes_of(rec_->analyzer);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        host::log_clear();
        tachyx_analyzer_cfg_t cfg =
            analyzer_cfg(endpoint(c.dst_family, ip(10, 9, 8, 7), 1111), endpoint(c.src_family, ip(10, 6, 5, 4), 2222));
        EXPECT_EQ(tachyx_cpu_analyzer_enable(&cfg), -1);
        expect_log({error(kEnable, c.message)});
        EXPECT_EQ(bytes_of(tachyx_g), service) << "a refused enable wrote the service record";
        EXPECT_EQ(bytes_of(rec_->analyzer), block) << "a refused enable changed the analyzer block";
    }

    // None of the refusals left the analyzer enabled.
    host::log_clear();
    tachyx_analyzer_cfg_t good = default_cfg();
    EXPECT_EQ(tachyx_cpu_analyzer_enable(&good), 0);
    EXPECT_EQ(bytes_of(tachyx_g.flow_key), bytes_of(frames::key_of(frames::Flow{})));
    expect_log({debug(kEnable, "Packet Analyzer: START\n")});
}

// ------------------------------------------------------------ disable ----

TEST_P(AnalyzerTest, DisableWhenNotEnabledChangesNothing)
{
    seed_counters(6, 600, 100, 700);
    const Bytes service = bytes_of(tachyx_g);
    const Bytes block = bytes_of(rec_->analyzer);

    EXPECT_EQ(tachyx_cpu_analyzer_disable(), -1);
    expect_log({error(kDisable, "CPU Analyzer is not enabled")});
    EXPECT_EQ(bytes_of(rec_->analyzer), block);
    EXPECT_EQ(bytes_of(tachyx_g), service);
}

TEST_P(AnalyzerTest, DisableClearsTheAnalyzerBlockOnly)
{
    tachyx_analyzer_cfg_t cfg = default_cfg();
    ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    seed_counters(5, 5000, 4294967000u, 296);
    seed_timer(4, 2);
    const Bytes service = bytes_of(tachyx_g);
    host::log_clear();

    EXPECT_EQ(tachyx_cpu_analyzer_disable(), 0);
    expect_log({debug(kDisable, "Packet Analyzer: STOP\n")});
    EXPECT_EQ(bytes_of(rec_->analyzer), Bytes(sizeof(tachyx_cpu_analyzer_t), 0));
    EXPECT_EQ(bytes_of(tachyx_g), service) << "flow key and state must stay";

    tachyx_cpu_result_t r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.rx_packets, 0u);
    EXPECT_EQ(r.rx_bytes, 0u);
    EXPECT_EQ(r.rx_time_usec, 0u);
    EXPECT_EQ(r.running, 1u) << "running comes from the generator";
    EXPECT_EQ(r.tx_discards, 2u) << "tx_discards comes from the generator";

    // Disabled again: a second disable is refused, a new enable accepted.
    host::log_clear();
    EXPECT_EQ(tachyx_cpu_analyzer_disable(), -1);
    expect_log({error(kDisable, "CPU Analyzer is not enabled")});
    EXPECT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
}

// ------------------------------------------------------------- result ----

TEST_P(AnalyzerTest, ResultReportsTheRecordAndChangesNothing)
{
    struct Case {
        const char *name;
        uint32_t copies, tx_loss, packets, bytes, first, last;
        unsigned running;
        uint32_t usec;
    };
    const Case cases[] = {
        {"nothing counted, no run", 0, 0, 0, 0, 0, 0, 0, 0},
        {"one packet: no duration yet", 0, 0, 1, 1518, 123456789, 0, 0, 0},
        {"one packet late in the clock", 0, 0, 1, 64, 0xFFFFFF00u, 0, 0, 0},
        {"two packets", 0, 0, 2, 3036, 1000, 1500, 0, 500},
        {"across the 32-bit wrap", 0, 0, 2, 128, 4294967000u, 296, 0, 592},
        {"equal arrival times", 0, 0, 5, 320, 77, 77, 0, 0},
        {"generator still sending", 7, 0, 0, 0, 0, 0, 1, 0},
        {"finished run with losses", 0, 9, 0, 0, 0, 0, 0, 0},
        {"every word high", 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0, 1, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seed_timer(c.copies, c.tx_loss);
        seed_counters(c.packets, c.bytes, c.first, c.last);
        const Bytes record = generator_words();
        const Bytes block = bytes_of(rec_->analyzer);
        host::log_clear();

        tachyx_cpu_result_t r = garbage_result();
        EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
        EXPECT_EQ(r.running, c.running);
        EXPECT_EQ(r.rx_packets, c.packets);
        EXPECT_EQ(r.rx_bytes, c.bytes);
        EXPECT_EQ(r.rx_time_usec, c.usec);
        EXPECT_EQ(r.tx_packets, 0u);
        EXPECT_EQ(r.tx_discards, c.tx_loss);
        expect_log({debug(kResult, result_line(c.running, c.packets, c.bytes, c.usec, 0, c.tx_loss))});
        EXPECT_EQ(bytes_of(rec_->analyzer), block) << "the result changed the analyzer block";
        EXPECT_EQ(generator_words(), record) << "the result changed the generator block";
    }
    seed_counters(0, 0, 0, 0);
}

// The arrival times the parser records, as microseconds of the time of day
// in 32-bit arithmetic, seen through the result.
TEST_P(AnalyzerTest, ResultTimesFromReceivedStreamPackets)
{
    struct Arrival {
        long sec, usec;
        size_t length;
        uint32_t usec_since_first;  // expected rx_time_usec after this packet
    };
    struct Case {
        const char *name;
        std::vector<Arrival> arrivals;
    };
    const Case cases[] = {
        {"across the 32-bit wrap", {{4294, 967000, 66, 0}, {4294, 967592, 67, 592}, {4295, 0, 1518, 33000}}},
        // 2e9 s times a million overflows a 32-bit long: the product is taken
        // in 32-bit unsigned arithmetic.
        {"seconds beyond 32-bit products", {{2000000000, 5, 100, 0}, {2000000001, 7, 100, 1000002}}},
        {"equal times", {{1000, 0, 80, 0}, {1000, 0, 80, 0}}},
    };
    const frames::Flow flow;
    const tachyx_flow_key_t key = frames::key_of(flow);
    tachyx_analyzer_cfg_t cfg = default_cfg();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
        host::core_set_state(TACHYX_STATE_ANALYZER);
        uint32_t packets = 0, bytes = 0, first_usec = 0;
        for (const Arrival &a : c.arrivals) {
            SCOPED_TRACE("packet " + std::to_string(packets + 1));
            host::set_time(a.sec, a.usec);
            const Bytes frame = frames::stream_frame(frames::eth(0x0800), flow, 1, 1, a.length);
            ASSERT_EQ(frame.size(), a.length);
            nbuff_t n = own(host::make_skb(frame));
            ASSERT_EQ(tachyx_parser(n, nullptr, TACHYX_L2_ETH, &key, 20), 1);
            EXPECT_FALSE(host::is_live(n));
            ++packets;
            bytes += uint32_t(a.length);

            tachyx_cpu_result_t r = garbage_result();
            EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
            EXPECT_EQ(r.rx_packets, packets);
            EXPECT_EQ(r.rx_bytes, bytes);
            EXPECT_EQ(r.rx_time_usec, a.usec_since_first);
            // The first packet sets only the first time; each later one the latest.
            const uint32_t now = uint32_t(a.sec) * 1000000u + uint32_t(a.usec);
            if (packets == 1)
                first_usec = now;
            EXPECT_EQ(rec_->analyzer.rxFirstUsec, first_usec);
            EXPECT_EQ(rec_->analyzer.rxLastUsec, packets == 1 ? 0u : now);
            EXPECT_EQ(r.running, 0u);
            EXPECT_EQ(r.tx_packets, 0u);
        }
        ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
    }
}

// running reads 0 from the moment the thread has charged the last copy,
// while that copy is still inside the device's transmit entry and the
// generator is still enabled.
TEST_P(AnalyzerTest, RunningDropsWhenTheLastCopyIsCharged)
{
    net_device *dev = device("eth1");
    nbuff_t tmpl = own(host::make_skb(Bytes(60, 0x11)));
    tachyx_generator_cfg_t cfg = {100000, 2000, 1, 60};

    tachyx_cpu_result_t r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 0u) << "no run yet";

    ASSERT_EQ(tachyx_cpu_generator_enable(&cfg, tmpl, dev), 0);
    r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 1u);

    host::device_block(dev, true);
    ASSERT_TRUE(host::wait_generator_idle());
    ASSERT_TRUE(host::timer_fire(host::last_timer()));
    ASSERT_TRUE(host::device_wait_blocked(dev));

    host::log_clear();
    r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 0u) << "the last copy is charged before it is sent";
    EXPECT_EQ(r.tx_packets, 0u);
    EXPECT_EQ(r.tx_discards, 0u);
    EXPECT_EQ(rec_->timer.enabled, 1u) << "the generator is still enabled";
    expect_log({debug(kResult, result_line(0, 0, 0, 0, 0, 0))});

    host::device_block(dev, false);
    ASSERT_TRUE(host::wait_generator_idle());
    EXPECT_EQ(host::device_frame_count(dev), 1u);
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(tmpl)) << "disable releases the template";
    EXPECT_EQ(host::device_refcount(dev), 0);
}

// tx_discards reports the transmissions the device refused; it keeps the
// finished run's count after generator disable, until the next enable.
TEST_P(AnalyzerTest, DiscardsOutliveTheRunUntilTheNextEnable)
{
    net_device *dev = device("eth1");
    host::device_set_policy(dev, host::TxPolicy::Refuse);
    tachyx_generator_cfg_t cfg = {100000, 2000, 3, 60};  // one tick sends all three
    nbuff_t first = own(host::make_skb(Bytes(60, 0x22)));
    ASSERT_EQ(tachyx_cpu_generator_enable(&cfg, first, dev), 0);
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev), 3u);

    tachyx_cpu_result_t r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(r.tx_packets, 0u);
    EXPECT_EQ(r.tx_discards, 3u);

    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(first)) << "disable releases the template";
    host::log_clear();
    r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.tx_discards, 3u) << "the finished run's count stays after disable";
    expect_log({debug(kResult, result_line(0, 0, 0, 0, 0, 3))});

    tachyx_generator_cfg_t none = {100000, 2000, 0, 60};
    nbuff_t second = own(host::make_skb(Bytes(60, 0x33)));
    ASSERT_EQ(tachyx_cpu_generator_enable(&none, second, dev), 0);
    r = garbage_result();
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    EXPECT_EQ(r.tx_discards, 0u) << "enable starts a new count";
    EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(second)) << "disable releases the template";
    EXPECT_EQ(host::device_refcount(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, AnalyzerTest, ::testing::Values(Levels::AllOn, Levels::ErrorOff, Levels::DebugOff),
                         [](const ::testing::TestParamInfo<Levels> &info) {
                             switch (info.param) {
                             case Levels::ErrorOff: return std::string("ErrorOff");
                             case Levels::DebugOff: return std::string("DebugOff");
                             default: return std::string("AllOn");
                             }
                         });

}  // namespace
