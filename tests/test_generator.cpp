// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// CPU generator: bucket sizing at enable, the tick's work driven one tick at
// a time (host::tick() fires the timer and waits for the generator thread to
// be asleep again), the hand-off of the last packet to disable, transmit
// results, and the enable/disable state machine with its messages.
#include "tests/generator_fixture.h"

#include <atomic>
#include <thread>

#include "platform/netdevice.h"

namespace gen {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char *kEnable = "tachyx_cpu_generator_enable";
constexpr const char *kDisable = "tachyx_cpu_generator_disable";
constexpr const char *kTickWork = "__packetGenerator";

loglines::Line enable_debug(u32 kbps, u32 tokens, u32 bucket)
{
    return loglines::debug(
        kEnable, loglines::fmt("Generator: kbps %u, HZ %u, tokens %u, bucketSize %u\n", kbps, kHz, tokens, bucket));
}
loglines::Line start_line(int id) { return loglines::info(kEnable, loglines::fmt("EXT_TIMER %d: START", id)); }
loglines::Line stop_line(int id) { return loglines::info(kDisable, loglines::fmt("EXT_TIMER %d: STOP", id)); }

// ------------------------------------------------------- bucket sizing ----

struct BucketCase {
    const char *name;
    u32 kbps, burst;
    u32 tokens, bucket;
};
const BucketCase kBucketCases[] = {
    {"100 Mbit/s", 100000, 2000, 5000, 7000},
    {"1 Gbit/s", 1000000, 2000, 50000, 52000},
    {"1 Mbit/s", 1000, 2000, 50, 2050},
    {"kbps 0", 0, 2000, 0, 2000},
    {"kbps 19: below one byte per tick", 19, 2000, 0, 2000},
    {"kbps 20: one byte per tick", 20, 2000, 1, 2001},
    {"kbps 39 rounds down", 39, 2000, 1, 2001},
    {"kbps 40: two bytes per tick", 40, 2000, 2, 2002},
    {"kbps 34359738: the last product that fits 32 bits", 34359738, 2000, 1717986, 1719986},
    {"kbps 34359739: the first product past 32 bits", 34359739, 2000, 1717986, 1719986},
    {"kbps 34359740", 34359740, 2000, 1717987, 1719987},
    {"40 Gbit/s", 40000000, 2000, 2000000, 2002000},
    {"largest kbps", 0xFFFFFFFFu, 2000, 214748364, 214750364},
    {"no burst: floor", 1000, 0, 50, 1600},
    {"no burst: above the floor", 100000, 0, 5000, 5000},
    {"sum 1599 raised to the floor", 1000, 1549, 50, 1600},
    {"sum 1600 kept", 1000, 1550, 50, 1600},
    {"sum wraps past 2^32 to 10", 1000, 0xFFFFFFD8u, 50, 1600},
    {"sum wraps to exactly 0", 1000, 0xFFFFFFCEu, 50, 1600},
    {"tokens above the floor, sum wraps below it", 100000, 0xFFFFF060u, 5000, 1600},
};

TEST_F(GeneratorTest, EnableSizesTheBucketFromTheRate)
{
    for (const auto &c : kBucketCases) {
        SCOPED_TRACE(c.name);
        nbuff_t t = make_template();
        host::log_clear();
        ASSERT_EQ(enable(c.kbps, c.burst, 0, 1538, t), 0);
        EXPECT_EQ(timer_block().tokens, c.tokens);
        EXPECT_EQ(timer_block().bucketSize, c.bucket);
        EXPECT_EQ(timer_block().bucketLevel, c.bucket) << "a run starts with a full bucket";
        EXPECT_EQ(log_differs({enable_debug(c.kbps, c.tokens, c.bucket), start_line(timer_id())}), "");
        ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    }
}

// Enable records the run and resets the counters that the previous run's
// disable left for the result record.
TEST_F(GeneratorTest, EnableRecordsTheRunAndResetsTheCountersDisableKeeps)
{
    host::device_set_policy(dev_, host::TxPolicy::Refuse);
    ASSERT_EQ(enable(100000, 2000, 3, 100, make_template()), 0);
    ASSERT_TRUE(host::ticks(2));
    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(timer_block().txLoss, 3u);
    EXPECT_EQ(timer_block().hzCounter, 2u);
    EXPECT_EQ(result().tx_discards, 3u) << "the finished run's refusals stay reported";
    EXPECT_EQ(host::device_refcount(dev_), 0);

    nbuff_t t = make_template(Kind::Fkb);
    ASSERT_EQ(enable(1000, 2000, 7, 64, t), 0);
    EXPECT_EQ(fields(), (GenFields{1, 7, 50, 2050, 2050, 64, 0, 0, t, dev_, dev_->netdev_ops->ndo_start_xmit}));
    EXPECT_EQ(host::device_refcount(dev_), 1);
    tachyx_cpu_result_t r = result();
    EXPECT_EQ(r.tx_discards, 0u);
    EXPECT_EQ(r.running, 1);
    EXPECT_TRUE(host::timer_info(timer_id()).started);
}

// ------------------------------------------------------ the tick's work ---

class GeneratorKindTest : public GeneratorTest, public ::testing::WithParamInterface<Kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, GeneratorKindTest, ::testing::Values(Kind::Skb, Kind::Fkb, Kind::FkbTag1),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// 100 Mbit/s of 1538-byte packets: tokens 5000, bucket 7000.
TEST_P(GeneratorKindTest, WorkedRunTickByTick)
{
    const frames::Bytes bytes = template_frame(1514);
    nbuff_t t = make_template(GetParam(), bytes);
    ASSERT_EQ(enable(100000, 2000, 100, 1538, t), 0);
    host::calls_clear();

    struct Step {
        size_t sent;
        u32 level, copies;
    };
    const Step steps[] = {{4, 848, 96}, {3, 1234, 93}, {4, 82, 89}, {3, 468, 86}, {3, 854, 83}};
    size_t sent = 0;
    u32 tick = 0;
    for (const auto &s : steps) {
        ++tick;
        SCOPED_TRACE("tick " + std::to_string(tick));
        ASSERT_TRUE(host::tick());
        sent += s.sent;
        EXPECT_EQ(host::device_frame_count(dev_), sent);
        EXPECT_EQ(timer_block().bucketLevel, s.level);
        EXPECT_EQ(timer_block().copies, s.copies);
        EXPECT_EQ(timer_block().hzCounter, tick);
    }
    EXPECT_EQ(timer_block().txLoss, 0u);
    EXPECT_TRUE(running());
    EXPECT_EQ(count_calls(clone_call(GetParam())), sent);

    auto frames = host::device_frames(dev_);
    ASSERT_EQ(frames.size(), sent);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].bytes, bytes) << "a clone carries the template's bytes";
        EXPECT_EQ(frames[i].length, bytes.size());
        EXPECT_EQ(frames[i].tag, clone_tag(GetParam()));
        EXPECT_EQ(frames[i].result, NETDEV_TX_OK);
    }
    EXPECT_TRUE(host::is_live(t)) << "the template is cloned, never sent itself";
}

