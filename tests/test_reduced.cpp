// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The reduced configuration: every control function gives its fixed result
// and does nothing else (no flag, timer, thread, device reference, message or
// write to the service record), the result record is all zero bytes whatever
// the parser has counted, and the parser's CPU generator start fails with the
// parser's own error line while the hardware path works as in the full
// configuration.
//
// Built only with TACHYX_CPU_REDUCED. Runs in the test's own thread, standing
// for the receive path and the control path in turn.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/parser_fixture.h"
#include "tests/tachyx_cpu_peer.h"

#ifndef TACHYX_CPU_REDUCED
#error "test_reduced.cpp tests the reduced configuration: build it with TACHYX_CPU_REDUCED"
#endif

namespace {

using frames::Bytes;

using namespace parser_fixture;

// Every byte of the service record and of the layer's record, to prove that a
// call wrote none of them.
struct Records {
    Bytes service;
    Bytes layer;
    bool operator==(const Records &o) const { return service == o.service && layer == o.layer; }
};
Records records()
{
    const auto *s = reinterpret_cast<const uint8_t *>(&tachyx_g);
    const auto *l = reinterpret_cast<const uint8_t *>(tachyx_cpu_record());
    return {Bytes(s, s + sizeof tachyx_g), Bytes(l, l + sizeof(tachyx_cpu_t))};
}

class ReducedTest : public parser_fixture::ParserFixture {
  protected:
    void SetUp() override
    {
        ParserFixture::SetUp();
        host::calls_clear();
    }
};

// --------------------------------------------------------- construction ---

// Construction sets up nothing: no timer, no thread, no wait queue, no line;
// destruction releases nothing; both in any number.
TEST_F(ReducedTest, ConstructionAndDestructionDoNothing)
{
    tachyx_cpu_destruct();  // the fixture's construction
    std::memset(&tachyx_g, 0xA5, sizeof tachyx_g);
    const Records before = records();
    host::log_clear();
    host::calls_clear();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt("round %d", round));
        EXPECT_EQ(tachyx_cpu_construct(), 0);
        EXPECT_EQ(host::live_tasks(), 0u);
        EXPECT_EQ(host::generator_task(), nullptr);
        tachyx_cpu_destruct();
    }
    EXPECT_EQ(tachyx_cpu_construct(), 0);  // the fixture destroys it once more

    EXPECT_EQ(host::calls(), std::vector<std::string>{});
    EXPECT_TRUE(host::log_texts().empty());
    EXPECT_EQ(host::live_tasks(), 0u);
    EXPECT_TRUE(records() == before);
}

// ------------------------------------------------------ control results ---

// One control call of the service core and its fixed result.
struct ControlCall {
    const char *name;
    int result;
    std::function<int()> call;
};

// The analyzer configurations used below: IPv4 on both ends (what the full
// configuration accepts), IPv6 on both, mixed, and families that exist in
// neither configuration.
tachyx_analyzer_cfg_t analyzer_cfg(uint32_t dst_family, uint32_t src_family)
{
    return frames::analyzer_cfg_of(frames::Flow{}, dst_family, src_family);
}

std::vector<ControlCall> control_calls(struct net_device *dev, nbuff_t untouchable)
{
    return {
        {"analyzer_enable_ipv4", 0,
         [] {
             tachyx_analyzer_cfg_t c = analyzer_cfg(TACHYX_FAMILY_IPV4, TACHYX_FAMILY_IPV4);
             return tachyx_cpu_analyzer_enable(&c);
         }},
        {"analyzer_enable_ipv6", 0,
         [] {
             tachyx_analyzer_cfg_t c = analyzer_cfg(TACHYX_FAMILY_IPV6, TACHYX_FAMILY_IPV6);
             return tachyx_cpu_analyzer_enable(&c);
         }},
        {"analyzer_enable_mixed", 0,
         [] {
             tachyx_analyzer_cfg_t c = analyzer_cfg(TACHYX_FAMILY_IPV4, TACHYX_FAMILY_IPV6);
             return tachyx_cpu_analyzer_enable(&c);
         }},
        {"analyzer_enable_unknown", 0,
         [] {
             tachyx_analyzer_cfg_t c = analyzer_cfg(7, 0xFFFFFFFFu);
             return tachyx_cpu_analyzer_enable(&c);
         }},
        {"analyzer_disable", 0, [] { return tachyx_cpu_analyzer_disable(); }},
        {"generator_disable", 0, [] { return tachyx_cpu_generator_disable(); }},
        // The template is a buffer that faults when read: nothing of it is.
        {"generator_enable", -1,
         [dev, untouchable] {
             tachyx_generator_cfg_t cfg{1000, 2000, 5, 64};
             return tachyx_cpu_generator_enable(&cfg, untouchable, dev);
         }},
        {"get_result", 0,
         [] {
             tachyx_cpu_result_t r;
             return tachyx_cpu_get_result(&r);
         }},
    };
}

