// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The fault matrix: whole runs of the layer, each with one platform failure
// injected at one point where it can happen, from construction to
// destruction.
//
// A generator run: construction, a STREAM packet in the armed state with a
// device (the CPU generator starts from it), ticks until the run is over and
// one more, disable, destruction. A hardware generator run: the same packet
// without a device. An analyzer run: analyzer enable, three STREAM packets
// counted in the analyzer state, the result, analyzer disable, destruction.
// Each row names the failure and where it strikes, and gives what the layer
// must return at each step; the lines each phase prints are checked exactly,
// and at the end every buffer, device reference and thread is back at its
// baseline.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/generator_fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace {

using frames::Bytes;
using loglines::Line;

enum class Run { Generator, Hardware, Analyzer };

enum class Fault {
    None,
    TimerAlloc,   // ext_timer_alloc_only
    TimerPeriod,  // ext_timer_set_period
    TimerMode,    // ext_timer_set_mode
    Kthread,      // kthread_create_on_node
    TimerStart,   // ext_timer_start, in the generator enable the parser makes
    Bypass,       // skb_bypass_hw_features, in the completion step
    Clone,        // skb_clone or fkb_alloc (by the template's kind), packet `at`
    Refuse,       // the device refuses packet `at` (every packet when at is kAll)
    Busy,         // the device is busy for packet `at` (every packet when kAll)
    TimerStop,    // ext_timer_stop, in generator disable
    TimerFree,    // ext_timer_free, in destruction
    HwResult,     // tachyx_hw_generator_enable fails
    Everything,   // every run-time failure armed at once (none reaches an analyzer run)
};

constexpr unsigned kAll = ~0u;
constexpr unsigned kCopies = 3;  // the bucket (7000 bytes) pays for all of them on the first tick
constexpr size_t kFrameBytes = 128;

struct Row {
    const char *name;
    Run run;
    gen::Kind kind;
    Fault fault;
    unsigned at;    // Clone, Refuse, Busy: the packet (0-based) it strikes
    int construct;  // construction's result
    int parse;      // the result of the STREAM packet in the armed state
    unsigned sent;  // transmit calls the device sees
    unsigned loss;  // txLoss at the end of the run
};