// Runs whose shape comes from the bucket: per-tick packet counts, and where
// copies and the level end.
struct ShapeCase {
    const char *name;
    u32 kbps, burst, copies, total;
    std::vector<size_t> sent;  // per tick
    u32 copies_left, level_left;
};
class RunShapeTest : public GeneratorTest, public ::testing::WithParamInterface<ShapeCase> {};
INSTANTIATE_TEST_SUITE_P(
    Shapes, RunShapeTest,
    ::testing::Values(ShapeCase{"TotalLengthZeroSendsEveryCopyAtOnce", 100000, 2000, 50, 0, {50, 0, 0}, 0, 7000},
                      ShapeCase{
                          "TotalLengthEqualToTheBucketOnePacketPerRefill", 100000, 2000, 3, 7000, {1, 0, 1}, 1, 0},
                      ShapeCase{"TokensBelowTheCostFinishSlowly", 10000, 2000, 4, 1000, {2, 1, 0, 1}, 0, 0},
                      ShapeCase{"TokensZeroTheBucketfulPaysForEveryCopy", 19, 2000, 4, 500, {4, 0, 0}, 0, 0},
                      ShapeCase{"TokensZeroFewerCopiesThanABucketful", 19, 2000, 2, 500, {2, 0, 0}, 0, 1000},
                      ShapeCase{"LevelEqualToTotalLengthPaysForOneMore", 100000, 2000, 10, 3500, {2, 1, 1}, 6, 3000},
                      ShapeCase{"OneCopyOneBucketful", 0, 1600, 1, 1600, {1, 0, 0}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(RunShapeTest, SendsWhatTheBucketPaysFor)
{
    const ShapeCase &c = GetParam();
    ASSERT_EQ(enable(c.kbps, c.burst, c.copies, c.total, make_template()), 0);
    size_t sent = 0;
    u32 tick = 0;
    for (size_t n : c.sent) {
        ++tick;
        SCOPED_TRACE("tick " + std::to_string(tick));
        ASSERT_TRUE(host::tick());
        sent += n;
        EXPECT_EQ(host::device_frame_count(dev_), sent);
        EXPECT_EQ(timer_block().hzCounter, tick) << "every processed tick is counted, sending or not";
    }
    EXPECT_EQ(timer_block().copies, c.copies_left);
    EXPECT_EQ(timer_block().bucketLevel, c.level_left);
    EXPECT_EQ(running(), c.copies_left != 0);

    host::log_clear();
    if (c.copies_left == 0) {
        EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
        EXPECT_EQ(log_differs({stop_line(timer_id()), summary_line(tick, 0)}), "");
    } else {
        EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
        EXPECT_EQ(log_differs({loglines::error(kDisable, "CPU Generator is still enabled")}), "");
        // The layer's destruction gives back what this run still holds.
    }
}

// ---------------------------------------------- runs that never finish ---

// A run that could never finish is refused before enable takes anything: a
// packet dearer than the whole bucket, or no tokens and more copies than the
// first bucketful pays for. Runs that finish, however slowly, and runs whose
// first bucketful pays for every copy start as before.
struct EndlessCase {
    const char *name;
    u32 kbps, burst, copies, total;
    bool refused;
    u32 tokens, bucket;
};
class EndlessRunTest : public GeneratorTest, public ::testing::WithParamInterface<EndlessCase> {};
INSTANTIATE_TEST_SUITE_P(
    Runs, EndlessRunTest,
    ::testing::Values(EndlessCase{"PacketDearerThanTheBucket", 100000, 2000, 5, 7001, true, 5000, 7000},
                      EndlessCase{"OnePacketDearerThanTheBucket", 100000, 2000, 1, 7001, true, 5000, 7000},
                      EndlessCase{"PacketDearerThanTheFloor", 1000, 0, 3, 1601, true, 50, 1600},
                      EndlessCase{"LargestPacketAtTheLargestRate", 0xFFFFFFFFu, 2000, 1, 0xFFFFFFFFu, true, 214748364,
                                  214750364},
                      EndlessCase{"NoTokensOneCopyMoreThanTheBucketful", 19, 2000, 5, 500, true, 0, 2000},
                      EndlessCase{"NoTokensPacketDearerThanTheBucket", 0, 2000, 1, 2001, true, 0, 2000},
                      EndlessCase{"NoTokensFloorBucket", 0, 0, 2, 801, true, 0, 1600},
                      EndlessCase{"NoTokensCopiesTimesCostWrapsTo0", 0, 2000, 0x80000000u, 2, true, 0, 2000},
                      EndlessCase{"NoTokensEveryCopy", 19, 2000, 0xFFFFFFFFu, 1, true, 0, 2000},
                      EndlessCase{"PacketCostsTheWholeBucket", 100000, 2000, 5, 7000, false, 5000, 7000},
                      EndlessCase{"OneBytePerTickFinishesSlowly", 20, 2000, 3, 2001, false, 1, 2001},
                      EndlessCase{"AboveTheOldWrapPoint", 34359739, 2000, 100, 1719986, false, 1717986, 1719986},
                      EndlessCase{"NoTokensTheBucketfulPaysExactly", 0, 0, 2, 800, false, 0, 1600},
                      EndlessCase{"NoTokensFreePackets", 0, 2000, 0xFFFFFFFFu, 0, false, 0, 2000},
                      EndlessCase{"NoCopiesDearPacket", 100000, 2000, 0, 7001, false, 5000, 7000},
                      EndlessCase{"NoCopiesNoTokens", 0, 2000, 0, 0xFFFFFFFFu, false, 0, 2000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(EndlessRunTest, RefusedBeforeAnythingIsTaken)
{
    const EndlessCase &c = GetParam();
    const GenFields before = fields();
    nbuff_t t = make_template();
    const frames::Bytes bytes = host::nbuff_bytes(t);
    host::log_clear();
    host::calls_clear();

    if (!c.refused) {
        ASSERT_EQ(enable(c.kbps, c.burst, c.copies, c.total, t), 0);
        EXPECT_EQ(log_differs({enable_debug(c.kbps, c.tokens, c.bucket), start_line(timer_id())}), "");
        EXPECT_EQ(fields(), (GenFields{1, c.copies, c.tokens, c.bucket, c.bucket, c.total, 0, 0, t, dev_,
                                       dev_->netdev_ops->ndo_start_xmit}));
        EXPECT_EQ(host::device_refcount(dev_), 1);
        EXPECT_EQ(running(), c.copies != 0);
        return;  // the fixture disables a finished run and destructs a running one
    }

    EXPECT_EQ(enable(c.kbps, c.burst, c.copies, c.total, t), -1);
    EXPECT_EQ(log_differs({loglines::error(
                  kEnable, loglines::fmt("CPU Generator run would never finish: copies %u, total_length %u, "
                                         "bucketSize %u, tokens %u",
                                         c.copies, c.total, c.bucket, c.tokens))}),
              "");
    EXPECT_EQ(fields(), before) << "no field written";
    EXPECT_EQ(host::device_refcount(dev_), 0) << "no device reference taken";
    EXPECT_THAT(host::calls(), IsEmpty()) << "no timer started";
    EXPECT_FALSE(host::timer_info(timer_id()).started);
    EXPECT_FALSE(running());
    EXPECT_TRUE(host::is_live(t)) << "the template stays the caller's";
    EXPECT_EQ(host::nbuff_bytes(t), bytes);
    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
    EXPECT_EQ(log_differs({loglines::error(kDisable, "CPU Generator is not enabled")}), "");

    // The next run that can finish is accepted and runs as configured.
    host::log_clear();
    ASSERT_EQ(enable(100000, 2000, 5, 1538, t), 0);
    EXPECT_EQ(log_differs({enable_debug(100000, 5000, 7000), start_line(timer_id())}), "");
    ASSERT_TRUE(host::ticks(2));
    EXPECT_EQ(host::device_frame_count(dev_), 5u);
    EXPECT_FALSE(running());
    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(log_differs({stop_line(timer_id()), summary_line(2, 0)}), "");
    EXPECT_FALSE(host::is_live(t));
}

// copies is taken before the clone is made and sent, so the transmit entry
// already sees the count without its own packet.
TEST_F(GeneratorTest, CopiesAreChargedBeforeTheTransmit)
{
    std::vector<u32> seen;
    host::device_on_xmit(dev_, [&](nbuff_t) { seen.push_back(timer_block().copies); });
    ASSERT_EQ(enable(100000, 2000, 3, 100, make_template()), 0);
    ASSERT_TRUE(host::tick());
    EXPECT_THAT(seen, ElementsAre(2u, 1u, 0u));
    host::device_on_xmit(dev_, nullptr);
}

// A tick that fires while the thread is still inside a tick's work is
// dropped: it is not counted and adds no tokens.
TEST_F(GeneratorTest, TickDuringTheTickWorkIsDropped)
{
    ASSERT_EQ(enable(100000, 2000, 100, 1538, make_template()), 0);
    host::device_block(dev_, true);
    ASSERT_TRUE(host::timer_fire(host::last_timer()));
    ASSERT_TRUE(host::device_wait_blocked(dev_));
    ASSERT_TRUE(host::timer_fire(host::last_timer())) << "the timer runs; this tick finds the thread busy";
    host::device_block(dev_, false);
    ASSERT_TRUE(host::wait_generator_idle());

    EXPECT_EQ(timer_block().hzCounter, 1u);
    EXPECT_EQ(host::device_frame_count(dev_), 4u);
    EXPECT_EQ(timer_block().bucketLevel, 848u);
    // The next tick behaves as the second tick of the worked run: had the
    // dropped tick been processed, the bucket would be full again.
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(timer_block().hzCounter, 2u);
    EXPECT_EQ(host::device_frame_count(dev_), 7u);
    EXPECT_EQ(timer_block().bucketLevel, 1234u);
}

// A pending signal ends no wait: the thread does a tick's work only with
// timerEvent set (every transmit is inside a tick, which is what disable
// waits for), and a signal reported again and again sends nothing: no tick
// is counted, no packet leaves without a timer tick. The thread is woken as
// a signal wakes it and sees the signal on each of 64 waits before it can
// sleep again.
TEST_F(GeneratorTest, PendingSignalEndsNoWaitAndDoesNoTickWork)
{
    std::vector<u32> events_at_transmit;
    host::device_on_xmit(dev_, [&](nbuff_t) { events_at_transmit.push_back(timer_block().timerEvent); });
    ASSERT_EQ(enable(100000, 2000, 100, 1538, make_template()), 0);
    struct task_struct *thread = host::generator_task();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(host::wait_generator_idle());
    const uint64_t sleeps = host::task_sleep_count(thread);

    host::inject("prepare_to_wait_event", -ERESTARTSYS, 0, 64);
    wake_up_process(thread);
    ASSERT_TRUE(host::wait_task_asleep(thread, sleeps)) << "the thread never slept again";
    EXPECT_EQ(timer_block().hzCounter, 0u) << "ticks' work done without a tick";
    EXPECT_EQ(host::device_frame_count(dev_), 0u);
    EXPECT_EQ(timer_block().copies, 100u);
    EXPECT_EQ(timer_block().timerEvent, 0u);

    // The injected signals are used up: the next tick is the worked run's first.
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(timer_block().hzCounter, 1u);
    EXPECT_EQ(host::device_frame_count(dev_), 4u);
    EXPECT_EQ(timer_block().bucketLevel, 848u);
    EXPECT_THAT(events_at_transmit, Each(1u));
    host::device_on_xmit(dev_, nullptr);
}

// A failed clone ends the run: one message, copies 0, the charge stays in the
// bucket, nothing more is sent and no loss is counted.
struct CloneFailCase {
    Kind kind;
    unsigned skip;  // clones that succeed before the failure
};
class CloneFailureTest : public GeneratorTest, public ::testing::WithParamInterface<CloneFailCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, CloneFailureTest,
                         ::testing::Values(CloneFailCase{Kind::Skb, 0}, CloneFailCase{Kind::Fkb, 0},
                                           CloneFailCase{Kind::FkbTag1, 0}, CloneFailCase{Kind::Skb, 2},
                                           CloneFailCase{Kind::Fkb, 2}),
                         [](const auto &info) {
                             return std::string(kind_name(info.param.kind)) + "After" + std::to_string(info.param.skip);
                         });

TEST_P(CloneFailureTest, EndsTheRun)
{
    const CloneFailCase &c = GetParam();
    nbuff_t t = make_template(c.kind);
    ASSERT_EQ(enable(100000, 2000, 10, 1538, t), 0);
    host::inject(clone_fault(c.kind), -1, c.skip, 1);
    host::log_clear();
    ASSERT_TRUE(host::tick());

    EXPECT_EQ(log_differs({loglines::error(kTickWork, "Could not __nbuff_clone")}), "");
    EXPECT_EQ(timer_block().copies, 0u);
    EXPECT_EQ(host::device_frame_count(dev_), c.skip);
    EXPECT_EQ(timer_block().txLoss, 0u);
    EXPECT_EQ(timer_block().bucketLevel, 7000u - (c.skip + 1) * 1538u) << "the failed packet was charged";
    EXPECT_FALSE(running());

    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev_), c.skip) << "an ended run sends nothing more";
    EXPECT_EQ(timer_block().hzCounter, 2u);

    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(log_differs({stop_line(timer_id()), summary_line(2, 0)}), "");
    EXPECT_FALSE(host::is_live(t));
}

// A template that is itself a fast-buffer clone: every clone the generator
// makes refers to the master, whose user count rises once per clone.
TEST_F(GeneratorTest, TemplateThatIsAFastBufferClone)
{
    const frames::Bytes bytes = template_frame(200);
    nbuff_t master = make_template(Kind::Fkb, bytes);
    FkBuff_t *m = nbuff_fkb(master);
    host::calls_clear();
    nbuff_t copy = own(__nbuff_clone(master));
    ASSERT_NE(copy, nullptr);
    EXPECT_THAT(host::calls(), ElementsAre("fkb_alloc(1)"));
    ASSERT_EQ(m->users_or_master, 2ul);

    struct Seen {
        unsigned long first_word;
        const unsigned char *data;
        unsigned long master_users;
    };
    std::vector<Seen> seen;
    host::device_on_xmit(dev_, [&](nbuff_t n) {
        FkBuff_t *f = nbuff_fkb(n);
        seen.push_back({f->users_or_master, f->data, m->users_or_master});
    });
    ASSERT_EQ(enable(100000, 2000, 5, 100, copy), 0);
    host::calls_clear();
    ASSERT_TRUE(host::tick());
    host::device_on_xmit(dev_, nullptr);

    EXPECT_EQ(count_calls("fkb_alloc(1)"), 5u);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("clone " + std::to_string(i));
        EXPECT_EQ(seen[i].first_word, reinterpret_cast<unsigned long>(m)) << "refers to the master, not the template";
        EXPECT_EQ(seen[i].data, m->data);
        EXPECT_EQ(seen[i].master_users, 3ul) << "master, the template, and this clone";
    }
    for (const auto &f : host::device_frames(dev_)) {
        EXPECT_EQ(f.bytes, bytes);
        EXPECT_EQ(f.tag, 3u);
    }
    EXPECT_EQ(m->users_or_master, 2ul) << "the device released each clone";

    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_FALSE(host::is_live(copy));
    EXPECT_TRUE(host::is_live(master));
    EXPECT_EQ(m->users_or_master, 1ul);
}

// Refused transmissions count in txLoss and still count against copies. A
// busy device has not taken the clone, so the layer releases it.
struct TxCase {
    host::TxPolicy policy;
    Kind kind;
    int result;
};
class TransmitResultTest : public GeneratorTest, public ::testing::WithParamInterface<TxCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, TransmitResultTest,
                         ::testing::Values(TxCase{host::TxPolicy::Refuse, Kind::Skb, 1},
                                           TxCase{host::TxPolicy::Refuse, Kind::Fkb, 1},
                                           TxCase{host::TxPolicy::Busy, Kind::Skb, NETDEV_TX_BUSY},
                                           TxCase{host::TxPolicy::Busy, Kind::Fkb, NETDEV_TX_BUSY},
                                           TxCase{host::TxPolicy::Busy, Kind::FkbTag1, NETDEV_TX_BUSY}),
                         [](const auto &info) {
                             return std::string(info.param.policy == host::TxPolicy::Busy ? "Busy" : "Refuse") +
                                    kind_name(info.param.kind);
                         });

TEST_P(TransmitResultTest, EveryRefusalCountsAndNoCloneLeaks)
{
    const TxCase &c = GetParam();
    host::device_set_policy(dev_, c.policy);
    nbuff_t t = make_template(c.kind);
    const size_t buffers = host::live_buffers();
    ASSERT_EQ(enable(100000, 2000, 6, 1000, t), 0);
    ASSERT_TRUE(host::tick());

    EXPECT_EQ(timer_block().txLoss, 6u);
    EXPECT_EQ(timer_block().copies, 0u) << "the run ends after copies transmissions";
    EXPECT_EQ(result().tx_discards, 6u);
    auto frames = host::device_frames(dev_);
    ASSERT_EQ(frames.size(), 6u);
    for (const auto &f : frames)
        EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(host::live_buffers(), buffers) << "every clone was released";
    EXPECT_TRUE(host::is_live(t));

    host::log_clear();
    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(log_differs({stop_line(timer_id()), summary_line(1, 6)}), "");
}

// With every registry level off only the summary, which goes straight to the
// kernel log, is printed; the results are the same.
TEST_F(GeneratorTest, RegistryLevelsOffSkipOnlyTheMessages)
{
    host::log_all_levels(false);
    nbuff_t t = make_template();
    ASSERT_EQ(enable(100000, 2000, 10, 1538, t), 0);
    EXPECT_EQ(enable(100000, 2000, 10, 1538, make_template()), -1);
    host::inject("skb_clone", -1, 2, 1);
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(timer_block().copies, 0u);
    host::inject("ext_timer_stop");
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
    EXPECT_EQ(log_differs({summary_line(1, 0)}), "");

    host::inject("ext_timer_start");
    host::log_clear();
    EXPECT_EQ(enable(100000, 2000, 10, 1538, make_template()), -1);
    EXPECT_EQ(enable(19, 2000, 10, 500, make_template()), -1) << "a run that would never finish";
    EXPECT_EQ(log_differs({}), "");
}

// ------------------------------------------------- enable and disable -----

TEST_P(GeneratorKindTest, DisableAfterTheRunReleasesTheTemplateByKind)
{
    nbuff_t t = make_template(GetParam());
    ASSERT_EQ(enable(100000, 2000, 2, 100, t), 0);
    ASSERT_TRUE(host::ticks(3)) << "the finished run's ticks are counted too";
    EXPECT_FALSE(running());
    EXPECT_EQ(host::device_frame_count(dev_), 2u);
    EXPECT_EQ(host::device_refcount(dev_), 1);

    host::calls_clear();
    host::log_clear();
    ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
    const int id = timer_id();
    EXPECT_THAT(host::calls(), ElementsAre(timer_call("ext_timer_stop", id), release_call(GetParam())))
        << "the timer is stopped before the template goes";
    EXPECT_EQ(log_differs({stop_line(id), summary_line(3, 0)}), "");
    EXPECT_FALSE(host::is_live(t));
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_FALSE(host::timer_info(id).started);
    EXPECT_EQ(timer_block().enabled, 0u);
    EXPECT_EQ(timer_block().nbuff, nullptr);
    EXPECT_EQ(timer_block().dev, dev_) << "the device field keeps its value";
    EXPECT_EQ(timer_block().hzCounter, 3u);
}

// A refused enable takes no device reference and writes no field; the run in
// progress goes on.
class EnableRefusedTest : public GeneratorTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(States, EnableRefusedTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Finished" : "Sending"); });

TEST_P(EnableRefusedTest, SecondEnableIsAlreadyEnabled)
{
    const bool finished = GetParam();
    nbuff_t first = make_template();
    ASSERT_EQ(enable(100000, 2000, finished ? 2 : 100, finished ? 100 : 1538, first), 0);
    ASSERT_TRUE(host::tick());
    ASSERT_EQ(running(), !finished);

    const GenFields before = fields();
    nbuff_t second = make_template(Kind::Fkb);
    host::log_clear();
    EXPECT_EQ(enable(1000, 2000, 5, 64, second), -1);
    EXPECT_EQ(log_differs({loglines::error(kEnable, "CPU Generator is already enabled")}), "");
    EXPECT_EQ(fields(), before);
    EXPECT_EQ(host::device_refcount(dev_), 1);
    EXPECT_TRUE(host::is_live(second)) << "the refused template stays the caller's";

    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev_), finished ? 2u : 7u) << "the first run goes on as configured";
}

