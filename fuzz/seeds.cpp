// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Writes the seed corpora of the fuzz targets, made from the test frames:
//   fuzz_seeds DIR   ->  DIR/parser/NAME and DIR/control/NAME
// The input formats are described at the top of fuzz_parser.cpp and
// fuzz_control.cpp.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kit/frames.h"

namespace {

using frames::Bytes;
using frames::Flow;

// Opening with "wb" truncates, so running the program again over the same directory replaces seeds
// of the same name but leaves other files there alone. A file that can't be opened ends the whole
// program with status 1, so the seeds after it are not written.
void write(const std::string &dir, const std::string &name, const Bytes &b)
{
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    // An empty vector may return a null data pointer, so the write is skipped for it. The file
    // itself already exists by then, with length zero.
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// ---------------------------------------------------------------- parser --
// Header: state, flags, type/phy selectors, raw16, raw32.
Bytes parser_seed(uint8_t state, uint8_t flags, uint8_t type_sel, uint8_t phy_sel, const Bytes &frame)
{
    // The header is nine bytes: state, flags, one selector byte, then six zero bytes for raw16 and
    // raw32. The type selector sits in the low four bits and the phy selector in the high four, so
    // type 1 with phy 2 gives 0x21. Both must stay below 16: a larger type would spill into the
    // phy bits, and the cast would cut off a larger phy.
    Bytes b = {state, flags, uint8_t(type_sel | phy_sel << 4), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The frame follows the header unchanged and without a length field, so a seed is nine bytes
    // longer than its frame.
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

// Builds the frames first, then pairs them with states, flags and selectors. Several frames, eth
// above all, are used more than once, so that two seeds can differ in the header bytes alone.
void parser_seeds(const std::string &dir)
{
    // One default flow serves all the frames below, so they differ in encapsulation, payload and
    // stream arguments but not in the flow.
    const Flow flow;
    const Bytes eth = frames::stream_frame(frames::eth(TACHYX_TYPE_IPV4), flow, 100, 1000, 128);
    const Bytes tagged = frames::stream_frame(frames::eth_switch_tagged(TACHYX_TYPE_IPV4), flow, 3, 100000, 96);
    const Bytes type_only = frames::stream_frame(frames::type_only(TACHYX_TYPE_IPV4), flow, 5, 100000);
    // With an empty byte list in place of the link header, nothing in front of the stream part
    // gives its type. The seeds that use this frame vary the type selector instead.
    const Bytes none = frames::stream_frame({}, flow, 7, 1000000);
    const Bytes qinq =
        frames::stream_frame(frames::cat({frames::eth(TACHYX_TYPE_8021AD),
                                          frames::encaps({TACHYX_TYPE_8021AD, TACHYX_TYPE_8021Q}, TACHYX_TYPE_IPV4)}),
                             flow, 2, 1000);
    const Bytes pppoe = frames::stream_frame(
        frames::cat({frames::eth(TACHYX_TYPE_PPPOE_SESSION), frames::pppoe(TACHYX_TYPE_PPP_IPV4)}), flow, 1, 20);
    const Bytes t8874 = frames::stream_frame(
        frames::cat({frames::eth(TACHYX_TYPE_TAG_8874), frames::tag8874(TACHYX_TYPE_IPV4)}), flow, 4, 19);
    const Bytes t888a = frames::stream_frame(
        frames::cat({frames::eth(TACHYX_TYPE_TAG_888A), frames::vlan(TACHYX_TYPE_IPV4)}), flow, 9, 1000);
    // Besides the type in the Ethernet header, the list holds 15 more 802.1Q entries before IPv4.
    // The next frame is the same with 16 entries, so the pair differs by exactly one level of
    // nesting.
    const Bytes deep = frames::stream_frame(
        frames::cat({frames::eth(TACHYX_TYPE_8021Q),
                     frames::encaps(std::vector<uint16_t>(15, TACHYX_TYPE_8021Q), TACHYX_TYPE_IPV4)}),
        flow, 1, 1000);
    const Bytes too_deep = frames::stream_frame(
        frames::cat({frames::eth(TACHYX_TYPE_8021Q),
                     frames::encaps(std::vector<uint16_t>(16, TACHYX_TYPE_8021Q), TACHYX_TYPE_IPV4)}),
        flow, 1, 1000);
    const Bytes plain = frames::udp_frame(frames::eth(TACHYX_TYPE_IPV4), flow, frames::plain_payload());
    // The reverse of the plain frame: the payload is a stream payload, but the last argument is 6,
    // the IP protocol number of TCP.
    const Bytes tcp = frames::udp_frame(frames::eth(TACHYX_TYPE_IPV4), flow, frames::stream_payload(1, 1), 6);
    // The length adds up the offsets from the start of the frame to the kbps field, so the copy
    // ends just before that field's first byte. The headers and the earlier payload bytes stay as
    // they are in eth.
    const Bytes short_rate =
        frames::prefix(eth, size_t(TACHYX_ETH_HEADER_BYTES) + TACHYX_IPV4_TO_PAYLOAD + TACHYX_STREAM_KBPS_OFFSET);

    // Seeds are numbered in the order of the put calls, here from seed_0 to seed_28. Adding a call
    // in the middle renames the seeds after it, so append new ones at the end if the names should
    // stay stable.
    int i = 0;
    auto put = [&](const Bytes &b) { write(dir, "seed_" + std::to_string(i++), b); };
    // Analyzer state, each kind and link header.
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x01, 1, 2, tagged));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x02, 2, 0, type_only));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x03, 3, 0, none));
    // The same frame as the seed before, with type selector 4 instead of 3 and the flags cleared.
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 4, 0, none));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, qinq));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x01, 0, 1, pppoe));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, t8874));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, t888a));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, deep));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, too_deep));
    // Cutting the Ethernet header also removes the first type field, so the type has to come from
    // selector 6.
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 6, 0,
                    Bytes(deep.begin() + TACHYX_ETH_HEADER_BYTES, deep.end())));  // type 802.1Q, no link header
    // Armed: CPU generator (device) and hardware generator, completion cases.
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x04, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x05, 1, 2, tagged));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x07, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x00, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x01, 1, 0, tagged));
    // The bits 0x10, 0x20 and 0x40 are first set alone. The next seeds repeat 0x40 and 0x20
    // together with 0x04, the bit carried by the CPU generator cases, giving 0x44 and 0x24.
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x10, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x20, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x40, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x44, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x24, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x04, 0, 0, short_rate));
    // Not taken, other states, levels off.
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, plain));
    put(parser_seed(TACHYX_STATE_ANALYZER, 0x00, 0, 0, tcp));
    put(parser_seed(TACHYX_STATE_ANALYZER + 1, 0x00, 0, 0, eth));  // no such state
    put(parser_seed(TACHYX_STATE_IDLE, 0x00, 0, 0, eth));
    put(parser_seed(TACHYX_STATE_GEN_RUNNING, 0x00, 0, 0, eth));
    // 0x0C is the armed CPU generator case, 0x04, with bit 0x08 added. This is the seed with
    // levels off.
    put(parser_seed(TACHYX_STATE_GEN_ARMED, 0x0C, 0, 0, eth));
}

