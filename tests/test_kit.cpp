// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The host-side kit's own rules where a fault would hide others: the
// checksums of frames that leave the host, and the matching of expected log
// lines (a matcher that is too tolerant would pass a wrong line in every
// suite). Runs in the host test build only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/frames.h"
#include "kit/loglines.h"

namespace {

using frames::Bytes;

// The ones' complement sum over the IPv4 header, and over the UDP pseudo
// header with the UDP datagram, are all ones when the checksums are right:
// ipv4_checksum then gives 0.
uint16_t udp_verify(const Bytes &f, size_t ip_at)
{
    const size_t udp = ip_at + TACHYX_IPV4_HEADER_BYTES;
    const size_t len = size_t(f[udp + 4]) << 8 | f[udp + 5];
    Bytes sum(f.begin() + long(ip_at + TACHYX_IPV4_SRC_OFFSET), f.begin() + long(ip_at + TACHYX_IPV4_TO_PAYLOAD - 8));
    sum.push_back(0);
    sum.push_back(f[ip_at + TACHYX_IPV4_PROTOCOL_OFFSET]);
    sum.push_back(uint8_t(len >> 8));
    sum.push_back(uint8_t(len));
    sum.insert(sum.end(), f.begin() + long(udp), f.begin() + long(udp + len));
    if (sum.size() % 2 != 0)
        sum.push_back(0);  // an odd last byte is the high byte of a word
    return frames::ipv4_checksum(sum.data(), sum.size());
}

TEST(KitChecksums, KnownHeaderAndFilledFrames)
{
    // A textbook IPv4 header: its checksum is 0xB861.
    const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(frames::ipv4_checksum(header.data(), header.size()), 0xB861);

    frames::FrameStyle style;
    style.checksums = true;
    style.pad = 0xA5;  // not 0, so that the odd last byte of a datagram counts
    struct Case {
        const char *name;
        Bytes link;
        size_t total;
    };
    const Case cases[] = {
        {"Ethernet, even length", frames::eth(TACHYX_TYPE_IPV4), 128},
        {"Ethernet, odd length", frames::eth(TACHYX_TYPE_IPV4), 129},
        {"802.1Q", frames::cat({frames::eth(TACHYX_TYPE_8021Q), frames::vlan(TACHYX_TYPE_IPV4, 100)}), 1514},
        {"PPPoE", frames::cat({frames::eth(TACHYX_TYPE_PPPOE_SESSION), frames::pppoe(TACHYX_TYPE_PPP_IPV4)}), 81},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes f = frames::stream_frame(c.link, frames::Flow{}, 1000, 100000, c.total, style);
        ASSERT_EQ(f.size(), c.total);
        EXPECT_EQ(frames::ipv4_checksum(&f[c.link.size()], TACHYX_IPV4_HEADER_BYTES), 0);
        EXPECT_EQ(udp_verify(f, c.link.size()), 0);
        EXPECT_NE(f[c.link.size() + 10] | f[c.link.size() + 11], 0) << "the IPv4 checksum is filled in";
        EXPECT_EQ(f.back(), 0xA5) << "padded with the style's byte";
    }
}

TEST(KitLogLines, MatchesOnlyTheLineItNames)
{
    const std::string err = "\033[0;33;41m[ERROR TACHYX] tachyx_parser,1234: Could not x\033[0m\n";
    const std::string inf = "\033[0;32m[INF TACHYX] f         : started\033[0m\n";
    struct Case {
        const char *name;
        std::string got;
        loglines::Line want;
        bool match;
    };
    const Case cases[] = {
        {"error, any line number", err, loglines::error("tachyx_parser", "Could not x"), true},
        {"error, other text", err, loglines::error("tachyx_parser", "Could not y"), false},
        {"error, other function", err, loglines::error("tachyx_parse", "Could not x"), false},
        {"error without a line number", "\033[0;33;41m[ERROR TACHYX] tachyx_parser,: Could not x\033[0m\n",
         loglines::error("tachyx_parser", "Could not x"), false},
        {"error with a word for the number", "\033[0;33;41m[ERROR TACHYX] tachyx_parser,LINE: Could not x\033[0m\n",
         loglines::error("tachyx_parser", "Could not x"), false},
        {"error as another level", err, loglines::info("tachyx_parser", "Could not x"), false},
        {"short function padded to 10", inf, loglines::info("f", "started"), true},
        {"colour reset missing", "\033[0;32m[INF TACHYX] f         : started\n", loglines::info("f", "started"), false},
        {"plain, whole text", "Allocated EXT_TIMER number 0\n", loglines::plain("Allocated EXT_TIMER number 0\n"),
         true},
        {"plain, line feed missing", "Allocated EXT_TIMER number 0", loglines::plain("Allocated EXT_TIMER number 0\n"),
         false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(loglines::matches(c.got, c.want), c.match) << c.name;

    EXPECT_EQ(loglines::compare({inf, err},
                                {loglines::info("f", "started"), loglines::error("tachyx_parser", "Could not x")}),
              "");
    EXPECT_NE(loglines::compare({err, inf},
                                {loglines::info("f", "started"), loglines::error("tachyx_parser", "Could not x")}),
              "")
        << "order counts";
    EXPECT_EQ(loglines::compare({inf},
                                {loglines::info("f", "started"), loglines::error("tachyx_parser", "Could not x")},
                                0xFu & ~(1u << loglines::kError)),
              "")
        << "lines of a level that is off are not expected";
}

TEST(KitLogLines, ReadableTexts)
{
    const std::string line = "\033[0;35m[DBG TACHYX] f         : a\n\033[0m\n";
    EXPECT_EQ(loglines::printable(line), "\\e[0;35m[DBG TACHYX] f         : a\\n\\e[0m\\n");
    EXPECT_EQ(loglines::without_colour(line), "[DBG TACHYX] f         : a\n\n");
    EXPECT_EQ(loglines::without_colour("a\033[0;3"), "a") << "an unfinished code ends the text";
    EXPECT_EQ(loglines::without_colour("a\033b"), "a\033b") << "an escape that starts no code stays";
}

}  // namespace
