// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Layer construction and destruction: what construction programs and
// prints, each of its failure steps, and destruction, which frees the timer,
// ends the generator thread (also in the middle of a tick's work) and gives
// back a template and device reference that an unfinished run still holds.
#include "tests/generator_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/ext_timer.h"
#include "platform/kernel.h"

namespace gen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char *kConstruct = "tachyx_cpu_construct";
constexpr const char *kDestruct = "tachyx_cpu_destruct";
const std::string kStopLine = "kthread_should_stop detected on tachyx_cpu_generator_thread\n";

// Construction's platform calls on success, in order, with timer 0.
const std::vector<std::string> kConstructCalls = {
    "ext_timer_alloc_only(-1)",
    "ext_timer_set_period(0, 400)",
    "ext_timer_set_mode(0, 0)",
    "__init_waitqueue_head(\"&timer_p->threadWqh\")",
    "kthread_create_on_node(-1, \"tachyx_cpu_generator_thread\")",
    "wake_up_process(\"tachyx_cpu_generator_thread\")",
};

class LifecycleTest : public LayerTest {
  protected:
    // A timer that a failed free left allocated is freed here, so later tests
    // get timer 0 again.
    static void free_leftover_timer(int id)
    {
        if (id >= 0 && host::timer_info(id).allocated) {
            EXPECT_EQ(ext_timer_free(id), 0);
        }
    }
};

TEST_F(LifecycleTest, ConstructionProgramsTheTimerAndStartsTheThread)
{
    // Construction zeroes the record whatever it held before.
    std::memset(tachyx_cpu_record(), 0xA5, sizeof(tachyx_cpu_t));
    const size_t tasks = host::live_tasks();

    ASSERT_EQ(construct_raw(), 0);

    auto log = host::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, "Allocated EXT_TIMER number 0\n");
    EXPECT_EQ(log[0].level, -1);
    EXPECT_EQ(log[1].text, "Tachyx CPU Layer Initialized\n");
    EXPECT_EQ(log[1].level, -1);
    EXPECT_THAT(host::calls(), ElementsAreArray(kConstructCalls));

    const tachyx_cpu_t *rec = tachyx_cpu_record();
    const tachyx_cpu_analyzer_t &a = rec->analyzer;
    EXPECT_EQ(a.analyzerEnabled, 0u);
    EXPECT_EQ(a.rxPackets, 0u);
    EXPECT_EQ(a.rxBytes, 0u);
    EXPECT_EQ(a.rxFirstUsec, 0u);
    EXPECT_EQ(a.rxLastUsec, 0u);
    const tachyx_cpu_timer_t &g = rec->timer;
    EXPECT_EQ(g.timerId, 0);
    EXPECT_EQ(g.timerEvent, 0u);
    EXPECT_EQ(fields(), (GenFields{0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr}));
    EXPECT_EQ(g.sendAllowed, 0u);

    const host::TimerInfo ti = host::timer_info(0);
    EXPECT_TRUE(ti.allocated);
    EXPECT_FALSE(ti.started) << "no tick before generator enable";
    EXPECT_EQ(ti.period_usec, 400u);
    EXPECT_EQ(ti.mode, EXT_TIMER_MODE_PERIODIC);
    EXPECT_NE(ti.callback, nullptr);
    EXPECT_EQ(ti.param, static_cast<const void *>(&rec->timer)) << "the callback receives timer_p";

    ASSERT_NE(g.thread, nullptr);
    ASSERT_FALSE(IS_ERR(g.thread));
    EXPECT_EQ(host::task_name(g.thread), kThreadName) << "the full name is kept";
    EXPECT_EQ(host::generator_task(), g.thread);
    EXPECT_EQ(host::live_tasks(), tasks + 1);
    EXPECT_TRUE(host::wait_task_asleep(g.thread, 0)) << "the thread sleeps until the first tick";
}

// Each failure step of construction, with the error level on and off.
struct ConstructFault {
    const char *name;
    const char *call;
    int injected;
    int expected;
    const char *message;
    size_t calls_made;  // how many of kConstructCalls are made
};
const ConstructFault kConstructFaults[] = {
    {"AllocMinus1", "ext_timer_alloc_only", -1, -1, "Could not ext_timer_alloc_only", 1},
    {"AllocBusy", "ext_timer_alloc_only", -EBUSY, -1, "Could not ext_timer_alloc_only", 1},
    {"PeriodInvalid", "ext_timer_set_period", -EINVAL, -EINVAL, "Could not ext_timer_set_period: 400 usec", 2},
    {"PeriodPositive", "ext_timer_set_period", 7, 7, "Could not ext_timer_set_period: 400 usec", 2},
    {"ModeInvalid", "ext_timer_set_mode", -EINVAL, -EINVAL, "Could not ext_timer_set_mode: EXT_TIMER_MODE_PERIODIC", 3},
    {"ThreadNoMemory", "kthread_create_on_node", -ENOMEM, -1, "Could not kthread_create", 5},
};