// A call order: the calls of the table by index.
struct Order {
    const char *name;
    std::vector<size_t> indexes;
};

// No function keeps a flag: whatever came before, each call gives its fixed
// result (a second analyzer enable succeeds, a disable with nothing enabled
// succeeds) and writes nothing to the service record or the layer's record,
// the flow key included; no line is printed, no platform service called, no
// device reference taken.
TEST_F(ReducedTest, ControlCallsGiveFixedResultsInAnyOrder)
{
    struct net_device *dev = device();
    nbuff_t untouchable = host::make_untouchable_skb();
    const std::vector<ControlCall> table = control_calls(dev, untouchable);
    const std::vector<Order> orders = {
        {"each once", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"reversed", {7, 6, 5, 4, 3, 2, 1, 0}},
        {"each twice in a row", {0, 0, 4, 4, 5, 5, 6, 6, 1, 1, 7, 7}},
        {"disables before enables", {4, 5, 4, 5, 0, 6, 0, 6, 3, 2}},
        {"enable after enable", {0, 1, 2, 3, 0, 1, 2, 3, 4, 4}},
    };
    host::set_time(300, 7);
    for (const Order &order : orders) {
        std::memset(&tachyx_g, 0xA5, sizeof tachyx_g);
        tachyx_g.flow_key = frames::key_of(frames::Flow{frames::ip(1, 2, 3, 4), frames::ip(5, 6, 7, 8), 11, 22});
        analyzer().rxPackets = 3;
        analyzer().rxBytes = 300;
        analyzer().rxFirstUsec = 10;
        analyzer().rxLastUsec = 20;
        const Records before = records();
        host::log_clear();
        host::calls_clear();
        for (size_t i : order.indexes) {
            SCOPED_TRACE(fmt("%s: %s", order.name, table[i].name));
            EXPECT_EQ(table[i].call(), table[i].result);
            EXPECT_TRUE(records() == before);
            EXPECT_EQ(host::device_refcount(dev), 0);
        }
        SCOPED_TRACE(order.name);
        EXPECT_TRUE(host::log_texts().empty());
        EXPECT_EQ(host::calls(), std::vector<std::string>{});
    }
    host::free_untouchable_skb(untouchable);
    EXPECT_EQ(host::live_tasks(), 0u);
}

// The result record is filled with zero bytes, every byte of it (the padding
// after `running` too), whatever the layer's record holds; no debug line.
TEST_F(ReducedTest, ResultIsAllZeroBytes)
{
    const std::vector<tachyx_cpu_analyzer_t> counters = {
        {0, 0, 0, 0, 0},
        {1, 5, 320, 1000, 2000},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const tachyx_cpu_analyzer_t &c : counters) {
        SCOPED_TRACE(fmt("rxPackets %u", c.rxPackets));
        analyzer() = c;
        tachyx_cpu_record()->timer.copies = c.rxPackets;
        tachyx_cpu_record()->timer.txLoss = c.rxBytes;
        tachyx_cpu_result_t r;
        std::memset(&r, 0xFF, sizeof r);

        EXPECT_EQ(tachyx_cpu_get_result(&r), 0);

        const Bytes zeros(sizeof r, 0);
        EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t *>(&r), reinterpret_cast<const uint8_t *>(&r) + sizeof r),
                  zeros);
    }
    EXPECT_TRUE(host::log_texts().empty());
}