// Disable refused: nothing changes and the run, if any, goes on.
struct RefusedDisableCase {
    const char *name;
    enum { Never, Sending, FailedStart, Disabled } state;
    const char *message;
};
class DisableRefusedTest : public GeneratorTest, public ::testing::WithParamInterface<RefusedDisableCase> {};
INSTANTIATE_TEST_SUITE_P(
    States, DisableRefusedTest,
    ::testing::Values(RefusedDisableCase{"BeforeAnyEnable", RefusedDisableCase::Never, "CPU Generator is not enabled"},
                      RefusedDisableCase{"DuringTheRun", RefusedDisableCase::Sending, "CPU Generator is still enabled"},
                      RefusedDisableCase{"AfterAFailedStart", RefusedDisableCase::FailedStart,
                                         "CPU Generator is not enabled"},
                      RefusedDisableCase{"AfterDisable", RefusedDisableCase::Disabled, "CPU Generator is not enabled"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(DisableRefusedTest, ChangesNothing)
{
    const RefusedDisableCase &c = GetParam();
    nbuff_t t = nullptr;
    switch (c.state) {
    case RefusedDisableCase::Never: break;
    case RefusedDisableCase::Sending:
        t = make_template();
        ASSERT_EQ(enable(100000, 2000, 100, 1538, t), 0);
        ASSERT_TRUE(host::tick());
        break;
    case RefusedDisableCase::FailedStart:
        t = make_template();
        host::inject("ext_timer_start");
        ASSERT_EQ(enable(100000, 2000, 100, 1538, t), -1);
        break;
    case RefusedDisableCase::Disabled:
        t = make_template();
        ASSERT_EQ(enable(100000, 2000, 0, 1538, t), 0);
        ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
        break;
    }
    const GenFields before = fields();
    const int refs = host::device_refcount(dev_);
    const bool live = t != nullptr && host::is_live(t);
    host::log_clear();
    host::calls_clear();

    EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
    EXPECT_EQ(log_differs({loglines::error(kDisable, c.message)}), "");
    EXPECT_THAT(host::calls(), IsEmpty()) << "no timer stop, no release";
    EXPECT_EQ(fields(), before);
    EXPECT_EQ(host::device_refcount(dev_), refs);
    if (t != nullptr) {
        EXPECT_EQ(host::is_live(t), live);
    }

    if (c.state == RefusedDisableCase::Sending) {
        ASSERT_TRUE(host::tick());
        EXPECT_EQ(host::device_frame_count(dev_), 7u) << "the run goes on";
    }
}

TEST_F(GeneratorTest, FailedStartHoldsNothingAndTheNextEnableIsAccepted)
{
    nbuff_t t = make_template();
    host::inject("ext_timer_start");
    EXPECT_EQ(enable(100000, 2000, 5, 100, t), -1);
    EXPECT_EQ(log_differs({enable_debug(100000, 5000, 7000), loglines::error(kEnable, "Could not ext_timer_start")}),
              "");
    EXPECT_EQ(host::device_refcount(dev_), 0) << "the reference taken is given back";
    EXPECT_EQ(timer_block().enabled, 0u);
    EXPECT_EQ(timer_block().copies, 5u);
    EXPECT_TRUE(running()) << "copies keep the requested count";
    EXPECT_FALSE(host::timer_info(timer_id()).started);
    EXPECT_TRUE(host::is_live(t)) << "the template stays the caller's";

    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
    EXPECT_EQ(log_differs({loglines::error(kDisable, "CPU Generator is not enabled")}), "");

    host::log_clear();
    ASSERT_EQ(enable(100000, 2000, 5, 100, t), 0);
    EXPECT_EQ(log_differs({enable_debug(100000, 5000, 7000), start_line(timer_id())}), "");
    EXPECT_EQ(host::device_refcount(dev_), 1);
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev_), 5u);
    EXPECT_FALSE(running());
}

TEST_F(GeneratorTest, ZeroCopiesFinishesAtOnce)
{
    nbuff_t t = make_template();
    ASSERT_EQ(enable(100000, 2000, 0, 100, t), 0);
    EXPECT_FALSE(running());
    EXPECT_TRUE(host::timer_info(timer_id()).started);
    ASSERT_TRUE(host::ticks(2));
    EXPECT_EQ(host::device_frame_count(dev_), 0u);
    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
    EXPECT_EQ(log_differs({stop_line(timer_id()), summary_line(2, 0)}), "");
    EXPECT_FALSE(host::is_live(t));
}

class TimerLeftRunningTest : public GeneratorTest {
  protected:
    // A two-packet run, finished, then disabled with a timer that will not stop.
    void finished_run_with_failed_stop()
    {
        first_ = make_template();
        ASSERT_EQ(enable(100000, 2000, 2, 100, first_), 0);
        ASSERT_TRUE(host::tick());
        ASSERT_EQ(host::device_frame_count(dev_), 2u);
        host::inject("ext_timer_stop");
        host::log_clear();
        ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
        ASSERT_TRUE(host::timer_info(timer_id()).started) << "the failed stop leaves the timer running";
    }
    nbuff_t first_ = nullptr;
};

TEST_F(TimerLeftRunningTest, FailedStopStillDisablesAndLaterTicksSendNothing)
{
    ASSERT_NO_FATAL_FAILURE(finished_run_with_failed_stop());
    const int id = timer_id();
    EXPECT_EQ(log_differs({loglines::error(kDisable, "Could not ext_timer_stop"), stop_line(id), summary_line(1, 0)}),
              "");
    EXPECT_FALSE(host::is_live(first_));
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(timer_block().enabled, 0u);

    // The template is gone; a tick that comes now must not touch it, nor
    // count: the summary's count stays the run's.
    host::calls_clear();
    ASSERT_TRUE(host::ticks(2));
    EXPECT_EQ(timer_block().hzCounter, 1u);
    EXPECT_EQ(host::device_frame_count(dev_), 2u);
    EXPECT_FALSE(has_call("skb_clone(0x20)"));
}

// After a failed start no tick clones or sends, even with the timer left
// running by the earlier failed stop; the visible values stay those of a
// failed start.
TEST_F(TimerLeftRunningTest, FailedStartSendsNothingFromStrayTicks)
{
    ASSERT_NO_FATAL_FAILURE(finished_run_with_failed_stop());
    nbuff_t t = make_template();
    host::inject("ext_timer_start");
    ASSERT_EQ(enable(100000, 2000, 5, 100, t), -1);
    ASSERT_TRUE(host::timer_info(timer_id()).started);

    host::calls_clear();
    ASSERT_TRUE(host::ticks(3)) << "stray ticks still reach the thread";
    EXPECT_EQ(host::device_frame_count(dev_), 2u) << "nothing sent";
    EXPECT_FALSE(has_call("skb_clone(0x20)")) << "nothing cloned";
    EXPECT_EQ(timer_block().copies, 5u);
    EXPECT_TRUE(running());
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_TRUE(host::is_live(t));

    host::log_clear();
    EXPECT_EQ(tachyx_cpu_generator_disable(), -1);
    EXPECT_EQ(log_differs({loglines::error(kDisable, "CPU Generator is not enabled")}), "");
    destruct();
    EXPECT_TRUE(host::is_live(t)) << "destruction leaves the caller's template alone";
}

// Ticks that a timer left running brings between runs touch no word of the
// generator block: enable writes the bucket and the counters while no tick
// can write them, so no stray tick's refill or count can land on top of a
// new run's set-up. A run starts with its own full bucket and no tick
// counted, however many stray ticks came before it.
TEST_F(TimerLeftRunningTest, StrayTicksCannotTouchTheNextRunsSetUp)
{
    ASSERT_NO_FATAL_FAILURE(finished_run_with_failed_stop());
    const GenFields disabled = fields();
    ASSERT_EQ(disabled.bucketLevel, 6800u) << "the finished run's level, below its bucket";
    ASSERT_TRUE(host::ticks(3));
    EXPECT_EQ(fields(), disabled) << "stray ticks after disable neither count nor refill";

    nbuff_t t = make_template();
    const tachyx_xmit_t xmit = dev_->netdev_ops->ndo_start_xmit;
    host::inject("ext_timer_start");
    ASSERT_EQ(enable(1000, 2000, 30, 100, t), -1);
    const GenFields failed{0, 30, 50, 2050, 2050, 100, 0, 0, t, dev_, xmit};
    ASSERT_EQ(fields(), failed);
    ASSERT_TRUE(host::ticks(3));
    EXPECT_EQ(fields(), failed) << "stray ticks after a failed start neither count nor refill";

    ASSERT_EQ(enable(1000, 2000, 30, 100, t), 0);
    EXPECT_EQ(fields(), (GenFields{1, 30, 50, 2050, 2050, 100, 0, 0, t, dev_, xmit}));
    const size_t sent = host::device_frame_count(dev_);
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev_), sent + 20) << "the first tick spends a full bucket";
    EXPECT_EQ(timer_block().bucketLevel, 50u);
    EXPECT_EQ(timer_block().hzCounter, 1u);
    ASSERT_TRUE(host::tick());
    EXPECT_EQ(host::device_frame_count(dev_), sent + 21);
    EXPECT_EQ(timer_block().bucketLevel, 0u);
    EXPECT_EQ(timer_block().copies, 9u);
    EXPECT_EQ(timer_block().hzCounter, 2u);
}