class ConstructFailureTest : public LifecycleTest,
                             public ::testing::WithParamInterface<std::tuple<ConstructFault, bool>> {};
INSTANTIATE_TEST_SUITE_P(Steps, ConstructFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kConstructFaults), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ErrorsOn" : "ErrorsOff");
                         });

TEST_P(ConstructFailureTest, ReturnsItsResultAndLeavesWhatTheStepLeaves)
{
    const ConstructFault &f = std::get<0>(GetParam());
    const bool errors_on = std::get<1>(GetParam());
    const bool alloc_failed = f.calls_made == 1;
    host::log_level_enable(0, errors_on);
    host::inject(f.call, f.injected);
    const size_t tasks = host::live_tasks();

    EXPECT_EQ(construct_raw(), f.expected);

    std::vector<loglines::Line> expected_log;
    if (!alloc_failed)
        expected_log.push_back(loglines::plain("Allocated EXT_TIMER number 0\n"));
    if (errors_on)
        expected_log.push_back(loglines::error(kConstruct, f.message));
    EXPECT_EQ(log_differs(expected_log), "");
    EXPECT_THAT(host::calls(), ElementsAreArray(kConstructCalls.begin(), kConstructCalls.begin() + long(f.calls_made)))
        << "nothing after the failed step, nothing undone";

    EXPECT_EQ(host::live_tasks(), tasks) << "no thread";
    EXPECT_EQ(host::generator_task(), nullptr);
    if (alloc_failed) {
        EXPECT_EQ(timer_block().timerId, f.injected) << "timerId keeps the service's result";
        EXPECT_FALSE(host::timer_info(0).allocated);
    } else {
        EXPECT_EQ(timer_block().timerId, 0);
        const host::TimerInfo ti = host::timer_info(0);
        EXPECT_TRUE(ti.allocated) << "the timer stays allocated";
        EXPECT_FALSE(ti.started);
        if (f.calls_made > 2) {
            EXPECT_EQ(ti.period_usec, 400u);
        }
    }

    // Destruction after a failed construction is safe and frees the timer.
    destruct();
    EXPECT_EQ(host::live_tasks(), tasks);
    if (!alloc_failed) {
        EXPECT_FALSE(host::timer_info(0).allocated);
    }
}

// Destruction frees the timer, then ends the sleeping thread, whether or not
// the free succeeded.
class DestructTest : public LifecycleTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(TimerFree, DestructTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Fails" : "Succeeds"); });

TEST_P(DestructTest, FreesTheTimerAndEndsTheThread)
{
    const bool free_fails = GetParam();
    const size_t tasks = host::live_tasks();
    ASSERT_EQ(construct_raw(), 0);
    const int id = timer_id();
    ASSERT_TRUE(host::wait_task_asleep(timer_block().thread, 0));
    host::log_clear();
    host::calls_clear();
    if (free_fails)
        host::inject("ext_timer_free");

    destruct();

    auto log = host::log();
    ASSERT_EQ(log.size(), free_fails ? 2u : 1u);
    if (free_fails) {
        EXPECT_TRUE(loglines::matches(log[0].text, loglines::error(kDestruct, "Could not ext_timer_free")))
            << loglines::printable(log[0].text);
    }
    EXPECT_EQ(log.back().text, kStopLine);
    EXPECT_EQ(log.back().level, 6) << "printed at the kernel's informational level";
    EXPECT_THAT(host::calls(),
                ElementsAre(timer_call("ext_timer_free", id), "kthread_stop(\"tachyx_cpu_generator_thread\")"));
    EXPECT_EQ(host::live_tasks(), tasks);
    EXPECT_EQ(host::task_by_name(kThreadName), nullptr);
    EXPECT_EQ(host::timer_info(id).allocated, free_fails);
    free_leftover_timer(id);
}

// A stop requested while the thread is inside a tick's work (the device holds
// it in a transmit) is not slept through: the thread ends once the tick is
// done, and destruction then gives back the finished run's holdings.
TEST_F(LifecycleTest, DestructDuringTheTickWorkEndsTheThread)
{
    const size_t tasks = host::live_tasks();
    ASSERT_EQ(construct_raw(), 0);
    const int id = timer_id();
    nbuff_t t = make_template();
    ASSERT_EQ(enable(100000, 2000, 3, 100, t), 0);
    host::device_block(dev_, true);
    ASSERT_TRUE(host::timer_fire(id));
    ASSERT_TRUE(host::device_wait_blocked(dev_));
    host::log_clear();

    std::atomic<bool> done{false};
    std::thread destructor([&] {
        destruct();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return has_call(timer_call("ext_timer_free", id)); }));
    EXPECT_FALSE(done.load()) << "destruction returned with the thread inside a transmit";
    EXPECT_TRUE(host::is_live(t));

    host::device_block(dev_, false);
    destructor.join();
    EXPECT_EQ(host::live_tasks(), tasks);
    EXPECT_EQ(host::device_frame_count(dev_), 3u) << "the tick under way was finished";
    EXPECT_FALSE(host::is_live(t));
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(last_log_text(), kStopLine);
}

