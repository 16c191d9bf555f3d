// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The parser's back half: the STREAM signature, the analyzer's accounting in
// state 3, the generator start in state 1 (the configuration read from the
// payload, the state moved to 2, the switch tag stripped for the CPU
// generator, the CPU or the hardware generator started), the completion of
// the frame in both paths, the invalid-state error, and every log line with
// its level switched on and off.
//
// Runs in the test's own thread, standing for the receive path; CPU generator
// runs are driven by manual ticks (host::tick()).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "cpu/tachyx_cpu_record.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "platform/zellog.h"
#include "tests/fixture.h"
#include "tests/parser_fixture.h"

namespace {

using frames::Bytes;
using namespace parser_fixture;

loglines::Line parser_error(const std::string &text) { return loglines::error("tachyx_parser", text); }

// The layer's microsecond timestamp of a time of day: 32-bit, wrapping.
uint32_t usec(uint64_t sec, uint64_t us) { return uint32_t(sec * 1000000u + us); }

const BufKind kFast2{"Fast2Top3C", 2, 0x3C};

std::string release_call(const BufKind &k) { return k.tag == 0 ? "dev_kfree_skb_thread" : "fkb_free"; }

size_t count_calls(const std::string &name)
{
    size_t n = 0;
    for (const auto &c : host::calls())
        n += c == name;
    return n;
}

class StreamTest : public parser_fixture::ParserFixture {
  protected:
    // Starts the CPU generator directly, with a template of its own.
    void enable_generator_directly(struct net_device *dev)
    {
        tachyx_generator_cfg_t cfg{1000, 2000, 0, 64};
        ASSERT_EQ(tachyx_cpu_generator_enable(&cfg, make(kSkb, frames::eth_stream(flow_, 0, 1000)), dev), 0);
    }
};

// ------------------------------------------------------------- signature ---

struct SignatureCase {
    const char *name;
    Bytes head;  // the payload's first 16 bytes: signature and the free byte
    bool stream;
};

std::vector<SignatureCase> signature_cases()
{
    auto bytes = [](const char *s) { return Bytes(s, s + 16); };
    return {
        {"Exact", bytes("STREAM.........\x00"), true},
        {"FreeByteFF", bytes("STREAM.........\xFF"), true},
        {"FreeByteFullStop", bytes("STREAM.........."), true},
        {"FreeByteLetter", bytes("STREAM.........S"), true},
        {"EightStopsThenLetter", bytes("STREAM........X\x00"), false},
        {"EightStopsThenZero", bytes("STREAM........\x00\x00"), false},
        {"EightStopsThenComma", bytes("STREAM........,."), false},
        {"LowerCase", bytes("stream.........\x00"), false},
        {"OneLowerLetter", bytes("STREAm.........\x00"), false},
        {"FirstLetterDiffers", bytes("XTREAM.........\x00"), false},
        {"CommaAmongStops", bytes("STREAM....,....\x00"), false},
        {"StopWithHighBit", bytes("STREAM.......\xAE.\x00"), false},
        {"ShiftedByOne", bytes(" STREAM........."), false},
        {"Zeros", Bytes(16, 0x00), false},
    };
}

class Signature : public StreamTest, public ::testing::WithParamInterface<SignatureCase> {};

std::string signature_name(const ::testing::TestParamInfo<SignatureCase> &info) { return info.param.name; }

// Byte for byte, case-sensitive, 15 bytes; the 16th is free. A frame that is
// no STREAM packet stores the overhead and is left alone in both states.
TEST_P(Signature, ComparedByteForByte)
{
    const SignatureCase &c = GetParam();
    Bytes payload = c.head;
    frames::put32(payload, 100);   // copies
    frames::put32(payload, 1000);  // kbps
    const Bytes frame = frames::udp_frame(frames::eth(0x0800), flow_, payload);
    for (uint32_t state : {TACHYX_STATE_ANALYZER, TACHYX_STATE_GEN_ARMED}) {
        SCOPED_TRACE(fmt("state %u", state));
        tachyx_g.state = state;
        tachyx_g.overhead = kSentinel;
        nbuff_t n = make(kSkb, frame);

        const int result = parse(n, nullptr, TACHYX_L2_ETH, 0);

        EXPECT_EQ(tachyx_g.overhead, 42u);
        if (c.stream) {
            EXPECT_EQ(result, 1);
            if (state == TACHYX_STATE_ANALYZER) {
                EXPECT_EQ(analyzer().rxPackets, 1u);
                EXPECT_FALSE(host::is_live(n));
            } else {
                EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
                EXPECT_EQ(host::hw_generator_calls().size(), 1u);
            }
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(tachyx_g.state, state);
            EXPECT_EQ(analyzer().rxPackets, 0u);
            EXPECT_TRUE(host::hw_generator_calls().empty());
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(host::nbuff_bytes(n), frame);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, Signature, ::testing::ValuesIn(signature_cases()), signature_name);

// ---------------------------------------------------- analyzer accounting ---

// First packet: rxFirstUsec only; later packets overwrite rxLastUsec; bytes
// are the length at entry (a switch-tagged frame is counted whole); the
// timestamps are 32-bit and wrap; each frame is released by its kind.
TEST_F(StreamTest, AnalyzerCountsAndTimestampsPackets)
{
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    ASSERT_EQ(analyzer().analyzerEnabled, 0u);  // counted all the same

    host::set_time(1000, 5);
    const Bytes first = frames::eth_stream(flow_, 1, 1000, 66);
    nbuff_t a = make(kSkb, first);
    EXPECT_EQ(parse(a, nullptr, TACHYX_L2_ETH, 20), 1);
    EXPECT_EQ(analyzer().rxPackets, 1u);
    EXPECT_EQ(analyzer().rxBytes, 66u);
    EXPECT_EQ(analyzer().rxFirstUsec, usec(1000, 5));
    EXPECT_EQ(analyzer().rxLastUsec, 0u);
    EXPECT_FALSE(host::is_live(a));
    EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(66, 42, 62, 20)}), "");