const Row kRows[] = {
    // name                   run             kind             fault               at   ctor  parse sent loss
    {"Generator_NoFault_Skb", Run::Generator, gen::Kind::Skb, Fault::None, 0, 0, 1, 3, 0},
    {"Generator_NoFault_Fkb", Run::Generator, gen::Kind::Fkb, Fault::None, 0, 0, 1, 3, 0},
    {"Generator_TimerAlloc", Run::Generator, gen::Kind::Skb, Fault::TimerAlloc, 0, -1, 0, 0, 0},
    {"Generator_TimerPeriod", Run::Generator, gen::Kind::Skb, Fault::TimerPeriod, 0, -22, 0, 0, 0},
    {"Generator_TimerMode", Run::Generator, gen::Kind::Skb, Fault::TimerMode, 0, -5, 0, 0, 0},
    {"Generator_Kthread", Run::Generator, gen::Kind::Skb, Fault::Kthread, 0, -1, 0, 0, 0},
    {"Generator_TimerStart_Skb", Run::Generator, gen::Kind::Skb, Fault::TimerStart, 0, 0, 0, 0, 0},
    {"Generator_TimerStart_Fkb", Run::Generator, gen::Kind::Fkb, Fault::TimerStart, 0, 0, 0, 0, 0},
    {"Generator_Bypass_Skb", Run::Generator, gen::Kind::Skb, Fault::Bypass, 0, 0, -1, 3, 0},
    {"Generator_SkbClone_First", Run::Generator, gen::Kind::Skb, Fault::Clone, 0, 0, 1, 0, 0},
    {"Generator_SkbClone_Second", Run::Generator, gen::Kind::Skb, Fault::Clone, 1, 0, 1, 1, 0},
    {"Generator_SkbClone_Last", Run::Generator, gen::Kind::Skb, Fault::Clone, 2, 0, 1, 2, 0},
    {"Generator_FkbAlloc_First", Run::Generator, gen::Kind::Fkb, Fault::Clone, 0, 0, 1, 0, 0},
    {"Generator_FkbAlloc_Second", Run::Generator, gen::Kind::Fkb, Fault::Clone, 1, 0, 1, 1, 0},
    {"Generator_FkbAlloc_Last", Run::Generator, gen::Kind::Fkb, Fault::Clone, 2, 0, 1, 2, 0},
    {"Generator_Refuse_First", Run::Generator, gen::Kind::Skb, Fault::Refuse, 0, 0, 1, 3, 1},
    {"Generator_Refuse_Last", Run::Generator, gen::Kind::Fkb, Fault::Refuse, 2, 0, 1, 3, 1},
    {"Generator_Refuse_All", Run::Generator, gen::Kind::Skb, Fault::Refuse, kAll, 0, 1, 3, 3},
    {"Generator_Busy_First", Run::Generator, gen::Kind::Fkb, Fault::Busy, 0, 0, 1, 3, 1},
    {"Generator_Busy_Last", Run::Generator, gen::Kind::Skb, Fault::Busy, 2, 0, 1, 3, 1},
    {"Generator_Busy_All_Skb", Run::Generator, gen::Kind::Skb, Fault::Busy, kAll, 0, 1, 3, 3},
    {"Generator_Busy_All_Fkb", Run::Generator, gen::Kind::Fkb, Fault::Busy, kAll, 0, 1, 3, 3},
    {"Generator_TimerStop", Run::Generator, gen::Kind::Skb, Fault::TimerStop, 0, 0, 1, 3, 0},
    {"Generator_TimerFree", Run::Generator, gen::Kind::Fkb, Fault::TimerFree, 0, 0, 1, 3, 0},
    {"Hardware_NoFault", Run::Hardware, gen::Kind::Skb, Fault::None, 0, 0, 1, 0, 0},
    {"Hardware_Result_Minus1", Run::Hardware, gen::Kind::Skb, Fault::HwResult, unsigned(-1), 0, 0, 0, 0},
    {"Hardware_Result_5", Run::Hardware, gen::Kind::Skb, Fault::HwResult, 5, 0, 0, 0, 0},
    {"Hardware_Bypass", Run::Hardware, gen::Kind::Skb, Fault::Bypass, 0, 0, -1, 0, 0},
    {"Hardware_FastBuffer", Run::Hardware, gen::Kind::Fkb, Fault::None, 0, 0, -1, 0, 0},
    {"Hardware_TimerFree", Run::Hardware, gen::Kind::Skb, Fault::TimerFree, 0, 0, 1, 0, 0},
    {"Analyzer_NoFault", Run::Analyzer, gen::Kind::Skb, Fault::None, 0, 0, 0, 0, 0},
    {"Analyzer_TimerFree", Run::Analyzer, gen::Kind::Skb, Fault::TimerFree, 0, 0, 0, 0, 0},
    {"Analyzer_EveryRunTimeFault", Run::Analyzer, gen::Kind::Fkb, Fault::Everything, 0, 0, 0, 0, 0},
};

constexpr const char *kCtor = "tachyx_cpu_construct";
constexpr const char *kDtor = "tachyx_cpu_destruct";
constexpr const char *kParser = "tachyx_parser";
constexpr const char *kEnable = "tachyx_cpu_generator_enable";
constexpr const char *kDisable = "tachyx_cpu_generator_disable";

class FaultMatrixTest : public gen::LayerTest, public ::testing::WithParamInterface<Row> {
  protected:
    // The lines of the phase just run, checked exactly; the log is cleared.
    void expect_lines(const std::vector<Line> &want, const char *phase)
    {
        EXPECT_EQ(loglines::compare(host::log_texts(), want), "") << phase;
        host::log_clear();
    }