// ------------------------------------------------------ analyzer state ----

// In state 3 the parser counts and releases STREAM packets as in the full
// configuration (result 1, rxPackets and rxBytes grow, the timestamps are
// written); analyzer enable and disable neither start nor clear anything, so
// the counters keep growing from run to run; and no result ever shows them.
TEST_F(ReducedTest, CountingGoesOnButResultsStayZero)
{
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    const struct {
        const BufKind *kind;
        size_t length;
        bool tagged;
    } packets[] = {{&kSkb, 66, false}, {&kFast3, 80, false}, {&kFast1, 70, true}, {&kSkb, 90, true}};
    const Bytes zeros(sizeof(tachyx_cpu_result_t), 0);
    uint32_t count = 0, bytes = 0;
    for (int run = 0; run < 2; ++run) {
        tachyx_analyzer_cfg_t cfg = analyzer_cfg(TACHYX_FAMILY_IPV4, TACHYX_FAMILY_IPV4);
        ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
        for (const auto &p : packets) {
            SCOPED_TRACE(fmt("run %d, %s, %zu bytes%s", run, p.kind->name, p.length, p.tagged ? ", tagged" : ""));
            const Bytes frame = p.tagged
                                    ? frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 1, 1000, p.length)
                                    : frames::eth_stream(flow_, 1, 1000, p.length);
            host::set_time(500 + count, 9);
            host::calls_clear();
            nbuff_t n = make(*p.kind, frame);

            EXPECT_EQ(parse(n, nullptr, p.tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH, 0), 1);

            ++count;
            bytes += uint32_t(p.length);
            EXPECT_FALSE(host::is_live(n));
            EXPECT_EQ(host::calls(), std::vector<std::string>{p.kind->tag == 0 ? "dev_kfree_skb_thread" : "fkb_free"});
            EXPECT_EQ(analyzer().rxPackets, count);
            EXPECT_EQ(analyzer().rxBytes, bytes);
            EXPECT_EQ(analyzer().rxFirstUsec, 500u * 1000000u + 9u);
            EXPECT_EQ(analyzer().rxLastUsec, count == 1 ? 0u : (500u + count - 1) * 1000000u + 9u);

            tachyx_cpu_result_t r;
            std::memset(&r, 0xFF, sizeof r);
            EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
            EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t *>(&r), reinterpret_cast<const uint8_t *>(&r) + sizeof r),
                      zeros);
        }
        ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
        EXPECT_EQ(analyzer().rxPackets, count);  // not cleared
    }
    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_ANALYZER));
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(analyzer().analyzerEnabled, 0u);
}

// ------------------------------------------------- CPU generator request ---

struct CpuRequest {
    const char *name;
    bool tagged;
    BufKind kind;
    std::vector<std::string> calls;  // platform calls the parser makes
};

class CpuGeneratorRequest : public ReducedTest, public ::testing::WithParamInterface<CpuRequest> {};

std::string request_name(const ::testing::TestParamInfo<CpuRequest> &info) { return info.param.name; }