    host::set_time(1000, 700);
    const Bytes second = frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 1, 1000, 100);
    nbuff_t b = make(kFast3, second);
    EXPECT_EQ(parse(b, nullptr, TACHYX_L2_ETH_TAGGED, 0), 1);
    EXPECT_EQ(analyzer().rxPackets, 2u);
    EXPECT_EQ(analyzer().rxBytes, 166u);
    EXPECT_EQ(analyzer().rxFirstUsec, usec(1000, 5));
    EXPECT_EQ(analyzer().rxLastUsec, usec(1000, 700));
    EXPECT_FALSE(host::is_live(b));
    EXPECT_EQ(count_calls("skb_pull(4)"), 0u);

    // 4295 s is past 2^32 microseconds: the stamp wraps to 32704 + 1.
    host::set_time(4295, 1);
    const Bytes third = frames::eth_stream(flow_, 1, 1000, 90);
    nbuff_t c = make(kSkb, third);
    EXPECT_EQ(parse(c, nullptr, TACHYX_L2_ETH, 0), 1);
    EXPECT_EQ(analyzer().rxPackets, 3u);
    EXPECT_EQ(analyzer().rxBytes, 256u);
    EXPECT_EQ(analyzer().rxFirstUsec, usec(1000, 5));
    EXPECT_EQ(analyzer().rxLastUsec, 32705u);

    // The result record shows the counts (in the reduced configuration it
    // never does: all zeros, tested with that configuration's suite).
    if (!kReduced) {
        tachyx_cpu_result_t r;
        std::memset(&r, 0xA5, sizeof r);
        EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
        EXPECT_EQ(r.rx_packets, 3u);
        EXPECT_EQ(r.rx_bytes, 256u);
        EXPECT_EQ(r.rx_time_usec, 32705u - usec(1000, 5));
    }

    // Neither generator was touched, nor the state.
    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_ANALYZER));
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(timer().enabled, 0u);
}

// Counting wraps in 32 bits and goes on from counters already there.
TEST_F(StreamTest, AnalyzerCountersWrap)
{
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    analyzer().rxPackets = 0xFFFFFFFFu;
    analyzer().rxBytes = 0xFFFFFFF0u;
    analyzer().rxFirstUsec = 77;
    host::set_time(2, 3);
    nbuff_t n = make(kSkb, frames::eth_stream(flow_, 1, 1000, 80));

    EXPECT_EQ(parse(n, nullptr, TACHYX_L2_ETH, 0), 1);

    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_EQ(analyzer().rxBytes, 0x40u);
    EXPECT_EQ(analyzer().rxFirstUsec, 77u);
    EXPECT_EQ(analyzer().rxLastUsec, usec(2, 3));
}

// Counting does not follow the analyzer's enabled flag: before enable, while
// enabled and after disable (which cleared the counters) alike.
TEST_F(StreamTest, AnalyzerCountsWhateverItsEnabledFlag)
{
    SKIP_IN_REDUCED_IF(true, "analyzer disable clears no counters");
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    const Bytes frame = frames::eth_stream(flow_, 1, 1000, 70);
    auto count_one = [&]() { EXPECT_EQ(parse(make(kSkb, frame), nullptr, TACHYX_L2_ETH, 0), 1); };

    count_one();
    EXPECT_EQ(analyzer().rxPackets, 1u);

    tachyx_analyzer_cfg_t cfg = frames::analyzer_cfg_of(flow_);
    ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
    count_one();
    EXPECT_EQ(analyzer().rxPackets, 2u);
    EXPECT_EQ(analyzer().rxBytes, 140u);

    ASSERT_EQ(tachyx_cpu_analyzer_disable(), 0);
    EXPECT_EQ(analyzer().rxPackets, 0u);
    count_one();
    EXPECT_EQ(analyzer().rxPackets, 1u);
    EXPECT_EQ(analyzer().rxBytes, 70u);
}

class AnalyzerKinds : public StreamTest, public ::testing::WithParamInterface<BufKind> {};

std::string kind_name(const ::testing::TestParamInfo<BufKind> &info) { return info.param.name; }