    // Arms the row's failure for the phases that follow construction.
    void arm_run_time_fault(const Row &r)
    {
        switch (r.fault) {
        case Fault::TimerStart: host::inject("ext_timer_start", -1); break;
        case Fault::Bypass: host::inject("skb_bypass_hw_features", -1); break;
        case Fault::Clone: host::inject(gen::clone_fault(r.kind), 0, r.at, 1); break;
        case Fault::TimerStop: host::inject("ext_timer_stop", -1); break;
        case Fault::TimerFree: host::inject("ext_timer_free", -1); break;
        case Fault::HwResult: host::hw_generator_result(int(r.at)); break;
        case Fault::Refuse:
        case Fault::Busy: {
            const host::TxPolicy bad = r.fault == Fault::Refuse ? host::TxPolicy::Refuse : host::TxPolicy::Busy;
            host::device_on_xmit(dev_, [this, bad, at = r.at](nbuff_t) {
                host::device_set_policy(dev_, at == kAll || xmit_index_ == at ? bad : host::TxPolicy::Accept);
                ++xmit_index_;
            });
            break;
        }
        case Fault::Everything:
            for (const char *call :
                 {"skb_clone", "fkb_alloc", "ext_timer_start", "ext_timer_stop", "skb_bypass_hw_features"})
                host::inject(call, -1, 0, 0);
            host::hw_generator_result(-1);
            host::device_set_policy(dev_, host::TxPolicy::Refuse);
            break;
        default: break;
        }
    }

    // Construction with the row's failure; the lines it prints.
    std::vector<Line> construction(const Row &r)
    {
        switch (r.fault) {
        case Fault::TimerAlloc: host::inject("ext_timer_alloc_only", -16); break;
        case Fault::TimerPeriod: host::inject("ext_timer_set_period", -22); break;
        case Fault::TimerMode: host::inject("ext_timer_set_mode", -5); break;
        case Fault::Kthread: host::inject("kthread_create_on_node", -12); break;
        default: break;
        }
        EXPECT_EQ(construct_raw(), r.construct);
        if (r.fault == Fault::TimerAlloc)
            return {loglines::error(kCtor, "Could not ext_timer_alloc_only")};
        std::vector<Line> lines = {loglines::plain("Allocated EXT_TIMER number 0\n")};
        switch (r.fault) {
        case Fault::TimerPeriod:
            lines.push_back(loglines::error(kCtor, "Could not ext_timer_set_period: 400 usec"));
            break;
        case Fault::TimerMode:
            lines.push_back(loglines::error(kCtor, "Could not ext_timer_set_mode: EXT_TIMER_MODE_PERIODIC"));
            break;
        case Fault::Kthread: lines.push_back(loglines::error(kCtor, "Could not kthread_create")); break;
        default: lines.push_back(loglines::plain("Tachyx CPU Layer Initialized\n")); break;
        }
        return lines;
    }

    nbuff_t stream_frame(gen::Kind kind)
    {
        return make_template(kind, frames::eth_stream(flow_, kCopies, 100000, kFrameBytes));
    }
    Line length_line() const
    {
        return loglines::debug(kParser, "length 128, payload_offset 42, overhead 42, phy_overhead 0\n");
    }

    void generator_run(const Row &r);
    void hardware_run(const Row &r);
    void analyzer_run(const Row &r);

    const frames::Flow flow_{};
    const tachyx_flow_key_t key_ = frames::key_of(frames::Flow{});
    unsigned xmit_index_ = 0;
};

