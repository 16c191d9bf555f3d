// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The parser's front half: the gate on the service state, the walk over the
// link and encapsulation headers, the flow match, the overhead stored in the
// service record and its debug line, the length checks on short frames, and
// both buffer kinds. Every frame is built from annotated fragments in network
// byte order, so the expectations hold on little- and big-endian hosts.
//
// Runs in the test's own thread, standing for the receive path.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "cpu/tachyx_cpu_record.h"
#include "cpu/tachyx_wire.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/parser_fixture.h"

namespace {

using frames::Bytes;
using namespace parser_fixture;

const BufKind kFast2Top{"Fast2Top80", 2, 0x80};
const BufKind kFast1Top{"Fast1Top5A", 1, 0x5A};

// Ethernet (optionally switch-tagged) followed by the encapsulation headers
// `types`, the last one naming `last`.
Bytes eth_stack(const std::vector<uint16_t> &types, uint16_t last)
{
    if (types.empty())
        return frames::eth(last);
    return frames::cat({frames::eth(types[0]), frames::encaps(types, last)});
}
Bytes tagged_stack(const std::vector<uint16_t> &types, uint16_t last)
{
    if (types.empty())
        return frames::eth_switch_tagged(last);
    return frames::cat({frames::eth_switch_tagged(types[0]), frames::encaps(types, last)});
}
std::vector<uint16_t> repeat(uint16_t type, size_t n) { return std::vector<uint16_t>(n, type); }

class ParserTest : public parser_fixture::ParserFixture {};

// ------------------------------------------------------------------ walk ---

struct Encap {
    const char *name;
    uint16_t type;     // the parser's type argument
    Bytes headers;     // everything before the IPv4 header
    uint32_t ipv4_at;  // where the IPv4 header starts
    uint32_t zel;      // switch-tag length
};

std::string encap_name(const ::testing::TestParamInfo<Encap> &info) { return info.param.name; }

std::vector<Encap> walk_cases()
{
    using namespace frames;
    return {
        {"Eth", TACHYX_L2_ETH, eth(0x0800), 14, 0},
        {"EthSwitchTag", TACHYX_L2_ETH_TAGGED, eth_switch_tagged(0x0800), 18, 4},
        {"TypeOnly", TACHYX_L2_TYPE_ONLY, type_only(0x0800), 2, 0},
        {"None", TACHYX_L2_NONE, {}, 0, 0},
        {"FirstTypeIpv4", wire16(0x0800), {}, 0, 0},
        {"FirstTypePpp", wire16(0x0021), {}, 0, 0},
        {"FirstType8100", wire16(0x8100), encaps({0x8100}, 0x0800), 4, 0},
        {"FirstType88A8", wire16(0x88A8), encaps({0x88A8}, 0x0800), 4, 0},
        {"FirstTypePppoe", wire16(0x8864), encaps({0x8864}, 0x0021), 8, 0},
        {"FirstType8874", wire16(0x8874), encaps({0x8874}, 0x0800), 6, 0},
        {"EthPppType", TACHYX_L2_ETH, eth(0x0021), 14, 0},
        {"EthQQ", TACHYX_L2_ETH, eth_stack({0x8100, 0x8100}, 0x0800), 22, 0},
        {"Eth88A8", TACHYX_L2_ETH, eth_stack({0x88A8}, 0x0800), 18, 0},
        {"Eth88A8Q", TACHYX_L2_ETH, eth_stack({0x88A8, 0x8100}, 0x0800), 22, 0},
        {"Eth888A", TACHYX_L2_ETH, eth_stack({0x888A}, 0x0800), 18, 0},
        {"EthPppoe", TACHYX_L2_ETH, eth_stack({0x8864}, 0x0021), 22, 0},
        {"EthPppoeIpv4Type", TACHYX_L2_ETH, eth_stack({0x8864}, 0x0800), 22, 0},
        {"Eth8874", TACHYX_L2_ETH, eth_stack({0x8874}, 0x0800), 20, 0},
        {"Eth8874Ppp", TACHYX_L2_ETH, eth_stack({0x8874}, 0x0021), 20, 0},
        {"EthQPppoe", TACHYX_L2_ETH, eth_stack({0x8100, 0x8864}, 0x0021), 26, 0},
        {"EthEveryHeader", TACHYX_L2_ETH, eth_stack({0x88A8, 0x888A, 0x8100, 0x8874, 0x8864}, 0x0021),
         14 + 4 + 4 + 4 + 6 + 8, 0},
        {"EthSwitchTagQ", TACHYX_L2_ETH_TAGGED, tagged_stack({0x8100}, 0x0800), 22, 4},
        {"EthSwitchTagPppoe", TACHYX_L2_ETH_TAGGED, tagged_stack({0x8864}, 0x0021), 26, 4},
        {"TypeOnlyPppoe", TACHYX_L2_TYPE_ONLY, frames::cat({type_only(0x8864), encaps({0x8864}, 0x0021)}), 10, 0},
        {"TypeOnlyQ", TACHYX_L2_TYPE_ONLY, frames::cat({type_only(0x8100), encaps({0x8100}, 0x0800)}), 6, 0},
    };
}

class WalkOffsets : public ParserTest, public ::testing::WithParamInterface<Encap> {};

// A flow-matching frame that is no STREAM packet: not taken, but the overhead
// is stored at once and reported, in both states that read frames, with a
// PHY overhead that makes the 32-bit sum wrap.
TEST_P(WalkOffsets, OverheadStoredAndReported)
{
    const Encap &c = GetParam();
    const Bytes frame = frames::udp_frame(c.headers, flow_, frames::plain_payload(32));
    const uint32_t payload_offset = c.ipv4_at + 28;
    for (uint32_t state : {TACHYX_STATE_GEN_ARMED, TACHYX_STATE_ANALYZER}) {
        for (uint32_t phy : {0u, 24u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(fmt("state %u, phy_overhead %u", state, phy));
            tachyx_g.state = state;
            tachyx_g.overhead = kSentinel;
            host::log_clear();
            nbuff_t n = make(kSkb, frame);

            EXPECT_EQ(parse(n, nullptr, c.type, phy), 0);

            const uint32_t overhead = payload_offset + phy - c.zel;
            EXPECT_EQ(tachyx_g.overhead, overhead);
            EXPECT_EQ(tachyx_g.state, state);
            EXPECT_EQ(loglines::compare(host::log_texts(),
                                        {walk_line(uint32_t(frame.size()), payload_offset, overhead, phy)}),
                      "");
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(host::nbuff_bytes(n), frame);
            EXPECT_EQ(analyzer().rxPackets, 0u);
            host::release(n);
        }
    }
    EXPECT_TRUE(host::hw_generator_calls().empty());
}

// The signature is looked for where the walk put the UDP payload: a STREAM
// packet behind each encapsulation is counted in the analyzer state.
TEST_P(WalkOffsets, StreamPacketFoundBehindHeaders)
{
    const Encap &c = GetParam();
    const Bytes frame = frames::stream_frame(c.headers, flow_, 5, 1000, c.ipv4_at + 28 + 24 + 10);
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    nbuff_t n = make(kSkb, frame);

    EXPECT_EQ(parse(n, nullptr, c.type, 8), 1);

    EXPECT_EQ(tachyx_g.overhead, c.ipv4_at + 28 + 8 - c.zel);
    EXPECT_EQ(analyzer().rxPackets, 1u);
    EXPECT_EQ(analyzer().rxBytes, uint32_t(frame.size()));
    EXPECT_FALSE(host::is_live(n));
}

INSTANTIATE_TEST_SUITE_P(Encapsulations, WalkOffsets, ::testing::ValuesIn(walk_cases()), encap_name);

// ----------------------------------------------------------- depth limit ---

struct DepthCase {
    const char *name;
    uint16_t type;
    Bytes headers;
    uint32_t ipv4_at;
    uint32_t zel;
    bool taken;
};

std::string depth_name(const ::testing::TestParamInfo<DepthCase> &info) { return info.param.name; }

// At most TACHYX_MAX_HEADERS_BEFORE_IPV4 headers, the link header included,
// precede the IPv4 header.
static_assert(TACHYX_MAX_HEADERS_BEFORE_IPV4 == 16, "the depth cases pass 16 headers and refuse 17");

std::vector<DepthCase> depth_cases()
{
    using frames::encaps;
    using frames::wire16;
    const std::vector<uint16_t> mixed15 = {0x88A8, 0x888A, 0x8874, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100,
                                           0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8864};
    std::vector<uint16_t> mixed16 = mixed15;
    mixed16.insert(mixed16.begin() + 3, 0x8100);
    std::vector<uint16_t> q15_pppoe = repeat(0x8100, 15);
    q15_pppoe.push_back(0x8864);
    return {
        // After a link header the count starts at 1: 15 tags pass, 16 do not.
        {"Eth1Tag", TACHYX_L2_ETH, eth_stack(repeat(0x8100, 1), 0x0800), 18, 0, true},
        {"Eth14Tags", TACHYX_L2_ETH, eth_stack(repeat(0x8100, 14), 0x0800), 14 + 56, 0, true},
        {"Eth15Tags", TACHYX_L2_ETH, eth_stack(repeat(0x8100, 15), 0x0800), 74, 0, true},
        {"Eth16Tags", TACHYX_L2_ETH, eth_stack(repeat(0x8100, 16), 0x0800), 78, 0, false},
        {"Eth17Tags", TACHYX_L2_ETH, eth_stack(repeat(0x8100, 17), 0x0800), 82, 0, false},
        {"Eth15Mixed", TACHYX_L2_ETH, eth_stack(mixed15, 0x0021), 14 + 4 + 4 + 6 + 44 + 8, 0, true},
        {"Eth16Mixed", TACHYX_L2_ETH, eth_stack(mixed16, 0x0021), 14 + 4 + 4 + 6 + 48 + 8, 0, false},
        {"SwitchTag15Tags", TACHYX_L2_ETH_TAGGED, tagged_stack(repeat(0x8100, 15), 0x0800), 78, 4, true},
        {"SwitchTag16Tags", TACHYX_L2_ETH_TAGGED, tagged_stack(repeat(0x8100, 16), 0x0800), 82, 4, false},
        {"TypeOnly15Tags", TACHYX_L2_TYPE_ONLY,
         frames::cat({frames::type_only(0x8100), encaps(repeat(0x8100, 15), 0x0800)}), 62, 0, true},
        {"TypeOnly16Tags", TACHYX_L2_TYPE_ONLY,
         frames::cat({frames::type_only(0x8100), encaps(repeat(0x8100, 16), 0x0800)}), 66, 0, false},
        // From a type value there is no link header: 16 tags pass, 17 do not.
        {"First16Tags", wire16(0x8100), encaps(repeat(0x8100, 16), 0x0800), 64, 0, true},
        {"First17Tags", wire16(0x8100), encaps(repeat(0x8100, 17), 0x0800), 68, 0, false},
        {"First15TagsPppoe", wire16(0x8100), encaps(q15_pppoe, 0x0021), 68, 0, true},
    };
}

class WalkDepth : public ParserTest, public ::testing::WithParamInterface<DepthCase> {};

// A STREAM packet in the analyzer state behind the given stack: counted (and
// the overhead stored) when the depth allows it, else untouched.
TEST_P(WalkDepth, AtMostSixteenHeadersBeforeIpv4)
{
    const DepthCase &c = GetParam();
    const Bytes frame = frames::stream_frame(c.headers, flow_, 1, 1000, c.ipv4_at + 28 + 24 + 4);
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    tachyx_g.overhead = kSentinel;
    nbuff_t n = make(kSkb, frame);

    const int result = parse(n, nullptr, c.type, 4);

    if (c.taken) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tachyx_g.overhead, c.ipv4_at + 28 + 4 - c.zel);
        EXPECT_EQ(analyzer().rxPackets, 1u);
        EXPECT_FALSE(host::is_live(n));
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(tachyx_g.overhead, kSentinel);
        EXPECT_EQ(analyzer().rxPackets, 0u);
        EXPECT_TRUE(host::is_live(n));
        EXPECT_EQ(host::nbuff_bytes(n), frame);
        EXPECT_TRUE(host::log_texts().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, WalkDepth, ::testing::ValuesIn(depth_cases()), depth_name);

// ------------------------------------------------------------ rejections ---

struct RejectCase {
    std::string name;
    uint16_t type;
    Bytes frame;
};

std::string reject_name(const ::testing::TestParamInfo<RejectCase> &info) { return info.param.name; }

// An IPv4 header of 24 bytes (header length 6) whose 4 option bytes come
// first after the 20 fixed bytes, then the UDP header of `f`.
Bytes ipv4_with_options(const frames::Flow &f, const Bytes &options, uint16_t payload_len)
{
    Bytes ip = frames::ipv4_udp(f, 17, payload_len);
    ip[0] = 0x46;
    ip.insert(ip.begin() + 20, options.begin(), options.end());
    return ip;
}

std::vector<RejectCase> reject_cases()
{
    using namespace frames;
    const Flow flow{};
    auto stream = [&](const Bytes &headers, const Flow &f) { return stream_frame(headers, f, 1, 1000, 0); };
    std::vector<RejectCase> out;
    // A type field inside the frame that equals a link-header kind, in either
    // byte arrangement (on one of the two byte orders it reads as the kind).
    for (uint8_t k = 0; k <= 3; ++k) {
        out.push_back({fmt("InnerKind%uLow", k), TACHYX_L2_ETH, stream(eth(k), flow)});
        out.push_back({fmt("InnerKind%uHigh", k), TACHYX_L2_ETH, stream(eth(uint16_t(k << 8)), flow)});
        out.push_back({fmt("InnerKind%uAfterTag", k), TACHYX_L2_ETH, stream(eth_stack({0x8100}, k), flow)});
        out.push_back(
            {fmt("InnerKind%uHighAfterTag", k), TACHYX_L2_ETH, stream(eth_stack({0x8100}, uint16_t(k << 8)), flow)});
    }
    out.push_back({"Ipv6", TACHYX_L2_ETH, stream(eth(0x86DD), flow)});
    out.push_back({"Arp", TACHYX_L2_ETH, stream(eth(0x0806), flow)});
    out.push_back({"Ipv4TypeByteSwapped", TACHYX_L2_ETH, stream(eth(0x0008), flow)});
    out.push_back({"PppTypeByteSwapped", TACHYX_L2_ETH, stream(eth(0x2100), flow)});
    out.push_back({"VlanTypeByteSwapped", TACHYX_L2_ETH, stream(cat({eth(0x0081), vlan(0x0800)}), flow)});
    out.push_back({"PppoeDiscovery", TACHYX_L2_ETH, stream(cat({eth(0x8863), pppoe(0x0021)}), flow)});
    out.push_back({"Ipv6AfterTag", TACHYX_L2_ETH, stream(eth_stack({0x8100}, 0x86DD), flow)});
    out.push_back({"Ipv6AfterPppoe", TACHYX_L2_ETH, stream(eth_stack({0x8864}, 0x0057), flow)});
    out.push_back({"FirstTypeIpv6", wire16(0x86DD), stream({}, flow)});
    out.push_back({"FirstTypeIpv4ByteSwapped", wire16(0x0008), stream({}, flow)});
    out.push_back({"FirstTypeKind3ByteSwapped", uint16_t(0x0300), stream({}, flow)});
    out.push_back({"FirstTypeKind0ByteSwapped", uint16_t(0x0100), stream(eth(0x0800), flow)});
    out.push_back({"FirstTypeFour", uint16_t(4), stream({}, flow)});
    out.push_back({"FirstTypeAllOnes", uint16_t(0xFFFF), stream({}, flow)});

    out.push_back({"Tcp", TACHYX_L2_ETH, udp_frame(eth(0x0800), flow, stream_payload(1, 1000, 0), 6)});
    out.push_back({"Icmp", TACHYX_L2_ETH, udp_frame(eth(0x0800), flow, stream_payload(1, 1000, 0), 1)});
    Flow f = flow;
    f.src = ip(10, 0, 0, 9);
    out.push_back({"SrcAddrDiffers", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    f.dst = ip(10, 0, 0, 9);
    out.push_back({"DstAddrDiffers", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    f.sport = 5001;
    out.push_back({"SrcPortDiffers", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    f.dport = 6001;
    out.push_back({"DstPortDiffers", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    std::swap(f.sport, f.dport);
    out.push_back({"PortsSwapped", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    std::swap(f.src, f.dst);
    out.push_back({"AddrsSwapped", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    std::swap(f.src, f.dst);
    std::swap(f.sport, f.dport);
    out.push_back({"ReverseDirection", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    f = flow;
    f.src = ip(10, 0, 0, 1) ^ 0x01000000u;  // differs only in the first byte
    out.push_back({"SrcAddrFirstByteDiffers", TACHYX_L2_ETH, stream(eth(0x0800), f)});
    // An IPv4 header with options: bytes 20 to 23 are the options, and
    // compared as the ports they do not match, though the real UDP ports do.
    const Bytes payload = stream_payload(1, 1000, 0);
    out.push_back(
        {"Ipv4OptionsReadAsPorts", TACHYX_L2_ETH,
         cat({eth(0x0800), ipv4_with_options(flow, {0x01, 0x01, 0x01, 0x01}, uint16_t(payload.size())), payload})});
    return out;
}

class WalkRejects : public ParserTest, public ::testing::WithParamInterface<RejectCase> {};

// Each rejection returns 0 at once: the frame unchanged and live, nothing
// stored, nothing logged, nothing counted or started, in both states.
TEST_P(WalkRejects, NotTakenAndNothingWritten)
{
    const RejectCase &c = GetParam();
    struct net_device *dev = device();
    for (uint32_t state : {TACHYX_STATE_GEN_ARMED, TACHYX_STATE_ANALYZER}) {
        for (struct net_device *d : {static_cast<struct net_device *>(nullptr), dev}) {
            SCOPED_TRACE(fmt("state %u, %s", state, d ? "device" : "no device"));
            tachyx_g.state = state;
            tachyx_g.overhead = kSentinel;
            tachyx_g.cpu_generator = kSentinel;
            host::log_clear();
            nbuff_t n = make(kSkb, c.frame);

            EXPECT_EQ(parse(n, d, c.type, 0), 0);

            EXPECT_EQ(tachyx_g.state, state);
            EXPECT_EQ(tachyx_g.overhead, kSentinel);
            EXPECT_EQ(tachyx_g.cpu_generator, kSentinel);
            EXPECT_TRUE(host::log_texts().empty());
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(host::nbuff_bytes(n), c.frame);
            host::release(n);
        }
    }
    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_EQ(timer().enabled, 0u);
    EXPECT_EQ(host::device_refcount(dev), 0);
    EXPECT_TRUE(host::hw_generator_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, WalkRejects, ::testing::ValuesIn(reject_cases()), reject_name);

// The IPv4 header is always taken as 20 bytes: option bytes that equal the
// key's ports are compared as the ports (the real UDP ports behind them
// differ), and the payload offset counts 28 bytes from the header's start.
TEST_F(ParserTest, Ipv4OptionsAreComparedAsPorts)
{
    using namespace frames;
    Bytes key_ports;
    put16(key_ports, flow_.sport);
    put16(key_ports, flow_.dport);
    Flow real = flow_;
    real.sport = 1111;
    real.dport = 2222;
    const Bytes payload = stream_payload(1, 1000, 4);
    const Bytes frame = cat({eth(0x0800), ipv4_with_options(real, key_ports, uint16_t(payload.size())), payload});
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    nbuff_t n = make(kSkb, frame);

    // Matched; at offset 28 lie the real UDP length and checksum, no signature.
    EXPECT_EQ(parse(n, nullptr, TACHYX_L2_ETH, 10), 0);

    EXPECT_EQ(tachyx_g.overhead, 42u + 10u);
    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(uint32_t(frame.size()), 42, 52, 10)}), "");
    EXPECT_TRUE(host::is_live(n));
}

// ------------------------------------------------------------------ gate ---

// In states 0 and 2 the parser returns at once: it reads nothing of the
// frame (any read of this buffer's descriptor or data faults) and writes
// nothing, whatever the device and the type.
TEST_F(ParserTest, GateReadsAndWritesNothingInIdleAndRunning)
{
    struct net_device *dev = device();
    nbuff_t untouchable = host::make_untouchable_skb();
    for (uint32_t state : {TACHYX_STATE_IDLE, TACHYX_STATE_GEN_RUNNING}) {
        for (struct net_device *d : {static_cast<struct net_device *>(nullptr), dev}) {
            for (uint16_t type : {uint16_t(TACHYX_L2_ETH), uint16_t(TACHYX_L2_NONE), frames::wire16(0x0800)}) {
                SCOPED_TRACE(fmt("state %u, %s, type 0x%04x", state, d ? "device" : "no device", type));
                std::memset(&tachyx_g, 0xA5, sizeof tachyx_g);
                tachyx_g.state = state;
                const tachyx_service_t before = tachyx_g;
                const tachyx_cpu_analyzer_t analyzer_before = analyzer();
                host::calls_clear();

                EXPECT_EQ(parse(untouchable, d, type, 0), 0);

                EXPECT_EQ(std::memcmp(&before, &tachyx_g, sizeof before), 0);
                EXPECT_EQ(std::memcmp(&analyzer_before, &analyzer(), sizeof analyzer_before), 0);
                EXPECT_TRUE(host::log_texts().empty());
                EXPECT_TRUE(host::calls().empty());
            }
        }
    }
    host::free_untouchable_skb(untouchable);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(timer().enabled, 0u);
    EXPECT_EQ(host::device_refcount(dev), 0);
}

// A STREAM packet of the flow that would start a generator or be counted is
// turned away too, in either buffer kind.
TEST_F(ParserTest, GateTurnsAwayStreamPackets)
{
    struct net_device *dev = device();
    const Bytes frame = frames::eth_stream(flow_, 3, 1000);
    for (uint32_t state : {TACHYX_STATE_IDLE, TACHYX_STATE_GEN_RUNNING}) {
        for (const BufKind *kind : {&kSkb, &kFast3}) {
            for (struct net_device *d : {static_cast<struct net_device *>(nullptr), dev}) {
                SCOPED_TRACE(fmt("state %u, %s, %s", state, kind->name, d ? "device" : "no device"));
                tachyx_g.state = state;
                tachyx_g.overhead = kSentinel;
                tachyx_g.cpu_generator = kSentinel;
                nbuff_t n = make(*kind, frame);

                EXPECT_EQ(parse(n, d, TACHYX_L2_ETH, 20), 0);

                EXPECT_EQ(tachyx_g.state, state);
                EXPECT_EQ(tachyx_g.overhead, kSentinel);
                EXPECT_EQ(tachyx_g.cpu_generator, kSentinel);
                EXPECT_TRUE(host::is_live(n));
                EXPECT_EQ(host::nbuff_bytes(n), frame);
                host::release(n);
            }
        }
    }
    EXPECT_TRUE(host::log_texts().empty());
    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(timer().enabled, 0u);
}

// -------------------------------------------------------------- overhead ---

// Every state that passes the gate stores the overhead of a flow-matching
// frame that is no STREAM packet, and leaves the state as it is; a frame of
// another flow stores nothing; of two matching frames the later one stays.
TEST_F(ParserTest, OverheadStoredInEveryStatePassingTheGate)
{
    const Bytes match = frames::udp_frame(frames::eth(0x0800), flow_, frames::plain_payload(20));
    frames::Flow other = flow_;
    other.dport = 7000;
    const Bytes no_match = frames::udp_frame(frames::eth(0x0800), other, frames::plain_payload(20));
    for (uint32_t state : {uint32_t(TACHYX_STATE_GEN_ARMED), uint32_t(TACHYX_STATE_ANALYZER),
                           TACHYX_STATE_ANALYZER + 1u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(fmt("state %u", state));
        tachyx_g.state = state;
        tachyx_g.overhead = kSentinel;
        host::log_clear();

        nbuff_t a = make(kSkb, match);
        EXPECT_EQ(parse(a, nullptr, TACHYX_L2_ETH, 20), 0);
        EXPECT_EQ(tachyx_g.overhead, 62u);

        nbuff_t b = make(kSkb, no_match);
        EXPECT_EQ(parse(b, nullptr, TACHYX_L2_ETH, 30), 0);
        EXPECT_EQ(tachyx_g.overhead, 62u);

        nbuff_t c = make(kSkb, match);
        EXPECT_EQ(parse(c, nullptr, TACHYX_L2_ETH, 7), 0);
        EXPECT_EQ(tachyx_g.overhead, 49u);

        EXPECT_EQ(tachyx_g.state, state);
        const uint32_t len = uint32_t(match.size());
        EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(len, 42, 62, 20), walk_line(len, 42, 49, 7)}), "");
        for (nbuff_t n : {a, b, c}) {
            EXPECT_TRUE(host::is_live(n));
            host::release(n);
        }
    }
    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
}

// With the debug level off the line is skipped and nothing else changes.
TEST_F(ParserTest, DebugLevelOffSkipsTheLineOnly)
{
    host::log_level_enable(3, false);
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    const Bytes plain = frames::udp_frame(frames::eth_switch_tagged(0x0800), flow_, frames::plain_payload(20));
    nbuff_t a = make(kSkb, plain);
    EXPECT_EQ(parse(a, nullptr, TACHYX_L2_ETH_TAGGED, 20), 0);
    EXPECT_EQ(tachyx_g.overhead, 62u);
    EXPECT_TRUE(host::is_live(a));

    nbuff_t b = make(kSkb, frames::eth_stream(flow_, 1, 1000));
    EXPECT_EQ(parse(b, nullptr, TACHYX_L2_ETH, 4), 1);
    EXPECT_EQ(tachyx_g.overhead, 46u);
    EXPECT_EQ(analyzer().rxPackets, 1u);
    EXPECT_FALSE(host::is_live(b));

    EXPECT_TRUE(host::log_texts().empty());
}

// ---------------------------------------------------------- buffer kinds ---

class BufferKinds : public ParserTest, public ::testing::WithParamInterface<BufKind> {};

std::string kind_name(const ::testing::TestParamInfo<BufKind> &info) { return info.param.name; }

// Data and length come from either buffer kind; the length of a fast buffer
// is the low 24 bits of its length word, whatever its top 8 bits hold, and
// the parser leaves those bits alone.
TEST_P(BufferKinds, DataAndLengthOfEitherKind)
{
    const BufKind &kind = GetParam();
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    for (const Encap &c : walk_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = frames::udp_frame(c.headers, flow_, frames::plain_payload(40));
        tachyx_g.overhead = kSentinel;
        host::log_clear();
        nbuff_t n = make(kind, frame);

        EXPECT_EQ(parse(n, nullptr, c.type, 3), 0);

        const uint32_t po = c.ipv4_at + 28;
        EXPECT_EQ(tachyx_g.overhead, po + 3 - c.zel);
        EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(uint32_t(frame.size()), po, po + 3 - c.zel, 3)}), "");
        EXPECT_EQ(host::nbuff_bytes(n), frame);
        if (kind.tag != 0) {
            EXPECT_EQ(nbuff_fkb(n)->len_word >> 24, kind.top8);
        }
        host::release(n);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BufferKinds, ::testing::Values(kSkb, kFast1, kFast2Top, kFast3, kFast3Top, kFast1Top),
                         kind_name);

// -------------------------------------------------------------- prefixes ---

// What the frame is used for: counted in the analyzer state, or starting the
// hardware or the CPU generator in the armed state.
enum class Use { Analyzer, HwStart, CpuStart };

struct PrefixCase {
    Encap encap;
    Use use;
    BufKind kind;
};

std::string prefix_name(const ::testing::TestParamInfo<PrefixCase> &info)
{
    static const char *uses[] = {"Analyzer", "HwStart", "CpuStart"};
    return std::string(info.param.encap.name) + "_" + uses[int(info.param.use)] + "_" + info.param.kind.name;
}

std::vector<PrefixCase> prefix_cases()
{
    std::vector<PrefixCase> out;
    for (const Encap &e : walk_cases()) {
        const std::string name = e.name;
        if (name != "Eth" && name != "EthQQ" && name != "EthPppoe" && name != "EthSwitchTag" && name != "None" &&
            name != "FirstType8100" && name != "EthSwitchTagQ" && name != "EthQPppoe" && name != "EthEveryHeader")
            continue;
        for (Use use : {Use::Analyzer, Use::HwStart, Use::CpuStart}) {
            out.push_back({e, use, kSkb});
            out.push_back({e, use, kFast3Top});
            if (use == Use::Analyzer)
                out.push_back({e, use, kFast1Top});
        }
    }
    return out;
}

class Prefixes : public ParserTest, public ::testing::WithParamInterface<PrefixCase> {};

// Every prefix of a valid STREAM frame: too short for the flow fields
// (IPv4 header through offset 23), nothing is stored; from there on the
// overhead is stored and reported; the analyzer counts it once the 15
// signature bytes are in; a generator starts only once the payload holds the
// rate (offset 23). No byte at or past a prefix's end is read (the buffers
// are exactly sized, so a sanitizer build catches it).
TEST_P(Prefixes, TakenExactlyFromEachThreshold)
{
    const PrefixCase &p = GetParam();
    SKIP_IN_REDUCED_IF(p.use == Use::CpuStart, "the CPU generator never starts");
    const Encap &c = p.encap;
    constexpr uint32_t kPhy = 20;
    const uint32_t copies = p.use == Use::CpuStart ? 0 : 100;
    const uint32_t kbps = p.use == Use::CpuStart ? 100000 : 1000;
    const Bytes frame = frames::stream_frame(c.headers, flow_, copies, kbps, c.ipv4_at + 28 + 24 + 6);
    const uint32_t flow_end = c.ipv4_at + 24;
    const uint32_t signature_end = c.ipv4_at + 28 + 15;
    const uint32_t rate_end = c.ipv4_at + 28 + 24;
    const uint32_t po = c.ipv4_at + 28;
    const uint32_t overhead = po + kPhy - c.zel;
    struct net_device *dev = p.use == Use::CpuStart ? device("eth3") : nullptr;

    for (uint32_t len = 0; len <= frame.size(); ++len) {
        SCOPED_TRACE(fmt("length %u", len));
        const Bytes cut = frames::prefix(frame, len);
        const uint32_t armed_or_analyzer = p.use == Use::Analyzer ? TACHYX_STATE_ANALYZER : TACHYX_STATE_GEN_ARMED;
        tachyx_g.state = armed_or_analyzer;
        tachyx_g.overhead = kSentinel;
        tachyx_g.cpu_generator = kSentinel;
        host::log_clear();
        host::calls_clear();
        const uint32_t rx_before = analyzer().rxPackets;
        const uint32_t bytes_before = analyzer().rxBytes;
        const size_t hw_before = host::hw_generator_calls().size();
        nbuff_t n = make(p.kind, cut);

        const int result = parse(n, dev, c.type, kPhy);

        const std::vector<std::string> log = host::log_texts();
        if (len < flow_end) {
            EXPECT_EQ(tachyx_g.overhead, kSentinel);
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(tachyx_g.overhead, overhead);
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(loglines::matches(log[0], walk_line(len, po, overhead, kPhy))) << loglines::printable(log[0]);
        }
        const bool started = p.use != Use::Analyzer && len >= rate_end;
        if (!started && !(p.use == Use::Analyzer && len >= signature_end)) {
            // Not taken: untouched, nothing counted or started.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(tachyx_g.state, armed_or_analyzer);
            EXPECT_EQ(tachyx_g.cpu_generator, kSentinel);
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(host::nbuff_bytes(n), cut);
            EXPECT_EQ(analyzer().rxPackets, rx_before);
            EXPECT_EQ(host::hw_generator_calls().size(), hw_before);
            EXPECT_EQ(timer().enabled, 0u);
            EXPECT_EQ(log.size(), len < flow_end ? 0u : 1u);
            host::release(n);
            continue;
        }
        switch (p.use) {
        case Use::Analyzer:
            EXPECT_EQ(result, 1);
            EXPECT_EQ(analyzer().rxPackets, rx_before + 1);
            EXPECT_EQ(analyzer().rxBytes, bytes_before + len);
            EXPECT_FALSE(host::is_live(n));
            EXPECT_EQ(log.size(), 1u);
            break;
        case Use::HwStart: {
            EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
            EXPECT_EQ(tachyx_g.cpu_generator, 0u);
            const auto calls = host::hw_generator_calls();
            ASSERT_EQ(calls.size(), hw_before + 1);
            EXPECT_EQ(calls.back().kbps, kbps);
            EXPECT_EQ(calls.back().burst_bytes, 2000u);
            EXPECT_EQ(calls.back().copies, copies);
            EXPECT_EQ(calls.back().total_length, len + kPhy - c.zel);
            std::vector<loglines::Line> want = {walk_line(len, po, overhead, kPhy),
                                                start_line("(null)", kbps, copies, c.zel, len + kPhy - c.zel)};
            if (p.kind.tag == 3) {
                // The hardware path's completion releases a fast buffer and fails.
                EXPECT_EQ(result, -1);
                EXPECT_FALSE(host::is_live(n));
                want.push_back(loglines::error("tachyx_parser", "Could not tachyx_complete_packet"));
            } else {
                EXPECT_EQ(result, 1);
                EXPECT_TRUE(host::is_live(n));
                EXPECT_EQ(host::nbuff_bytes(n), cut);
                host::release(n);
            }
            EXPECT_EQ(loglines::compare(log, want), "");
            break;
        }
        case Use::CpuStart:
            EXPECT_EQ(result, 1);
            EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
            EXPECT_EQ(tachyx_g.cpu_generator, 1u);
            EXPECT_EQ(timer().enabled, 1u);
            EXPECT_EQ(timer().nbuff, n);
            EXPECT_EQ(timer().totalLength, len + kPhy - c.zel);
            EXPECT_EQ(host::nbuff_bytes(n), c.zel ? frames::without_switch_tag(cut) : cut);
            ASSERT_GE(log.size(), 2u);
            EXPECT_TRUE(loglines::matches(log[1], start_line("eth3", kbps, copies, c.zel, len + kPhy - c.zel)))
                << loglines::printable(log[1]);
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
            EXPECT_FALSE(host::is_live(n));
            EXPECT_EQ(host::device_refcount(dev), 0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, Prefixes, ::testing::ValuesIn(prefix_cases()), prefix_name);

}  // namespace