// Release by kind: a socket buffer to dev_kfree_skb_thread, a fast buffer of
// any non-zero tag to fkb_free; the bytes counted are the length at entry
// (the low 24 bits of a fast buffer's length word). A frame that ends right
// after the signature is still counted.
TEST_P(AnalyzerKinds, CountedAndReleasedByKind)
{
    const BufKind &kind = GetParam();
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    const Bytes full = frames::eth_stream(flow_, 1, 1000, 80);
    const Bytes short_frame = frames::prefix(full, 14 + 28 + 15);
    uint32_t bytes = 0;
    for (const Bytes *frame : {&full, &short_frame}) {
        SCOPED_TRACE(fmt("length %zu", frame->size()));
        host::calls_clear();
        nbuff_t n = make(kind, *frame);

        EXPECT_EQ(parse(n, nullptr, TACHYX_L2_ETH, 0), 1);

        bytes += uint32_t(frame->size());
        EXPECT_EQ(analyzer().rxBytes, bytes);
        EXPECT_FALSE(host::is_live(n));
        EXPECT_EQ(count_calls(release_call(kind)), 1u);
        EXPECT_EQ(count_calls(kind.tag == 0 ? "fkb_free" : "dev_kfree_skb_thread"), 0u);
        EXPECT_EQ(count_calls("skb_bypass_hw_features"), 0u);
    }
    EXPECT_EQ(analyzer().rxPackets, 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnalyzerKinds, ::testing::Values(kSkb, kFast1, kFast2, kFast3, kFast3Top), kind_name);

// Frames longer than 2000 bytes count whole: the length at entry, however
// long (a fast buffer's length is the low 24 bits of its length word).
TEST_F(StreamTest, AnalyzerCountsLongFramesWhole)
{
    tachyx_g.state = TACHYX_STATE_ANALYZER;
    uint32_t bytes = 0, packets = 0;
    for (const BufKind &kind : {kSkb, kFast3Top}) {
        for (size_t length :
             {size_t(2001), size_t(2048), size_t(9018), size_t(65535), size_t(65536 + 14), size_t(1) << 20}) {
            SCOPED_TRACE(fmt("%s, length %zu", kind.name, length));
            const Bytes frame = frames::eth_stream(flow_, 1, 1000, length);
            ASSERT_EQ(frame.size(), length);
            nbuff_t n = make(kind, frame);

            EXPECT_EQ(parse(n, nullptr, TACHYX_L2_ETH, 0), 1);

            bytes += uint32_t(length);
            ++packets;
            EXPECT_EQ(analyzer().rxBytes, bytes);
            EXPECT_EQ(analyzer().rxPackets, packets);
            EXPECT_FALSE(host::is_live(n));
        }
    }
}

// The state is read again after the signature, and that read decides: a
// STREAM packet that passed the gate in one state is handled by the state it
// finds then. To change the state at exactly that point, the test puts the
// registry's module name in a page that faults when read: the parser reads
// it only when it prints the frame's debug line, which comes after the state
// the front half saw and before the read that decides; the fault handler
// changes the state, opens the page and returns, and the line is printed as
// usual. One thread, no timing.
class StateChangeTrap {
  public:
    explicit StateChangeTrap(uint32_t next_state)
    {
        size_ = size_t(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        page_ = static_cast<char *>(p);
        std::strcpy(page_, host::kLogModuleName);
        next_state_ = next_state;
        hits_ = 0;
        entry_ = const_cast<zelLog_entry_t *>(zelLog_logIsEnabled(TACHYX_LOG_ID, ZELLOG_LEVEL_DEBUG));
        if (entry_ == nullptr)
            return;
        struct sigaction sa {};
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSEGV, &sa, &old_) != 0)
            return;
        installed_ = true;
        name_ = entry_->name;
        entry_->name = page_;
        armed_ = mprotect(page_, size_, PROT_NONE) == 0;
    }
    ~StateChangeTrap()
    {
        if (installed_) {
            entry_->name = name_;
            sigaction(SIGSEGV, &old_, nullptr);
        }
        if (page_ != nullptr)
            munmap(page_, size_);
        page_ = nullptr;
    }
    bool armed() const { return armed_; }
    unsigned hits() const { return hits_; }

  private:
    static void handler(int, siginfo_t *si, void *)
    {
        const char *a = static_cast<const char *>(si->si_addr);
        if (page_ != nullptr && a >= page_ && a < page_ + size_) {
            __atomic_store_n(&tachyx_g.state, next_state_, __ATOMIC_RELAXED);
            mprotect(page_, size_, PROT_READ);
            hits_ = hits_ + 1;
            return;
        }
        sigaction(SIGSEGV, &old_, nullptr);  // not ours: fault again, as before the trap
    }

    static inline char *page_ = nullptr;
    static inline size_t size_ = 0;
    static inline uint32_t next_state_ = 0;
    static inline volatile sig_atomic_t hits_ = 0;
    static inline struct sigaction old_ {
    };
    zelLog_entry_t *entry_ = nullptr;
    const char *name_ = nullptr;
    bool installed_ = false;
    bool armed_ = false;
};

struct StateChangeCase {
    const char *name;
    uint32_t before, after;  // at the gate, at the read that decides
    enum { Counted, HwStarted, Invalid } outcome;
};
class StateReadAgain : public StreamTest, public ::testing::WithParamInterface<StateChangeCase> {};

