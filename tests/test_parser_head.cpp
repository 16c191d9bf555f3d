// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The parser's deepest read against TACHYX_PARSER_MAX_READ, the number the
// public header gives a service core for the bytes it must make linear. A
// kernel's frame may hold only its first bytes in the head, the rest in page
// fragments the parser cannot see: here each frame's length says the whole
// frame while only its first TACHYX_PARSER_MAX_READ bytes are readable, in
// front of an inaccessible page, so a read at or past that offset faults in
// any build. The deepest frames of each link kind are taken in every state
// that reads them, and the number is tight: one byte less and the deepest
// frame cannot start a generator.
//
// Runs in the test's own thread, standing for the receive path.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "cpu/tachyx_wire.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "platform/nbuff.h"
#include "tests/parser_fixture.h"

namespace {

using frames::Bytes;
using namespace parser_fixture;

constexpr uint32_t kMax = TACHYX_PARSER_MAX_READ;
constexpr uint32_t kFrameLength = 1514;

// A readable stretch that ends where an inaccessible page begins.
class GuardedHead {
  public:
    GuardedHead()
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || mprotect(static_cast<unsigned char *>(p) + page_, page_, PROT_NONE) != 0) {
            std::perror("test: guarded page");
            std::abort();
        }
        base_ = static_cast<unsigned char *>(p);
    }
    ~GuardedHead() { munmap(base_, 2 * page_); }
    GuardedHead(const GuardedHead &) = delete;
    GuardedHead &operator=(const GuardedHead &) = delete;

    // The first n bytes of the frame, placed so that byte n is the guard's.
    unsigned char *place(const Bytes &frame, size_t n)
    {
        unsigned char *at = base_ + page_ - n;
        std::memcpy(at, frame.data(), n);
        return at;
    }

  private:
    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

// The deepest frame a link kind allows: the longest encapsulation header
// (PPPoE session, 8 bytes) as many times as the walk passes it, behind the
// link header (none when the type argument names the first PPPoE header).
struct Deep {
    const char *name;
    uint16_t type;
    Bytes link;    // its type names PPPoE
    size_t count;  // PPPoE headers the walk passes
    uint32_t zel;
};

std::string deep_name(const ::testing::TestParamInfo<Deep> &info) { return info.param.name; }

Bytes chain(const Deep &c, size_t count)
{
    return frames::cat(
        {c.link, frames::encaps(std::vector<uint16_t>(count, TACHYX_TYPE_PPPOE_SESSION), TACHYX_TYPE_PPP_IPV4)});
}

std::vector<Deep> deep_cases()
{
    using namespace frames;
    const size_t after_link = TACHYX_MAX_HEADERS_BEFORE_IPV4 - 1;  // a link header counts as one
    const size_t bare = TACHYX_MAX_HEADERS_BEFORE_IPV4;
    return {
        {"SwitchTagged", TACHYX_L2_ETH_TAGGED, eth_switch_tagged(TACHYX_TYPE_PPPOE_SESSION), after_link, 4},
        {"Eth", TACHYX_L2_ETH, eth(TACHYX_TYPE_PPPOE_SESSION), after_link, 0},
        {"TypeOnly", TACHYX_L2_TYPE_ONLY, type_only(TACHYX_TYPE_PPPOE_SESSION), after_link, 0},
        {"FirstTypePppoe", wire16(TACHYX_TYPE_PPPOE_SESSION), {}, bare, 0},
    };
}

class DeepestRead : public ParserFixture, public ::testing::WithParamInterface<Deep> {
  protected:
    // A socket buffer whose length is the whole frame's but whose readable
    // bytes end after `head` bytes (or at the frame's end when shorter).
    nbuff_t head_only(const Bytes &frame, size_t head)
    {
        nbuff_t n = make(kSkb, frame);
        auto *skb = static_cast<struct sk_buff *>(n);
        skb->data = guard_.place(frame, std::min(head, frame.size()));
        return n;
    }
    GuardedHead guard_;
};

// The deepest frame with only TACHYX_PARSER_MAX_READ bytes readable: counted
// in the analyzer state, starting the hardware generator and the CPU
// generator (switch tag stripped in the head) in the armed state, every
// figure from the whole length.
TEST_P(DeepestRead, TakenWithOnlyTheStatedHeadReadable)
{
    const Deep &c = GetParam();
    const Bytes headers = chain(c, c.count);
    const Bytes frame = frames::stream_frame(headers, flow_, 100, 1000, kFrameLength);
    ASSERT_LE(headers.size() + TACHYX_IPV4_TO_PAYLOAD + TACHYX_STREAM_START_BYTES, kMax);
    const uint32_t total = kFrameLength + 24 - c.zel;

    tachyx_g.state = TACHYX_STATE_ANALYZER;
    EXPECT_EQ(parse(head_only(frame, kMax), nullptr, c.type, 24), 1);
    EXPECT_EQ(analyzer().rxPackets, 1u);
    EXPECT_EQ(analyzer().rxBytes, kFrameLength);

    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    EXPECT_EQ(parse(head_only(frame, kMax), nullptr, c.type, 24), 1);
    const auto calls = host::hw_generator_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kbps, 1000u);
    EXPECT_EQ(calls[0].copies, 100u);
    EXPECT_EQ(calls[0].total_length, total);

    SKIP_IN_REDUCED_IF(true, "the CPU generator never starts");
    // No copies: the run is over at once and disable is accepted.
    const Bytes start = frames::stream_frame(headers, flow_, 0, 100000, kFrameLength);
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    nbuff_t n = head_only(start, kMax);
    EXPECT_EQ(parse(n, device("eth3"), c.type, 24), 1);
    EXPECT_EQ(timer().nbuff, n);
    EXPECT_EQ(timer().totalLength, total);
    EXPECT_EQ(static_cast<struct sk_buff *>(n)->len, kFrameLength - c.zel);
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
}

// One byte less readable and the deepest frame is as long as its head: the
// rate's last byte is missing, so no generator starts. No smaller number
// would do.
TEST_P(DeepestRead, OneByteLessStartsNothing)
{
    const Deep &c = GetParam();
    const Bytes headers = chain(c, c.count);
    const Bytes frame = frames::stream_frame(headers, flow_, 100, 1000, kFrameLength);
    const size_t deepest = headers.size() + TACHYX_IPV4_TO_PAYLOAD + TACHYX_STREAM_START_BYTES;
    const Bytes cut = frames::prefix(frame, deepest - 1);

    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    EXPECT_EQ(parse(head_only(cut, cut.size()), nullptr, c.type, 24), 0);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_ARMED));
    if (c.type == TACHYX_L2_ETH_TAGGED) {
        EXPECT_EQ(deepest, size_t(kMax));
    }
}

// A frame one header past the depth limit, in front of the same guard, is
// turned away without a read past the stated head.
TEST_P(DeepestRead, OneHeaderTooManyIsTurnedAway)
{
    const Deep &c = GetParam();
    const Bytes frame = frames::stream_frame(chain(c, c.count + 1), flow_, 100, 1000, kFrameLength);

    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    tachyx_g.overhead = kSentinel;
    EXPECT_EQ(parse(head_only(frame, kMax), nullptr, c.type, 24), 0);
    EXPECT_EQ(tachyx_g.overhead, kSentinel);
    EXPECT_TRUE(host::hw_generator_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeepestRead, ::testing::ValuesIn(deep_cases()), deep_name);

}  // namespace