void FaultMatrixTest::generator_run(const Row &r)
{
    host::core_set_state(TACHYX_STATE_GEN_ARMED);
    nbuff_t t = stream_frame(r.kind);
    EXPECT_EQ(tachyx_parser(t, dev_, TACHYX_L2_ETH, &key_, 0), r.parse);
    EXPECT_EQ(host::core_state(), TACHYX_STATE_GEN_RUNNING);
    std::vector<Line> lines = {
        length_line(),
        loglines::debug(kParser, "dev eth0, kbps 100000, copies 3, zel_tag_length 0, total_length 128\n"),
        loglines::debug(kEnable, "Generator: kbps 100000, HZ 2500, tokens 5000, bucketSize 7000\n")};
    if (r.fault == Fault::TimerStart) {
        // The run never starts: the frame stays the caller's, no reference is held.
        lines.push_back(loglines::error(kEnable, "Could not ext_timer_start"));
        lines.push_back(loglines::error(kParser, "Could not tachyx_cpu_generator_enable"));
        expect_lines(lines, "start");
        EXPECT_TRUE(host::is_live(t));
        EXPECT_EQ(host::device_refcount(dev_), 0);
        EXPECT_EQ(gen::timer_block().enabled, 0u);
        return;
    }
    lines.push_back(loglines::info(kEnable, "EXT_TIMER 0: START"));
    if (r.fault == Fault::Bypass)
        lines.push_back(loglines::error(kParser, "Could not tachyx_complete_packet"));
    expect_lines(lines, "start");
    EXPECT_EQ(host::device_refcount(dev_), 1);

    // The first tick pays for every copy; a second one finds the run over.
    ASSERT_TRUE(host::ticks(2));
    lines.clear();
    if (r.fault == Fault::Clone)
        lines.push_back(loglines::error("__packetGenerator", "Could not __nbuff_clone"));
    expect_lines(lines, "ticks");
    EXPECT_EQ(gen::timer_block().copies, 0u);
    EXPECT_EQ(gen::timer_block().txLoss, r.loss);
    EXPECT_FALSE(gen::running());
    host::log_clear();  // the result's own debug line
    EXPECT_EQ(host::device_frame_count(dev_), r.sent);
    const Bytes want = host::nbuff_bytes(t);
    unsigned refused = 0;
    for (const host::TxRecord &rec : host::device_frames(dev_)) {
        EXPECT_EQ(rec.bytes, want);
        EXPECT_EQ(rec.tag, gen::clone_tag(r.kind));
        refused += rec.result != NETDEV_TX_OK;
    }
    EXPECT_EQ(refused, r.loss);
    // Only the template is left: every clone was sent, refused or released.
    EXPECT_EQ(host::live_buffers(), before_.buffers + 1);

    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    lines.clear();
    if (r.fault == Fault::TimerStop)
        lines.push_back(loglines::error(kDisable, "Could not ext_timer_stop"));
    lines.push_back(loglines::info(kDisable, "EXT_TIMER 0: STOP"));
    lines.push_back(loglines::plain("CPU Generator: hzCounter 2/2500, txLoss " + std::to_string(r.loss) + "\n"));
    expect_lines(lines, "disable");
    EXPECT_FALSE(host::is_live(t));
    EXPECT_EQ(host::device_refcount(dev_), 0);
}

void FaultMatrixTest::hardware_run(const Row &r)
{
    host::core_set_state(TACHYX_STATE_GEN_ARMED);
    nbuff_t f = stream_frame(r.kind);
    EXPECT_EQ(tachyx_parser(f, nullptr, TACHYX_L2_ETH, &key_, 0), r.parse);
    EXPECT_EQ(host::core_state(), TACHYX_STATE_GEN_RUNNING);
    ASSERT_EQ(host::hw_generator_calls().size(), 1u);
    EXPECT_EQ(host::hw_generator_calls()[0].copies, kCopies);
    std::vector<Line> lines = {
        length_line(),
        loglines::debug(kParser, "dev (null), kbps 100000, copies 3, zel_tag_length 0, total_length 128\n")};
    bool released = false;
    if (r.fault == Fault::HwResult) {
        lines.push_back(loglines::error(kParser, "Could not tachyx_hw_generator_enable"));
    } else if (r.fault == Fault::Bypass || r.kind == gen::Kind::Fkb) {
        lines.push_back(loglines::error(kParser, "Could not tachyx_complete_packet"));
        released = r.kind == gen::Kind::Fkb;
    }
    expect_lines(lines, "start");
    EXPECT_EQ(host::is_live(f), !released);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(host::device_frame_count(dev_), 0u);
}