TEST_P(StateReadAgain, DecidesTheOutcome)
{
    const StateChangeCase &c = GetParam();
    host::set_time(77, 5);
    const Bytes frame = frames::eth_stream(flow_, 3, 5000, 80);
    nbuff_t n = make(kSkb, frame);
    tachyx_g.state = c.before;
    host::log_clear();
    int result;
    {
        StateChangeTrap trap(c.after);
        ASSERT_TRUE(trap.armed());
        result = parse(n, nullptr, TACHYX_L2_ETH, 0);
        EXPECT_EQ(trap.hits(), 1u) << "the state changed once, at the debug line";
    }

    std::vector<loglines::Line> want = {walk_line(80, 42, 42, 0)};
    switch (c.outcome) {
    case StateChangeCase::Counted:
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tachyx_g.state, c.after);
        EXPECT_EQ(analyzer().rxPackets, 1u);
        EXPECT_EQ(analyzer().rxBytes, 80u);
        EXPECT_EQ(analyzer().rxFirstUsec, usec(77, 5));
        EXPECT_FALSE(host::is_live(n));
        EXPECT_TRUE(host::hw_generator_calls().empty());
        break;
    case StateChangeCase::HwStarted:
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
        ASSERT_EQ(host::hw_generator_calls().size(), 1u);
        EXPECT_EQ(host::hw_generator_calls()[0].copies, 3u);
        EXPECT_EQ(host::hw_generator_calls()[0].kbps, 5000u);
        EXPECT_EQ(analyzer().rxPackets, 0u);
        want.push_back(start_line("(null)", 5000, 3, 0, 80));
        break;
    case StateChangeCase::Invalid:
        EXPECT_EQ(result, 0);
        EXPECT_EQ(tachyx_g.state, c.after);
        EXPECT_EQ(analyzer().rxPackets, 0u);
        EXPECT_TRUE(host::is_live(n));
        EXPECT_EQ(host::nbuff_bytes(n), frame);
        EXPECT_TRUE(host::hw_generator_calls().empty());
        want.push_back(loglines::error("tachyx_parser", fmt("Invalid STREAM Packet: state %u", c.after)));
        break;
    }
    EXPECT_EQ(loglines::compare(host::log_texts(), want), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StateReadAgain,
    ::testing::Values(
        StateChangeCase{"ArmedThenAnalyzing", TACHYX_STATE_GEN_ARMED, TACHYX_STATE_ANALYZER, StateChangeCase::Counted},
        StateChangeCase{"NoSuchStateThenAnalyzing", TACHYX_STATE_ANALYZER + 1, TACHYX_STATE_ANALYZER,
                        StateChangeCase::Counted},
        StateChangeCase{"NoSuchStateThenArmed", TACHYX_STATE_ANALYZER + 1, TACHYX_STATE_GEN_ARMED,
                        StateChangeCase::HwStarted},
        StateChangeCase{"ArmedThenRunning", TACHYX_STATE_GEN_ARMED, TACHYX_STATE_GEN_RUNNING, StateChangeCase::Invalid},
        StateChangeCase{"ArmedThenIdle", TACHYX_STATE_GEN_ARMED, TACHYX_STATE_IDLE, StateChangeCase::Invalid},
        StateChangeCase{"NoSuchStateThenAnother", TACHYX_STATE_ANALYZER + 1, 100, StateChangeCase::Invalid}),
    [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------- generator start ---

struct StartCase {
    const char *name;
    uint16_t type;
    Bytes headers;  // before the IPv4 header
    uint32_t zel;
    uint32_t copies;
    uint32_t kbps;
    uint32_t phy;
    bool cpu;  // a transmit device is given
    BufKind kind;
    size_t total;  // frame length
};

std::string start_name(const ::testing::TestParamInfo<StartCase> &info) { return info.param.name; }

std::vector<StartCase> start_cases()
{
    using namespace frames;
    const Bytes e = eth(0x0800), t = eth_switch_tagged(0x0800);
    const Bytes qq = cat({eth(0x8100), vlan(0x8100), vlan(0x0800)});
    const Bytes pp = cat({eth(0x8864), pppoe(0x0021)});
    return {
        // 00 00 00 64 and 00 00 03 E8: 100 copies at 1000 kbps.
        {"HwEth", TACHYX_L2_ETH, e, 0, 100, 1000, 20, false, kSkb, 66},
        // Every byte distinct, so that a swapped or shifted read shows.
        {"HwEthDistinctBytes", TACHYX_L2_ETH, e, 0, 0x01020304u, 0xA1B2C3D4u, 0, false, kSkb, 80},
        {"HwSwitchTagKeepsTag", TACHYX_L2_ETH_TAGGED, t, 4, 100, 1000, 20, false, kSkb, 72},
        {"HwPppoe", TACHYX_L2_ETH, pp, 0, 7, 250000, 8, false, kSkb, 90},
        {"HwNoLinkHeader", TACHYX_L2_NONE, {}, 0, 9, 64, 38, false, kSkb, 60},
        {"HwPhyWraps", TACHYX_L2_ETH_TAGGED, t, 4, 1, 1, 0xFFFFFFFFu, false, kSkb, 70},
        {"CpuEthNoCopies", TACHYX_L2_ETH, e, 0, 0, 1000, 20, true, kSkb, 66},
        {"CpuEthThreeCopies", TACHYX_L2_ETH, e, 0, 3, 100000, 20, true, kSkb, 68},
        {"CpuSwitchTagNoCopies", TACHYX_L2_ETH_TAGGED, t, 4, 0, 1000, 20, true, kSkb, 70},
        {"CpuSwitchTagTwoCopies", TACHYX_L2_ETH_TAGGED, t, 4, 2, 100000, 24, true, kSkb, 96},
        {"CpuSwitchTagFast", TACHYX_L2_ETH_TAGGED, t, 4, 2, 100000, 0, true, kFast3Top, 72},
        {"CpuSwitchTagQFast", TACHYX_L2_ETH_TAGGED, cat({eth_switch_tagged(0x8100), vlan(0x0800)}), 4, 1, 100000, 0,
         true, kFast3, 80},
        {"CpuDoubleTagged", TACHYX_L2_ETH, qq, 0, 2, 100000, 20, true, kSkb, 76},
        {"CpuFirstType8100", wire16(0x8100), vlan(0x0800), 0, 0, 50, 20, true, kSkb, 60},
        {"CpuFastNoCopies", TACHYX_L2_ETH, e, 0, 0, 1000000, 20, true, kFast3, 66},
    };
}

class GeneratorStart : public StreamTest, public ::testing::WithParamInterface<StartCase> {};

// A STREAM packet in state 1: the configuration {kbps, 2000, copies,
// length + phy - switch tag} from the payload, state 2, the debug line with
// the device's name or "(null)", then the generator of the path: the CPU
// generator holds the frame (switch tag stripped) as its template and sends
// byte-identical clones of it; the hardware generator gets the record and
// the frame stays as it was.
TEST_P(GeneratorStart, ConfigurationAndTemplate)
{
    const StartCase &c = GetParam();
    SKIP_IN_REDUCED_IF(c.cpu, "the CPU generator never starts");
    const Bytes frame = frames::stream_frame(c.headers, flow_, c.copies, c.kbps, c.total);
    ASSERT_EQ(frame.size(), c.total);
    struct net_device *dev = c.cpu ? device("lan4") : nullptr;
    const uint32_t length = uint32_t(frame.size());
    const uint32_t total_length = length + c.phy - c.zel;
    const uint32_t po = uint32_t(c.headers.size()) + 28;
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    tachyx_g.cpu_generator = kSentinel;
    nbuff_t n = make(c.kind, frame);

    EXPECT_EQ(parse(n, dev, c.type, c.phy), 1);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.overhead, po + c.phy - c.zel);
    EXPECT_EQ(analyzer().rxPackets, 0u);
    const std::vector<std::string> log = host::log_texts();
    const loglines::Line walk = walk_line(length, po, po + c.phy - c.zel, c.phy);
    const loglines::Line start = start_line(c.cpu ? "lan4" : "(null)", c.kbps, c.copies, c.zel, total_length);

    if (!c.cpu) {
        EXPECT_EQ(tachyx_g.cpu_generator, 0u);
        const auto calls = host::hw_generator_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kbps, c.kbps);
        EXPECT_EQ(calls[0].burst_bytes, 2000u);
        EXPECT_EQ(calls[0].copies, c.copies);
        EXPECT_EQ(calls[0].total_length, total_length);
        EXPECT_EQ(loglines::compare(log, {walk, start}), "");
        // Passed through the hardware path's completion, not released.
        EXPECT_TRUE(host::is_live(n));
        EXPECT_EQ(host::nbuff_bytes(n), frame);
        EXPECT_EQ(count_calls("skb_bypass_hw_features"), 1u);
        EXPECT_EQ(count_calls("skb_pull(4)"), 0u);
        EXPECT_EQ(timer().enabled, 0u);
        host::release(n);
        return;
    }

    EXPECT_EQ(tachyx_g.cpu_generator, 1u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(loglines::matches(log[0], walk)) << loglines::printable(log[0]);
    EXPECT_TRUE(loglines::matches(log[1], start)) << loglines::printable(log[1]);
    for (size_t i = 2; i < log.size(); ++i)
        EXPECT_EQ(log[i].find("tachyx_parser"), std::string::npos) << loglines::printable(log[i]);

    const Bytes expected = c.zel ? frames::without_switch_tag(frame) : frame;
    EXPECT_EQ(timer().enabled, 1u);
    EXPECT_EQ(timer().nbuff, n);
    EXPECT_EQ(timer().dev, dev);
    EXPECT_EQ(timer().copies, c.copies);
    EXPECT_EQ(timer().totalLength, total_length);
    // burst_bytes 2000 shows in the bucket: tokens + 2000, at least 1600.
    const uint32_t tokens = uint32_t(c.kbps * 125u) / 2500u;
    EXPECT_EQ(timer().bucketSize, std::max(tokens + 2000u, 1600u));
    EXPECT_EQ(host::device_refcount(dev), 1);
    EXPECT_TRUE(host::is_live(n));
    EXPECT_EQ(host::nbuff_bytes(n), expected);
    if (c.zel) {
        EXPECT_EQ(count_calls("skb_pull(4)"), c.kind.tag == 0 ? 1u : 0u);
        if (c.kind.tag != 0) {
            EXPECT_EQ(nbuff_fkb(n)->len_word >> 24, c.kind.top8);
        }
    }
    EXPECT_EQ(count_calls("skb_bypass_hw_features"), c.kind.tag == 0 ? 1u : 0u);

    if (c.copies > 0) {
        ASSERT_TRUE(host::tick());
        EXPECT_EQ(timer().copies, 0u);
        const auto sent = host::device_frames(dev);
        ASSERT_EQ(sent.size(), c.copies);
        for (const auto &s : sent)
            EXPECT_EQ(s.bytes, expected);
    }
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(n));
    EXPECT_EQ(host::device_refcount(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(Packets, GeneratorStart, ::testing::ValuesIn(start_cases()), start_name);

// The received frame may itself be a fast-buffer clone. Stripping its switch
// tag moves the clone's own view of the data, not its master's: every copy
// sent must be that stripped frame, not the master's bytes with 4 stale ones
// in front.
TEST_F(StreamTest, StrippedFastBufferCloneTemplateSendsTheStrippedFrame)
{
    SKIP_IN_REDUCED_IF(true, "the CPU generator never starts");
    const Bytes frame = frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 3, 100000, 96);
    struct net_device *dev = device("lan4");
    nbuff_t master = make(kFast3, frame);
    nbuff_t clone = own(__nbuff_clone(master));
    ASSERT_NE(clone, nullptr);
    host::release(master);  // the clone keeps the data alive
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;

    ASSERT_EQ(parse(clone, dev, TACHYX_L2_ETH_TAGGED), 1);
    const Bytes expected = frames::without_switch_tag(frame);
    EXPECT_EQ(host::nbuff_bytes(clone), expected);
    ASSERT_TRUE(host::tick());
    const auto sent = host::device_frames(dev);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto &s : sent) {
        EXPECT_EQ(s.length, expected.size());
        EXPECT_EQ(s.bytes, expected);
    }
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(clone));
}