// --------------------------------------------------------------- control --
enum Op : uint8_t {
    // These values are written into the seeds as the first byte of each operation, so changing one
    // changes what the seed files mean. The numbering has gaps at 1, 2 and 5.
    kParseStream = 0,
    kParseRaw = 3,
    kTicks = 4,
    kBlockedTick = 6,
    kState = 7,
    kGenEnable = 8,
    kGenDisable = 9,
    kAnEnable = 10,
    kAnDisable = 11,
    kResult = 12,
    kPolicy = 13,
    kInject = 14,
    kHwResult = 15,
    kTime = 16,
    kLevels = 17,
};

// parse_stream: link, flags, copies, kbps selector, pad.
Bytes stream(uint8_t link, uint8_t flags, uint8_t copies, uint8_t kbps_sel, uint8_t pad)
{
    // Always six bytes, the operation byte and five operands, so it can stand in an operation list
    // next to the literal ones.
    return {kParseStream, link, flags, copies, kbps_sel, pad};
}

// Each seed is a small script: one construct byte, then the operations back to back in the order
// they are listed. Nothing separates them, so an operation with an operand too few or too many
// shifts the meaning of the bytes after it.
void control_seeds(const std::string &dir)
{
    // Counts separately from the parser seeds, which go to another directory, so both sets start
    // at seed_0. The four buffer kinds take seed_0 to seed_3.
    int i = 0;
    auto put = [&](const std::vector<Bytes> &ops, uint8_t construct = 0) {
        // The braces make a vector holding this one byte, not a vector of that length. Most seeds
        // leave it at the default of 0.
        Bytes b = {construct};
        for (const auto &o : ops)
            b.insert(b.end(), o.begin(), o.end());
        write(dir, "seed_" + std::to_string(i++), b);
    };
    // A CPU generator run from a STREAM packet, each buffer kind.
    for (uint8_t kind = 0; kind < 4; ++kind)
        put({{kState, TACHYX_STATE_GEN_ARMED},
             stream(0, uint8_t(0x04 | kind), 5, 0, 64),
             {kTicks, 3},
             {kResult},
             {kGenDisable},
             {kResult}});
    // Switch-tagged frame, device refusing, then busy.
    put({{kState, TACHYX_STATE_GEN_ARMED},
         stream(1, 0x04, 7, 2, 0),
         {kPolicy, 1},
         {kTicks, 7},
         {kPolicy, 2},
         {kTicks, 7},
         {kResult},
         {kGenDisable}});
    // Hardware generator: success, failure, completion failures.
    put({{kState, TACHYX_STATE_GEN_ARMED},
         stream(0, 0x00, 3, 0, 0),
         {kState, TACHYX_STATE_GEN_ARMED},
         {kHwResult, 2},
         stream(0, 0x00, 3, 0, 0),
         {kState, TACHYX_STATE_GEN_ARMED},
         {kHwResult, 1},
         stream(0, 0x40, 3, 0, 0),
         {kState, TACHYX_STATE_GEN_ARMED},
         stream(0, 0x01, 3, 0, 0)});
    // An analyzer run with time passing.
    put({{kAnEnable, 0, 0, 0, 0},
         {kState, TACHYX_STATE_ANALYZER},
         stream(0, 0x00, 1, 0, 0),
         {kTime, 0, 0, 0, 0x10, 0},
         stream(2, 0x01, 1, 0, 0),
         {kTime, 0, 0, 0, 0x20, 0},
         stream(5, 0x03, 1, 0, 0),
         {kResult},
         {kAnDisable},
         {kResult}});
    // Analyzer families, double enable, disable twice.
    put({{kAnEnable, 0x05, 0, 0, 0},
         {kAnEnable, 0x04, 0, 0, 0},
         {kAnEnable, 0x0A, 0, 0, 0},
         {kAnEnable, 0x00, 0x03, 0x12, 0x34},
         {kAnEnable, 0x00, 0, 0, 0},
         {kAnDisable},
         {kAnDisable}});
    // Direct enables: bucket shapes, clone failures, failed start and stop.
    put({{kGenEnable, 0x00, 100, 0},
         {kTicks, 5},
         {kResult},
         {kGenDisable},
         {kGenEnable, 0x00, 100, 1},
         {kInject, 0x01},
         {kTicks, 2},
         {kGenDisable}});
    // The injection comes before the first enable here, while in the seed above it arrives when a
    // run is already enabled. The second injection falls between the ticks and the disable, and
    // further ticks follow that disable before the generator is enabled again.
    put({{kInject, 0x02},
         {kGenEnable, 0x00, 3, 0},
         {kTicks, 2},
         {kGenDisable},
         {kGenEnable, 0x00, 3, 0},
         {kTicks, 2},
         {kInject, 0x03},
         {kGenDisable},
         {kTicks, 2},
         {kGenEnable, 0x21, 7, 2},
         {kTicks, 3}});
    put({{kGenEnable, 0x63, 0xFE, 0}, {kTicks, 3}, {kGenDisable}, {kResult}});
    put({{kGenEnable, 0xA0, 5, 0}, {kTicks, 2}, {kGenDisable}});
    // A tick held inside the device, a dropped tick.
    put({{kGenEnable, 0x00, 7, 0}, {kBlockedTick}, {kTicks, 1}, {kBlockedTick}, {kGenDisable}});
    // Runs that never finish, released by destruction.
    put({{kState, TACHYX_STATE_GEN_ARMED}, stream(0, 0x04, 0xF2, 3, 0), {kTicks, 4}, {kGenDisable}}, 0x10);
    // Raw frames, levels off, invalid state.
    put({{kLevels, 0x00},
         {kState, TACHYX_STATE_ANALYZER},
         stream(0, 0x00, 1, 0, 0),
         {kParseRaw, 0x00, 0x00, 0x00, 4, 0x45, 0, 0, 28},
         {kLevels, 0x0F},
         {kState, TACHYX_STATE_ANALYZER + 1},
         stream(0, 0x00, 1, 0, 0)});
    // Failed constructions.
    for (uint8_t step = 12; step < 16; ++step)
        put({{kResult}}, step);
}

}  // namespace

// A wrong argument count returns 2, which differs from the status 1 of a file that can't be
// opened.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // The parent must be made before its two subdirectories, and mkdir creates only the last part
    // of a path, so whatever lies above DIR has to exist already. The results are not checked,
    // which lets an existing DIR be reused. A directory that is really missing shows up when the
    // first seed in it is opened.
    mkdir(root.c_str(), 0755);
    mkdir((root + "/parser").c_str(), 0755);
    mkdir((root + "/control").c_str(), 0755);
    parser_seeds(root + "/parser");
    control_seeds(root + "/control");
    return 0;
}