// What a run still holds at destruction: a template and a device reference
// when enable succeeded (released by kind once the thread has ended), nothing
// after a failed start (the template is the caller's).
struct HeldCase {
    const char *name;
    Kind kind;
    u32 kbps, copies, total;
    bool start_fails;
};
class DestructHoldingsTest : public LifecycleTest, public ::testing::WithParamInterface<HeldCase> {};
INSTANTIATE_TEST_SUITE_P(Runs, DestructHoldingsTest,
                         ::testing::Values(HeldCase{"StillSendingSkb", Kind::Skb, 1000, 5, 1000, false},
                                           HeldCase{"StillSendingFkb", Kind::Fkb, 1000, 5, 1000, false},
                                           HeldCase{"OneBytePerTickSkb", Kind::Skb, 20, 10, 500, false},
                                           HeldCase{"FinishedNotDisabledFkb", Kind::FkbTag1, 100000, 2, 100, false},
                                           HeldCase{"FailedStartSkb", Kind::Skb, 100000, 5, 100, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DestructHoldingsTest, GivesBackWhatTheGeneratorHolds)
{
    const HeldCase &c = GetParam();
    const size_t tasks = host::live_tasks();
    ASSERT_EQ(construct_raw(), 0);
    ASSERT_TRUE(host::wait_task_asleep(timer_block().thread, 0)) << "the thread runs its loop";
    nbuff_t t = make_template(c.kind);
    if (c.start_fails)
        host::inject("ext_timer_start");
    ASSERT_EQ(enable(c.kbps, 2000, c.copies, c.total, t), c.start_fails ? -1 : 0);
    if (!c.start_fails) {
        ASSERT_TRUE(host::ticks(2));
    }
    host::calls_clear();
    host::log_clear();

    destruct();

    EXPECT_EQ(host::live_tasks(), tasks);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_EQ(last_log_text(), kStopLine);
    if (c.start_fails) {
        EXPECT_TRUE(host::is_live(t)) << "the template is the caller's";
        EXPECT_FALSE(has_call("dev_kfree_skb_thread"));
        EXPECT_FALSE(has_call("fkb_free"));
    } else {
        EXPECT_FALSE(host::is_live(t));
        const long stop = call_index("kthread_stop(\"tachyx_cpu_generator_thread\")");
        const long release = call_index(release_call(c.kind));
        EXPECT_GE(stop, 0);
        EXPECT_GT(release, stop) << "released once the thread has ended";
    }
}

// Construct/destruct cycles, with runs of every ending between them, leave no
// thread, buffer, reference or timer behind.
TEST_F(LifecycleTest, RepeatedCyclesLeaveNothingBehind)
{
    const size_t tasks = host::live_tasks();
    const size_t buffers = host::live_buffers();
    for (int cycle = 0; cycle < 6; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(construct_raw(), 0);
        const int id = timer_id();
        EXPECT_EQ(host::live_tasks(), tasks + 1);
        switch (cycle % 3) {
        case 0: break;  // no run
        case 1:         // a run, finished and disabled
            ASSERT_EQ(enable(100000, 2000, 4, 100, make_template(Kind::Fkb)), 0);
            ASSERT_TRUE(host::tick());
            ASSERT_EQ(tachyx_cpu_generator_disable(), 0);
            break;
        case 2:  // a run still sending, slowly
            ASSERT_EQ(enable(1000, 2000, 4, 1000, make_template(Kind::Skb)), 0);
            ASSERT_TRUE(host::tick());
            break;
        }
        destruct();
        EXPECT_EQ(host::live_tasks(), tasks);
        EXPECT_EQ(host::live_buffers(), buffers);
        EXPECT_EQ(host::device_refcount(dev_), 0);
        EXPECT_FALSE(host::timer_info(id).allocated);
        EXPECT_EQ(host::generator_task(), nullptr);
    }
}

}  // namespace
}  // namespace gen