// ------------------------------------------------- failures to start ---

enum class CpuFailure { AlreadyEnabled, TimerStart, NeverFinishes };

struct CpuFailureCase {
    const char *name;
    CpuFailure failure;
    bool tagged;
    BufKind kind;
};

class CpuStartFails : public StreamTest, public ::testing::WithParamInterface<CpuFailureCase> {};

std::string cpu_failure_name(const ::testing::TestParamInfo<CpuFailureCase> &info) { return info.param.name; }

// The CPU generator does not start: the error line, result 0, the frame not
// released but stripped of its switch tag, state 2 and cpu_generator 1; the
// next STREAM packet is turned away at the gate.
TEST_P(CpuStartFails, ErrorFrameKeptAndStateRunning)
{
    const CpuFailureCase &c = GetParam();
    SKIP_IN_REDUCED_IF(c.failure == CpuFailure::AlreadyEnabled, "the CPU generator cannot be enabled");
    struct net_device *dev = device();
    if (c.failure == CpuFailure::AlreadyEnabled)
        enable_generator_directly(dev);
    else if (c.failure == CpuFailure::TimerStart)
        host::inject("ext_timer_start");
    const int refs_before = host::device_refcount(dev);
    const nbuff_t template_before = timer().nbuff;
    host::log_clear();
    // A run that would never finish: 100 copies and no tokens (19 kbit/s).
    const uint32_t copies = c.failure == CpuFailure::NeverFinishes ? 100 : 0;
    const uint32_t kbps = c.failure == CpuFailure::NeverFinishes ? 19 : 1000;
    const Bytes frame = c.tagged ? frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, copies, kbps, 70)
                                 : frames::eth_stream(flow_, copies, kbps, 66);
    const uint16_t type = c.tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH;
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    nbuff_t n = make(c.kind, frame);

    EXPECT_EQ(parse(n, dev, type, 0), 0);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, 1u);
    EXPECT_TRUE(host::is_live(n));
    EXPECT_EQ(host::nbuff_bytes(n), c.tagged ? frames::without_switch_tag(frame) : frame);
    EXPECT_EQ(host::device_refcount(dev), refs_before);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    const auto log = host::log_texts();
    ASSERT_GE(log.size(), 3u);
    EXPECT_TRUE(loglines::matches(log.back(), parser_error("Could not tachyx_cpu_generator_enable")))
        << loglines::printable(log.back());
    if (c.failure == CpuFailure::NeverFinishes && !kReduced) {
        const loglines::Line refusal = loglines::error(
            "tachyx_cpu_generator_enable",
            "CPU Generator run would never finish: copies 100, total_length 66, bucketSize 2000, tokens 0");
        EXPECT_TRUE(loglines::matches(log[log.size() - 2], refusal)) << loglines::printable(log[log.size() - 2]);
        EXPECT_EQ(timer().copies, 0u) << "no field written";
        EXPECT_EQ(timer().nbuff, nullptr);
    }
    if (c.failure == CpuFailure::AlreadyEnabled) {
        EXPECT_EQ(timer().enabled, 1u);
        EXPECT_EQ(timer().nbuff, template_before);
    } else {
        EXPECT_EQ(timer().enabled, 0u);
    }

    // Turned away at the gate from now on: nothing read, counted or logged.
    host::log_clear();
    const Bytes next_frame = frames::eth_stream(flow_, 0, 1000, 64);
    nbuff_t next = make(kSkb, next_frame);
    tachyx_g.overhead = kSentinel;
    EXPECT_EQ(parse(next, dev, TACHYX_L2_ETH, 0), 0);
    EXPECT_EQ(tachyx_g.overhead, kSentinel);
    EXPECT_TRUE(host::log_texts().empty());
    EXPECT_TRUE(host::is_live(next));
    EXPECT_EQ(host::nbuff_bytes(next), next_frame);
    EXPECT_EQ(host::device_refcount(dev), refs_before);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CpuStartFails,
    ::testing::Values(CpuFailureCase{"AlreadyEnabled", CpuFailure::AlreadyEnabled, false, kSkb},
                      CpuFailureCase{"AlreadyEnabledSwitchTag", CpuFailure::AlreadyEnabled, true, kSkb},
                      CpuFailureCase{"AlreadyEnabledSwitchTagFast", CpuFailure::AlreadyEnabled, true, kFast3},
                      CpuFailureCase{"TimerStart", CpuFailure::TimerStart, false, kSkb},
                      CpuFailureCase{"TimerStartSwitchTag", CpuFailure::TimerStart, true, kSkb},
                      CpuFailureCase{"TimerStartSwitchTagFast", CpuFailure::TimerStart, true, kFast3Top},
                      CpuFailureCase{"NeverFinishes", CpuFailure::NeverFinishes, false, kSkb},
                      CpuFailureCase{"NeverFinishesSwitchTagFast", CpuFailure::NeverFinishes, true, kFast3}),
    cpu_failure_name);