// A STREAM packet in state 1 with a transmit device: state 2, cpu_generator
// 1, the switch tag stripped (4 bytes shorter, the addresses moved up), then
// the start fails: result 0, the parser's error line as the only report, the
// frame the caller's (not released, not completed), no device reference, no
// timer, thread or transmission; and every later frame is turned away at the
// gate, since the service stays in state 2.
TEST_P(CpuGeneratorRequest, FailsWithTheParsersErrorLine)
{
    const CpuRequest &c = GetParam();
    struct net_device *dev = device("lan2");
    const size_t total = 74;
    const Bytes frame = c.tagged ? frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 10, 5000, total)
                                 : frames::eth_stream(flow_, 10, 5000, total);
    const uint32_t zel = c.tagged ? 4 : 0;
    const uint32_t po = (c.tagged ? 18 : 14) + 28;
    constexpr uint32_t kPhy = 24;
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    tachyx_g.cpu_generator = kSentinel;
    tachyx_g.overhead = kSentinel;
    nbuff_t n = make(c.kind, frame);

    EXPECT_EQ(parse(n, dev, c.tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH, kPhy), 0);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, 1u);
    EXPECT_EQ(tachyx_g.overhead, po + kPhy - zel);
    EXPECT_TRUE(host::is_live(n));
    const Bytes now = host::nbuff_bytes(n);
    EXPECT_EQ(now.size(), frame.size() - zel);
    EXPECT_EQ(now, c.tagged ? frames::without_switch_tag(frame) : frame);
    if (c.kind.tag != 0) {
        EXPECT_EQ(nbuff_fkb(n)->len_word >> 24, c.kind.top8);
    }
    EXPECT_EQ(host::calls(), c.calls);
    EXPECT_EQ(host::device_refcount(dev), 0);
    EXPECT_EQ(host::device_frame_count(dev), 0u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(host::live_tasks(), 0u);

    const uint32_t len = uint32_t(frame.size());
    const std::vector<std::string> log = host::log_texts();
    EXPECT_EQ(loglines::compare(log, {walk_line(len, po, po + kPhy - zel, kPhy),
                                      start_line("lan2", 5000, 10, zel, len + kPhy - zel),
                                      loglines::error("tachyx_parser", "Could not tachyx_cpu_generator_enable")}),
              "");
    // The error line as the kernel prints it, whole.
    ASSERT_EQ(log.size(), 3u);
    const std::string head = "\033[0;33;41m[ERROR TACHYX] tachyx_parser,";
    const std::string tail = ": Could not tachyx_cpu_generator_enable\033[0m\n";
    ASSERT_GT(log[2].size(), head.size() + tail.size());
    EXPECT_EQ(log[2].substr(0, head.size()), head);
    EXPECT_EQ(log[2].substr(log[2].size() - tail.size()), tail);
    const std::string line_no = log[2].substr(head.size(), log[2].size() - head.size() - tail.size());
    EXPECT_EQ(line_no.find_first_not_of("0123456789"), std::string::npos) << line_no;

    // Turned away at the gate from now on, with or without a device.
    for (struct net_device *d : {dev, static_cast<struct net_device *>(nullptr)}) {
        SCOPED_TRACE(d ? "next frame with a device" : "next frame without a device");
        host::log_clear();
        host::calls_clear();
        tachyx_g.overhead = kSentinel;
        const Bytes next_frame = frames::eth_stream(flow_, 1, 1000, 64);
        nbuff_t next = make(kSkb, next_frame);
        EXPECT_EQ(parse(next, d, TACHYX_L2_ETH, kPhy), 0);
        EXPECT_EQ(tachyx_g.overhead, kSentinel);
        EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
        EXPECT_TRUE(host::is_live(next));
        EXPECT_EQ(host::nbuff_bytes(next), next_frame);
        EXPECT_TRUE(host::log_texts().empty());
        EXPECT_TRUE(host::calls().empty());
    }
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(host::device_refcount(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, CpuGeneratorRequest,
                         ::testing::Values(CpuRequest{"TaggedSkb", true, kSkb, {"skb_pull(4)"}},
                                           CpuRequest{"TaggedFast", true, kFast3Top, {}},
                                           CpuRequest{"TaggedFastTag1", true, kFast1, {}},
                                           CpuRequest{"PlainSkb", false, kSkb, {}},
                                           CpuRequest{"PlainFast", false, kFast3, {}}),
                         request_name);

// With the error level off the line is skipped and nothing else changes: the
// debug lines alone, the same result and the same frame.
TEST_F(ReducedTest, CpuGeneratorRequestWithErrorsOff)
{
    host::log_level_enable(0, false);
    struct net_device *dev = device("lan2");
    const Bytes frame = frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 1, 100, 70);
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    nbuff_t n = make(kSkb, frame);

    EXPECT_EQ(parse(n, dev, TACHYX_L2_ETH_TAGGED, 0), 0);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, 1u);
    EXPECT_EQ(host::nbuff_bytes(n), frames::without_switch_tag(frame));
    EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(70, 46, 42, 0), start_line("lan2", 100, 1, 4, 66)}), "");
}