// The last packet: copies reads 0 while its clone is still in the transmit
// entry. Disable must keep the template and the device reference until the
// transmit has returned.
TEST_P(GeneratorKindTest, DisableWaitsForTheLastTransmit)
{
    nbuff_t t = make_template(GetParam());
    ASSERT_EQ(enable(100000, 2000, 5, 1538, t), 0);
    ASSERT_TRUE(host::tick());
    ASSERT_EQ(timer_block().copies, 1u);
    host::device_block(dev_, true);
    ASSERT_TRUE(host::timer_fire(host::last_timer()));
    ASSERT_TRUE(host::device_wait_blocked(dev_));  // the fifth and last packet
    ASSERT_EQ(timer_block().copies, 0u);
    ASSERT_FALSE(running());

    const int id = timer_id();
    host::calls_clear();
    host::log_clear();
    std::atomic<bool> done{false};
    int r = -2;
    std::thread disabler([&] {
        r = tachyx_cpu_generator_disable();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return has_call(timer_call("ext_timer_stop", id)); }));
    EXPECT_TRUE(host::is_live(t)) << "template released under the transmit";
    EXPECT_EQ(host::device_refcount(dev_), 1) << "device reference dropped under the transmit";
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(has_call(release_call(GetParam())));

    host::device_block(dev_, false);
    disabler.join();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(host::is_live(t));
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(host::device_frame_count(dev_), 5u);
    EXPECT_THAT(host::calls(), ElementsAre(timer_call("ext_timer_stop", id), release_call(GetParam())));
    EXPECT_EQ(log_differs({stop_line(id), summary_line(2, 0)}), "");
}

}  // namespace
}  // namespace gen