// The hardware generator refuses (any non-zero result): the error line,
// result 0, the frame untouched (a switch tag kept), state 2, cpu_generator 0.
TEST_F(StreamTest, HwStartFails)
{
    struct Case {
        int hw_result;
        bool tagged;
        BufKind kind;
    };
    for (const Case &c : {Case{1, false, kSkb}, Case{-1, true, kSkb}, Case{-22, true, kFast3}}) {
        SCOPED_TRACE(fmt("hw result %d, %s, %s", c.hw_result, c.tagged ? "switch tag" : "plain", c.kind.name));
        host::hw_generator_result(c.hw_result);
        host::log_clear();
        host::calls_clear();
        const size_t hw_before = host::hw_generator_calls().size();
        const Bytes frame = c.tagged ? frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 5, 800, 70)
                                     : frames::eth_stream(flow_, 5, 800, 66);
        const uint32_t zel = c.tagged ? 4 : 0;
        const uint32_t po = c.tagged ? 46 : 42;
        tachyx_g.state = TACHYX_STATE_GEN_ARMED;
        tachyx_g.cpu_generator = kSentinel;
        nbuff_t n = make(c.kind, frame);

        EXPECT_EQ(parse(n, nullptr, c.tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH, 10), 0);

        EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
        EXPECT_EQ(tachyx_g.cpu_generator, 0u);
        ASSERT_EQ(host::hw_generator_calls().size(), hw_before + 1);
        EXPECT_EQ(host::hw_generator_calls().back().total_length, uint32_t(frame.size()) + 10 - zel);
        EXPECT_TRUE(host::is_live(n));
        EXPECT_EQ(host::nbuff_bytes(n), frame);
        EXPECT_EQ(count_calls("skb_bypass_hw_features"), 0u);
        const uint32_t len = uint32_t(frame.size());
        EXPECT_EQ(loglines::compare(host::log_texts(), {walk_line(len, po, po + 10 - zel, 10),
                                                        start_line("(null)", 800, 5, zel, len + 10 - zel),
                                                        parser_error("Could not tachyx_hw_generator_enable")}),
                  "");
        EXPECT_EQ(timer().enabled, 0u);
    }
}

// ------------------------------------------------------------ completion ---

enum class Fault { None, Bypass, Next };

struct CompletionCase {
    const char *name;
    bool cpu;
    BufKind kind;
    Fault fault;
    int result;
    bool released_by_parser;
};

class Completion : public StreamTest, public ::testing::WithParamInterface<CompletionCase> {};

std::string completion_name(const ::testing::TestParamInfo<CompletionCase> &info) { return info.param.name; }

