/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Fixture and helpers shared by the parser suites: the layer constructed for
// each test, the frames and devices a test makes (released and destroyed at
// its end, before the leak check), the expected debug lines of the parser,
// and the switch that lets the suites run against the reduced configuration.
#ifndef TACHYX_TESTS_PARSER_FIXTURE_H
#define TACHYX_TESTS_PARSER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace parser_fixture {

using frames::Bytes;

constexpr uint32_t kSentinel = 0xDEADBEEFu;  // stands for "not written"

using loglines::fmt;

inline loglines::Line walk_line(uint32_t length, uint32_t payload_offset, uint32_t overhead, uint32_t phy)
{
    return loglines::debug("tachyx_parser", fmt("length %u, payload_offset %u, overhead %u, phy_overhead %u\n", length,
                                                payload_offset, overhead, phy));
}

inline loglines::Line start_line(const char *dev, uint32_t kbps, uint32_t copies, uint32_t zel, uint32_t total)
{
    return loglines::debug("tachyx_parser", fmt("dev %s, kbps %u, copies %u, zel_tag_length %u, total_length %u\n", dev,
                                                kbps, copies, zel, total));
}

// How a frame is held: a socket buffer (tag 0) or a fast buffer with the
// given tag and top 8 bits of its length word.
struct BufKind {
    const char *name;
    unsigned tag;
    uint8_t top8;
};
inline const BufKind kSkb{"Skb", 0, 0x00};
inline const BufKind kFast1{"Fast1", 1, 0x00};
inline const BufKind kFast3{"Fast3", 3, 0x00};
inline const BufKind kFast3Top{"Fast3TopFF", 3, 0xFF};

// The suites also run against the reduced configuration, where the CPU
// generator never starts and the analyzer functions do nothing; a case that
// needs either is skipped there, with the reason.
#ifdef TACHYX_CPU_REDUCED
constexpr bool kReduced = true;
#else
constexpr bool kReduced = false;
#endif
#define SKIP_IN_REDUCED_IF(cond, why)                                                                                  \
    do {                                                                                                               \
        if (parser_fixture::kReduced && (cond))                                                                        \
            GTEST_SKIP() << "reduced configuration: " << (why);                                                        \
    } while (0)

class ParserFixture : public LayerFixture {
  protected:
    void prepare_record() override
    {
        if (kReduced) {
            // Its construction leaves the record alone: start from the zero
            // record of a freshly loaded module.
            std::memset(tachyx_cpu_record(), 0, sizeof(tachyx_cpu_t));
        }
    }

    nbuff_t make(const BufKind &kind, const Bytes &frame)
    {
        return own(kind.tag == 0 ? host::make_skb(frame) : host::make_fkb(frame, kind.tag, kind.top8));
    }
    int parse(nbuff_t n, struct net_device *dev, uint16_t type, uint32_t phy = 0)
    {
        return tachyx_parser(n, dev, type, &key_, phy);
    }
    tachyx_cpu_analyzer_t &analyzer() { return rec_->analyzer; }
    tachyx_cpu_timer_t &timer() { return rec_->timer; }

    frames::Flow flow_{};
    tachyx_flow_key_t key_ = frames::key_of(flow_);
};

}  // namespace parser_fixture

#endif