void FaultMatrixTest::analyzer_run(const Row &r)
{
    tachyx_analyzer_cfg_t cfg = frames::analyzer_cfg_of(flow_);
    ASSERT_EQ(tachyx_cpu_analyzer_enable(&cfg), 0);
    EXPECT_EQ(std::memcmp(&tachyx_g.flow_key, &key_, sizeof key_), 0);
    host::core_set_state(TACHYX_STATE_ANALYZER);
    std::vector<Line> lines = {loglines::debug("tachyx_cpu_analyzer_enable", "Packet Analyzer: START\n")};
    for (long step : {0L, 100L, 150L}) {
        host::advance_time_usec(step);
        nbuff_t f = stream_frame(r.kind);
        EXPECT_EQ(tachyx_parser(f, dev_, TACHYX_L2_ETH, &key_, 0), 1);
        EXPECT_FALSE(host::is_live(f));
        lines.push_back(length_line());
    }
    tachyx_cpu_result_t res{};
    EXPECT_EQ(tachyx_cpu_get_result(&res), 0);
    EXPECT_EQ(res.running, 0);
    EXPECT_EQ(res.rx_packets, 3u);
    EXPECT_EQ(res.rx_bytes, 3 * kFrameBytes);
    EXPECT_EQ(res.rx_time_usec, 250u);
    EXPECT_EQ(res.tx_discards, 0u);
    lines.push_back(loglines::debug("tachyx_cpu_get_result", "running 0, rx_packets 3, rx_bytes 384, rx_time_usec 250, "
                                                             "tx_packets 0, tx_discards 0"));
    EXPECT_EQ(tachyx_cpu_analyzer_disable(), 0);
    lines.push_back(loglines::debug("tachyx_cpu_analyzer_disable", "Packet Analyzer: STOP\n"));
    expect_lines(lines, "analyzer run");
    EXPECT_EQ(host::device_frame_count(dev_), 0u);
    EXPECT_TRUE(host::hw_generator_calls().empty());
}

TEST_P(FaultMatrixTest, RunGivesEverythingBack)
{
    const Row &r = GetParam();
    expect_lines(construction(r), "construct");
    const bool constructed = r.construct == 0;
    if (constructed) {
        // The thread has run and sleeps: destruction's stop finds it in its wait.
        ASSERT_TRUE(host::wait_generator_idle());
        arm_run_time_fault(r);
        switch (r.run) {
        case Run::Generator: generator_run(r); break;
        case Run::Hardware: hardware_run(r); break;
        case Run::Analyzer: analyzer_run(r); break;
        }
    }

    destruct();
    std::vector<Line> lines;
    // After a failed allocation the timer number names no timer: its free fails too.
    if (r.fault == Fault::TimerFree || r.fault == Fault::TimerAlloc)
        lines.push_back(loglines::error(kDtor, "Could not ext_timer_free"));
    if (constructed)
        lines.push_back(loglines::plain("kthread_should_stop detected on tachyx_cpu_generator_thread\n"));
    expect_lines(lines, "destruct");
    EXPECT_EQ(host::generator_task(), nullptr) << "the generator thread outlived the layer";
    EXPECT_EQ(host::device_refcount(dev_), 0);
    host::clear_faults();
    host::device_on_xmit(dev_, nullptr);
    // The fixture releases the frames still the test's and checks that
    // buffers, threads and device references are back at their baseline.
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