// After a generator has started: the hardware path releases a fast buffer
// (tag 3) and a socket buffer in a list, and fails; it fails without release
// when skb_bypass_hw_features fails. The CPU path never releases its
// template: a fast buffer completes, a socket buffer in a list or failing the
// bypass reports the failure and stays the template until disable.
TEST_P(Completion, OutcomeOfEachPath)
{
    const CompletionCase &c = GetParam();
    SKIP_IN_REDUCED_IF(c.cpu, "the CPU generator never starts");
    struct net_device *dev = c.cpu ? device() : nullptr;
    static struct sk_buff in_list {
    };
    const Bytes frame = frames::eth_stream(flow_, 0, 1000, 64);
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    nbuff_t n = make(c.kind, frame);
    if (c.fault == Fault::Bypass)
        host::inject("skb_bypass_hw_features", 1);
    if (c.fault == Fault::Next)
        host::set_skb_next(n, &in_list);
    host::calls_clear();

    EXPECT_EQ(parse(n, dev, TACHYX_L2_ETH, 0), c.result);

    EXPECT_EQ(tachyx_g.state, uint32_t(TACHYX_STATE_GEN_RUNNING));
    EXPECT_EQ(tachyx_g.cpu_generator, c.cpu ? 1u : 0u);
    EXPECT_EQ(count_calls("skb_bypass_hw_features"), c.kind.tag == 3 ? 0u : 1u);
    EXPECT_EQ(host::is_live(n), !c.released_by_parser);
    EXPECT_EQ(count_calls(release_call(c.kind)), c.released_by_parser ? 1u : 0u);
    const auto log = host::log_texts();
    ASSERT_FALSE(log.empty());
    const bool error_last = loglines::matches(log.back(), parser_error("Could not tachyx_complete_packet"));
    EXPECT_EQ(error_last, c.result == -1) << loglines::printable(log.back());
    if (!c.cpu) {
        EXPECT_EQ(host::hw_generator_calls().size(), 1u);
        EXPECT_EQ(log.size(), c.result == -1 ? 3u : 2u);
        if (host::is_live(n)) {
            EXPECT_EQ(host::nbuff_bytes(n), frame);
            if (c.fault == Fault::Next)
                host::set_skb_next(n, nullptr);
            host::release(n);
        }
        return;
    }
    // The run goes on with the frame as its template; disable releases it.
    EXPECT_EQ(timer().enabled, 1u);
    EXPECT_EQ(timer().nbuff, n);
    EXPECT_EQ(host::nbuff_bytes(n), frame);
    if (c.fault == Fault::Next)
        host::set_skb_next(n, nullptr);
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(n));
    EXPECT_EQ(host::device_refcount(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Completion,
    ::testing::Values(CompletionCase{"HwSkb", false, kSkb, Fault::None, 1, false},
                      CompletionCase{"HwFast", false, kFast3, Fault::None, -1, true},
                      CompletionCase{"HwFastTopBits", false, kFast3Top, Fault::None, -1, true},
                      CompletionCase{"HwSkbBypassFails", false, kSkb, Fault::Bypass, -1, false},
                      CompletionCase{"HwSkbInList", false, kSkb, Fault::Next, -1, true},
                      // Completion takes only tag 3 for a fast buffer: one
                      // named with tag 1 goes the socket-buffer way.
                      CompletionCase{"HwFastTag1BypassFails", false, kFast1, Fault::Bypass, -1, false},
                      CompletionCase{"CpuSkb", true, kSkb, Fault::None, 1, false},
                      CompletionCase{"CpuFast", true, kFast3, Fault::None, 1, false},
                      CompletionCase{"CpuFastTopBits", true, kFast3Top, Fault::None, 1, false},
                      CompletionCase{"CpuSkbBypassFails", true, kSkb, Fault::Bypass, -1, false},
                      CompletionCase{"CpuSkbInList", true, kSkb, Fault::Next, -1, false},
                      CompletionCase{"CpuFastTag1BypassFails", true, kFast1, Fault::Bypass, -1, false}),
    completion_name);

// --------------------------------------------------------- invalid state ---

// A STREAM packet in a state of 4 or more: the invalid-state error with that
// value, result 0, the overhead stored and nothing else changed.
TEST_F(StreamTest, InvalidStateReported)
{
    struct net_device *dev = device();
    const Bytes frame = frames::eth_stream(flow_, 3, 1000, 70);
    // No such state: one past the last, and far beyond.
    for (uint32_t state : {TACHYX_STATE_ANALYZER + 1u, 5u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (struct net_device *d : {static_cast<struct net_device *>(nullptr), dev}) {
            SCOPED_TRACE(fmt("state %u, %s", state, d ? "device" : "no device"));
            tachyx_g.state = state;
            tachyx_g.overhead = kSentinel;
            tachyx_g.cpu_generator = kSentinel;
            host::log_clear();
            nbuff_t n = make(kSkb, frame);

            EXPECT_EQ(parse(n, d, TACHYX_L2_ETH, 6), 0);

            EXPECT_EQ(tachyx_g.state, state);
            EXPECT_EQ(tachyx_g.overhead, 48u);
            EXPECT_EQ(tachyx_g.cpu_generator, kSentinel);
            EXPECT_TRUE(host::is_live(n));
            EXPECT_EQ(host::nbuff_bytes(n), frame);
            EXPECT_EQ(
                loglines::compare(host::log_texts(), {walk_line(70, 42, 48, 6),
                                                      parser_error(fmt("Invalid STREAM Packet: state %u", state))}),
                "");
            host::release(n);
        }
    }
    EXPECT_EQ(analyzer().rxPackets, 0u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
    EXPECT_EQ(timer().enabled, 0u);
    EXPECT_EQ(host::device_refcount(dev), 0);
}

// The device's name is printed whole in the generator's debug line.
TEST_F(StreamTest, StartLineNamesTheDevice)
{
    SKIP_IN_REDUCED_IF(true, "the CPU generator never starts");
    struct net_device *dev = device("veth-long-name1");
    tachyx_g.state = TACHYX_STATE_GEN_ARMED;
    const Bytes frame = frames::eth_stream(flow_, 0, 123456, 66);

    EXPECT_EQ(parse(make(kSkb, frame), dev, TACHYX_L2_ETH, 0), 1);

    const auto log = host::log_texts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(loglines::matches(log[1], start_line("veth-long-name1", 123456, 0, 0, 66)))
        << loglines::printable(log[1]);
}

// ------------------------------------------------------------ levels off ---

// What a scenario leaves behind, apart from its log lines.
struct Outcome {
    int result = 0;
    uint32_t state = TACHYX_STATE_IDLE;
    uint32_t cpu_generator = 0;
    uint32_t overhead = 0;
    uint32_t rx_packets = 0;
    uint32_t rx_bytes = 0;
    uint32_t rx_first = 0;
    bool live = false;
    Bytes bytes;
    size_t hw_calls = 0;
    uint32_t enabled = 0;
    bool is_template = false;
    int disable_result = 0;
    bool live_after_disable = false;
    std::vector<std::string> lines;
};

bool same_effects(const Outcome &a, const Outcome &b)
{
    return a.result == b.result && a.state == b.state && a.cpu_generator == b.cpu_generator &&
           a.overhead == b.overhead && a.rx_packets == b.rx_packets && a.rx_bytes == b.rx_bytes &&
           a.rx_first == b.rx_first && a.live == b.live && a.bytes == b.bytes && a.hw_calls == b.hw_calls &&
           a.enabled == b.enabled && a.is_template == b.is_template && a.disable_result == b.disable_result &&
           a.live_after_disable == b.live_after_disable;
}

// The registry level of a line, or -1 for a line printed without it.
int level_of(const std::string &line)
{
    if (line.rfind("\033[0;33;41m[ERROR ", 0) == 0)
        return 0;
    if (line.rfind("\033[0;32m[INF ", 0) == 0)
        return 2;
    if (line.rfind("\033[0;35m[DBG ", 0) == 0)
        return 3;
    return -1;
}

enum class Scenario {
    AnalyzerCount,
    NotStream,
    CpuStartTagged,
    CpuAlreadyEnabled,
    HwStart,
    HwFails,
    HwCompletionFails,
    InvalidState,
};

struct LevelCase {
    const char *name;
    Scenario scenario;
};

class LevelsOff : public StreamTest, public ::testing::WithParamInterface<std::tuple<LevelCase, int>> {
  protected:
    // Runs the scenario from a clean start and leaves nothing behind.
    Outcome run(Scenario s)
    {
        Outcome o;
        struct net_device *dev = nullptr;
        uint16_t type = TACHYX_L2_ETH;
        Bytes frame = frames::eth_stream(flow_, 0, 1000, 64);
        BufKind kind = kSkb;
        tachyx_g.state = TACHYX_STATE_GEN_ARMED;
        tachyx_g.overhead = kSentinel;
        tachyx_g.cpu_generator = kSentinel;
        std::memset(&analyzer(), 0, sizeof(tachyx_cpu_analyzer_t));
        host::hw_generator_result(0);
        host::set_time(50, 60);
        switch (s) {
        case Scenario::AnalyzerCount: tachyx_g.state = TACHYX_STATE_ANALYZER; break;
        case Scenario::NotStream:
            tachyx_g.state = TACHYX_STATE_ANALYZER;
            frame = frames::udp_frame(frames::eth(0x0800), flow_, frames::plain_payload(30));
            break;
        case Scenario::CpuStartTagged:
            dev = dev_;
            type = TACHYX_L2_ETH_TAGGED;
            frame = frames::stream_frame(frames::eth_switch_tagged(0x0800), flow_, 0, 1000, 70);
            break;
        case Scenario::CpuAlreadyEnabled:
            dev = dev_;
            enable_generator_directly(dev_);
            break;
        case Scenario::HwStart: break;
        case Scenario::HwFails: host::hw_generator_result(1); break;
        case Scenario::HwCompletionFails: kind = kFast3; break;
        case Scenario::InvalidState:
            tachyx_g.state = TACHYX_STATE_ANALYZER + 1;  // no such state
            break;
        }
        host::log_clear();
        const size_t hw_before = host::hw_generator_calls().size();
        nbuff_t n = make(kind, frame);

        o.result = parse(n, dev, type, 12);

        o.state = tachyx_g.state;
        o.cpu_generator = tachyx_g.cpu_generator;
        o.overhead = tachyx_g.overhead;
        o.rx_packets = analyzer().rxPackets;
        o.rx_bytes = analyzer().rxBytes;
        o.rx_first = analyzer().rxFirstUsec;
        o.live = host::is_live(n);
        if (o.live)
            o.bytes = host::nbuff_bytes(n);
        o.hw_calls = host::hw_generator_calls().size() - hw_before;
        o.enabled = timer().enabled;
        o.is_template = timer().enabled && timer().nbuff == n;
        if (timer().enabled) {
            o.disable_result = tachyx_cpu_generator_disable();
            o.live_after_disable = host::is_live(n);
        }
        o.lines = host::log_texts();
        if (host::is_live(n))
            host::release(n);
        host::hw_generator_result(0);
        return o;
    }
    void SetUp() override
    {
        StreamTest::SetUp();
        dev_ = device();
    }
    struct net_device *dev_ = nullptr;
};

std::string level_name(const ::testing::TestParamInfo<std::tuple<LevelCase, int>> &info)
{
    const int level = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + (level < 0 ? "_AllOff" : "_Level" + std::to_string(level));
}

// With one level off (or all of them) every result and effect is the same
// as with all levels on, and exactly the lines of that level are missing.
TEST_P(LevelsOff, SameEffectsWithoutTheLines)
{
    const Scenario scenario = std::get<0>(GetParam()).scenario;
    const int level = std::get<1>(GetParam());
    SKIP_IN_REDUCED_IF(scenario == Scenario::CpuAlreadyEnabled, "the CPU generator cannot be enabled");

    const Outcome on = run(scenario);
    ASSERT_FALSE(HasFailure());

    if (level < 0)
        host::log_all_levels(false);
    else
        host::log_level_enable(unsigned(level), false);
    const Outcome off = run(scenario);

    EXPECT_TRUE(same_effects(on, off));
    std::vector<std::string> expected;
    for (const auto &line : on.lines) {
        const int l = level_of(line);
        if (l == -1 || (level >= 0 && l != level))
            expected.push_back(line);
    }
    EXPECT_EQ(off.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LevelsOff,
    ::testing::Combine(::testing::Values(LevelCase{"AnalyzerCount", Scenario::AnalyzerCount},
                                         LevelCase{"NotStream", Scenario::NotStream},
                                         LevelCase{"CpuStartTagged", Scenario::CpuStartTagged},
                                         LevelCase{"CpuAlreadyEnabled", Scenario::CpuAlreadyEnabled},
                                         LevelCase{"HwStart", Scenario::HwStart},
                                         LevelCase{"HwFails", Scenario::HwFails},
                                         LevelCase{"HwCompletionFails", Scenario::HwCompletionFails},
                                         LevelCase{"InvalidState", Scenario::InvalidState}),
                       ::testing::Values(0, 2, 3, -1)),
    level_name);

}  // namespace