// -------------------------------------------------- hardware generator ----

struct HwRequest {
    const char *name;
    bool tagged;
    BufKind kind;
    int hw_result;  // what the hardware generator returns
    int result;     // the parser's result
    bool released;  // by the completion
    std::vector<std::string> calls;
    const char *error;  // the parser's error line, or none
};

class HwGeneratorRequest : public ReducedTest, public ::testing::WithParamInterface<HwRequest> {};

std::string hw_name(const ::testing::TestParamInfo<HwRequest> &info) { return info.param.name; }

// Without a device the hardware generator is started as in the full
// configuration: the record {kbps, 2000, copies, length + phy - tag}, state
// 2, cpu_generator 0, the switch tag kept, then the completion: result 1 for
// a socket buffer that passes it, -1 for a fast buffer (released); a refusal
// of the hardware generator gives 0 and its error line.
TEST_P(HwGeneratorRequest, StartedAndCompleted)
{
    const HwRequest &c = GetParam();
    const Bytes frame =
        c.tagged ? frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 0x01020304u, 0xA1B2C3D4u, 72)
                 : frames::eth_stream(flow_, 0x01020304u, 0xA1B2C3D4u, 68);
    const uint32_t zel = c.tagged ? 4 : 0;
    const uint32_t po = (c.tagged ? 18 : 14) + 28;
    const uint32_t len = uint32_t(frame.size());
    constexpr uint32_t kPhy = 20;
    host::hw_generator_result(c.hw_result);
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    tachyx_g.cpu_generator = kSentinel;
    nbuff_t n = make(c.kind, frame);

    EXPECT_EQ(parse(n, nullptr, c.tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH, kPhy), c.result);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, 0u);
    const auto hw = host::hw_generator_calls();
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].kbps, 0xA1B2C3D4u);
    EXPECT_EQ(hw[0].burst_bytes, 2000u);
    EXPECT_EQ(hw[0].copies, 0x01020304u);
    EXPECT_EQ(hw[0].total_length, len + kPhy - zel);
    EXPECT_EQ(host::calls(), c.calls);
    EXPECT_EQ(host::is_live(n), !c.released);
    if (!c.released) {
        EXPECT_EQ(host::nbuff_bytes(n), frame);
    }
    std::vector<loglines::Line> want = {walk_line(len, po, po + kPhy - zel, kPhy),
                                        start_line("(null)", 0xA1B2C3D4u, 0x01020304u, zel, len + kPhy - zel)};
    if (c.error != nullptr)
        want.push_back(loglines::error("tachyx_parser", c.error));
    EXPECT_EQ(loglines::compare(host::log_texts(), want), "");
    EXPECT_EQ(host::live_tasks(), 0u);
    host::hw_generator_result(0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HwGeneratorRequest,
    ::testing::Values(
        HwRequest{"Skb", false, kSkb, 0, 1, false, {"tachyx_hw_generator_enable", "skb_bypass_hw_features"}, nullptr},
        HwRequest{"TaggedSkbKeepsTag",
                  true,
                  kSkb,
                  0,
                  1,
                  false,
                  {"tachyx_hw_generator_enable", "skb_bypass_hw_features"},
                  nullptr},
        HwRequest{"FastReleasedByCompletion",
                  false,
                  kFast3,
                  0,
                  -1,
                  true,
                  {"tachyx_hw_generator_enable", "fkb_free"},
                  "Could not tachyx_complete_packet"},
        HwRequest{"Refused",
                  true,
                  kSkb,
                  -1,
                  0,
                  false,
                  {"tachyx_hw_generator_enable"},
                  "Could not tachyx_hw_generator_enable"}),
    hw_name);

}  // namespace
