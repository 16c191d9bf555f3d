// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The host platform's kernel threads, wait queues and hardware timer service:
// the kernel's no-lost-wake-up rule, thread stop in each state of a thread,
// full task names, manual and real-time timer ticks, fault injection on every
// timer call and on thread creation, the recorded call formats, and the
// deterministic tick helpers the generator suites are built on.
//
// Threads here are real OS threads. Every wait is on a condition with the
// platform's generous deadline; no test sleeps to let something happen.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/tachyx_host.h"
#include "platform/compiler.h"
#include "platform/ext_timer.h"
#include "platform/kernel.h"
#include "platform/sched.h"
#include "platform/wait.h"
#include "tests/fixture.h"

namespace {

constexpr int kEINTR = -4;
constexpr const char *kGeneratorName = "tachyx_cpu_generator_thread";

// A one-way signal between a test and a thread, independent of the platform
// under test (a plain mutex and condition variable).
class Gate {
  public:
    void open()
    {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, host::kWaitDeadline, [this] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The kernel's event wait as the layer writes it: enqueue and set the state,
// test, sleep; dequeue once the condition holds.
template <typename Cond> void wait_event(wait_queue_head_t *wq, Cond cond)
{
    wait_queue_entry entry;
    init_wait_entry_nonexclusive(&entry);
    for (;;) {
        prepare_to_wait_event(wq, &entry, TASK_INTERRUPTIBLE);
        if (cond())
            break;
        schedule();
    }
    finish_wait(wq, &entry);
}

bool entry_queued(const wait_queue_entry &e) { return e.entry.next != &e.entry; }

class HostThreadsTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        static lock_class_key key;
        __init_waitqueue_head(&wq_, "test_wq", &key);
        host::calls_clear();
    }
    wait_queue_head_t wq_{};
};

// --------------------------------------------------------- lost wake-up ---

// The waker sets the flag and wakes the queue after the waiter has enqueued
// itself and tested the flag, but before it calls schedule(). schedule() must
// then return at once: the waiter never blocks.
struct LateWake {
    wait_queue_head_t *wq;
    u32 flag = 0;
    u32 seen_before = 1;
    bool dequeued_by_wake = false;
    Gate tested, woken;
};

int late_wake_waiter(void *p)
{
    auto *d = static_cast<LateWake *>(p);
    wait_queue_entry entry;
    init_wait_entry_nonexclusive(&entry);
    prepare_to_wait_event(d->wq, &entry, TASK_INTERRUPTIBLE);
    d->seen_before = READ_ONCE(d->flag);
    d->tested.open();
    if (!d->woken.wait())
        return -1;
    d->dequeued_by_wake = !entry_queued(entry);
    schedule();  // the wake came first: the state is TASK_RUNNING again
    for (;;) {
        prepare_to_wait_event(d->wq, &entry, TASK_INTERRUPTIBLE);
        if (READ_ONCE(d->flag))
            break;
        schedule();
    }
    finish_wait(d->wq, &entry);
    return 0;
}

TEST_F(HostThreadsTest, WakeBetweenTestAndScheduleIsNotLost)
{
    LateWake d;
    d.wq = &wq_;
    struct task_struct *t = kthread_create_on_node(late_wake_waiter, &d, NUMA_NO_NODE, "late_wake");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(wake_up_process(t), 1);
    ASSERT_TRUE(d.tested.wait());

    WRITE_ONCE(d.flag, 1u);
    __wake_up(&wq_, TASK_INTERRUPTIBLE, 1, nullptr);
    d.woken.open();

    ASSERT_TRUE(host::wait_task_exited(t));
    EXPECT_EQ(d.seen_before, 0u) << "the waiter tested the flag before the wake";
    EXPECT_TRUE(d.dequeued_by_wake) << "the wake takes a woken entry off the queue";
    EXPECT_EQ(host::task_sleep_count(t), 0u) << "schedule() after the wake must not block";
    EXPECT_EQ(kthread_stop(t), 0);
}

// ------------------------------------------------------- exclusive wakes ---

// Non-exclusive waiters sit at the head of the queue, exclusive ones at its
// tail in arrival order; a wake with nr_exclusive 1 wakes every non-exclusive
// waiter and the first exclusive one, and takes each woken entry off the
// queue. The entries are the test's, so that it can read the queue after its
// own wake (the waiters themselves touch them only through the platform).
struct OneSleep {
    wait_queue_head_t *wq;
    unsigned flags;
    wait_queue_entry entry;
};

int sleep_once(void *p)
{
    auto *d = static_cast<OneSleep *>(p);
    prepare_to_wait_event(d->wq, &d->entry, TASK_INTERRUPTIBLE);
    schedule();
    finish_wait(d->wq, &d->entry);
    return 0;
}

TEST_F(HostThreadsTest, WakeUpStopsAfterNrExclusiveExclusiveWaiters)
{
    // Arrival order: exclusive X1, shared S, exclusive X2.
    OneSleep d[3] = {{&wq_, WQ_FLAG_EXCLUSIVE, {}}, {&wq_, 0, {}}, {&wq_, WQ_FLAG_EXCLUSIVE, {}}};
    const char *names[3] = {"x1", "s", "x2"};
    struct task_struct *t[3];
    for (int i = 0; i < 3; ++i) {
        init_wait_entry_nonexclusive(&d[i].entry);
        d[i].entry.flags = d[i].flags;
        t[i] = kthread_create_on_node(sleep_once, &d[i], NUMA_NO_NODE, "%s", names[i]);
        ASSERT_FALSE(IS_ERR(t[i]));
        wake_up_process(t[i]);
        ASSERT_TRUE(host::wait_task_asleep(t[i], 0)) << names[i];
    }
    // All three asleep: the queue is S, X1, X2.
    ASSERT_EQ(wq_.head.next, &d[1].entry.entry);
    ASSERT_EQ(d[1].entry.entry.next, &d[0].entry.entry);
    ASSERT_EQ(d[0].entry.entry.next, &d[2].entry.entry);
    ASSERT_EQ(d[2].entry.entry.next, &wq_.head);
    EXPECT_EQ(d[0].entry.task, t[0]);

    __wake_up(&wq_, TASK_INTERRUPTIBLE, 1, nullptr);
    EXPECT_FALSE(entry_queued(d[0].entry));
    EXPECT_FALSE(entry_queued(d[1].entry));
    EXPECT_TRUE(entry_queued(d[2].entry));
    EXPECT_EQ(wq_.head.next, &d[2].entry.entry);
    EXPECT_TRUE(host::wait_task_exited(t[0]));
    EXPECT_TRUE(host::wait_task_exited(t[1]));
    EXPECT_TRUE(host::task_asleep(t[2])) << "the second exclusive waiter stays asleep";

    __wake_up(&wq_, TASK_INTERRUPTIBLE, 1, nullptr);
    EXPECT_FALSE(entry_queued(d[2].entry));
    EXPECT_TRUE(host::wait_task_exited(t[2]));
    EXPECT_EQ(wq_.head.next, &wq_.head);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kthread_stop(t[i]), 0) << names[i];
}

// ------------------------------------------------------------ thread stop --

// A thread that waits for its flag or a stop request, as the generator
// thread does, and returns 42 when it was asked to stop.
struct Stoppable {
    wait_queue_head_t *wq;
    u32 flag = 0;
    std::atomic<bool> ran{false};
};

int wait_for_flag_or_stop(void *p)
{
    auto *d = static_cast<Stoppable *>(p);
    d->ran = true;
    wait_event(d->wq, [d] { return READ_ONCE(d->flag) || kthread_should_stop(); });
    return kthread_should_stop() ? 42 : 1;
}

int return_at_once(void *p)
{
    static_cast<Stoppable *>(p)->ran = true;
    return 9;
}

enum class Before { NeverWoken, Sleeping, EndedByItself };

struct StopCase {
    const char *label;
    Before before;
    int (*fn)(void *);
    int result;
    bool ran;
};

class KthreadStopTest : public HostThreadsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(KthreadStopTest, EndsTheThreadAndReturnsItsResult)
{
    const StopCase &c = GetParam();
    const size_t live = host::live_tasks();
    Stoppable d;
    d.wq = &wq_;
    struct task_struct *t = kthread_create_on_node(c.fn, &d, NUMA_NO_NODE, "stoppable");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(host::live_tasks(), live + 1);
    EXPECT_EQ(host::task_by_name("stoppable"), t);

    switch (c.before) {
    case Before::NeverWoken: break;
    case Before::Sleeping:
        wake_up_process(t);
        ASSERT_TRUE(host::wait_task_asleep(t, 0));
        EXPECT_EQ(host::live_tasks(), live + 1);
        break;
    case Before::EndedByItself:
        wake_up_process(t);
        ASSERT_TRUE(host::wait_task_exited(t));
        EXPECT_EQ(host::live_tasks(), live) << "an ended thread is no longer live";
        EXPECT_EQ(host::task_by_name("stoppable"), nullptr);
        break;
    }

    host::calls_clear();
    EXPECT_EQ(kthread_stop(t), c.result);
    EXPECT_EQ(d.ran.load(), c.ran);
    EXPECT_EQ(host::calls(), std::vector<std::string>{"kthread_stop(\"stoppable\")"})
        << "the stop's own wake is not recorded";
    EXPECT_EQ(host::live_tasks(), live);
    EXPECT_TRUE(host::wait_task_exited(t));
    EXPECT_EQ(host::task_by_name("stoppable"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(States, KthreadStopTest,
                         ::testing::Values(StopCase{"NeverWoken", Before::NeverWoken, wait_for_flag_or_stop, kEINTR,
                                                    false},
                                           StopCase{"Sleeping", Before::Sleeping, wait_for_flag_or_stop, 42, true},
                                           StopCase{"EndedByItself", Before::EndedByItself, return_at_once, 9, true}),
                         [](const auto &p) { return std::string(p.param.label); });

// ------------------------------------------------------------------ names --

struct NameProbe {
    char os_name[32] = "";
};

int read_os_name(void *p)
{
    auto *d = static_cast<NameProbe *>(p);
    pthread_getname_np(pthread_self(), d->os_name, sizeof d->os_name);
    return 0;
}

TEST_F(HostThreadsTest, TaskKeepsItsWholeNameWhileTheOsNameIsCut)
{
    NameProbe d;
    struct task_struct *t = kthread_create_on_node(read_os_name, &d, 3, "tachyx_%s_%d", "long_thread_name", 7);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(host::task_name(t), "tachyx_long_thread_name_7");
    EXPECT_EQ(host::task_by_name("tachyx_long_thread_name_7"), t);
    EXPECT_EQ(host::task_by_name("tachyx_long_thr"), nullptr);
    EXPECT_EQ(host::calls().at(0), "kthread_create_on_node(3, \"tachyx_long_thread_name_7\")");
    wake_up_process(t);
    ASSERT_TRUE(host::wait_task_exited(t));
    EXPECT_STREQ(d.os_name, "tachyx_long_thr");
    EXPECT_EQ(kthread_stop(t), 0);
}

// -------------------------------------------------------- thread faults ----

struct CreateFault {
    int injected;
    long expected;
};

class KthreadCreateFaultTest : public HostThreadsTest, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(KthreadCreateFaultTest, ReturnsAnErrorPointerAndCreatesNothing)
{
    const CreateFault &c = GetParam();
    const size_t live = host::live_tasks();
    host::inject("kthread_create_on_node", c.injected);
    Stoppable d;
    d.wq = &wq_;
    struct task_struct *t = kthread_create_on_node(return_at_once, &d, NUMA_NO_NODE, "refused");
    ASSERT_TRUE(IS_ERR(t));
    EXPECT_EQ(PTR_ERR(t), c.expected);
    EXPECT_EQ(host::live_tasks(), live);
    EXPECT_EQ(host::task_by_name("refused"), nullptr);
    EXPECT_EQ(host::calls(), std::vector<std::string>{"kthread_create_on_node(-1, \"refused\")"});

    // One failure only: the next creation succeeds.
    t = kthread_create_on_node(return_at_once, &d, NUMA_NO_NODE, "refused");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), kEINTR);
    EXPECT_FALSE(d.ran.load());
}

INSTANTIATE_TEST_SUITE_P(Results, KthreadCreateFaultTest,
                         ::testing::Values(CreateFault{-11, -11}, CreateFault{-1, -1}, CreateFault{0, -ENOMEM},
                                           CreateFault{5, -ENOMEM}));

// --------------------------------------------------------- call formats ----

int sleep_until_stopped(void *p)
{
    wait_event(static_cast<wait_queue_head_t *>(p), [] { return kthread_should_stop() != 0; });
    return 0;
}

void count_tick(void *p) { static_cast<std::atomic<unsigned> *>(p)->fetch_add(1); }

TEST_F(HostThreadsTest, RecordsEachCallWithItsArguments)
{
    std::atomic<unsigned> fired{0};
    struct task_struct *t = nullptr;
    wait_queue_head_t wq{};
    lock_class_key key;
    struct Step {
        std::function<void()> call;
        std::vector<std::string> expected;
    };
    const std::vector<Step> steps = {
        {[&] { EXPECT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, count_tick, &fired), 0); },
         {"ext_timer_alloc_only(-1)"}},
        {[&] { EXPECT_EQ(ext_timer_set_period(0, 400), 0); }, {"ext_timer_set_period(0, 400)"}},
        {[&] { EXPECT_EQ(ext_timer_set_mode(0, EXT_TIMER_MODE_PERIODIC), 0); }, {"ext_timer_set_mode(0, 0)"}},
        {[&] { __init_waitqueue_head(&wq, "&timer_p->threadWqh", &key); },
         {"__init_waitqueue_head(\"&timer_p->threadWqh\")"}},
        {[&] { t = kthread_create_on_node(sleep_until_stopped, &wq, NUMA_NO_NODE, "%s", kGeneratorName); },
         {"kthread_create_on_node(-1, \"tachyx_cpu_generator_thread\")"}},
        {[&] { EXPECT_EQ(wake_up_process(t), 1); }, {"wake_up_process(\"tachyx_cpu_generator_thread\")"}},
        // Later wakes of a running thread are the layer's own business: not recorded.
        {[&] {
             ASSERT_TRUE(host::wait_task_asleep(t, 0));
             EXPECT_EQ(wake_up_process(t), 1);
             ASSERT_TRUE(host::wait_task_asleep(t, 1));
         },
         {}},
        {[&] { EXPECT_EQ(ext_timer_start(0), 0); }, {"ext_timer_start(0)"}},
        {[&] { EXPECT_EQ(ext_timer_stop(0), 0); }, {"ext_timer_stop(0)"}},
        {[&] { EXPECT_EQ(ext_timer_free(0), 0); }, {"ext_timer_free(0)"}},
        {[&] { EXPECT_EQ(kthread_stop(t), 0); }, {"kthread_stop(\"tachyx_cpu_generator_thread\")"}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        host::calls_clear();
        steps[i].call();
        EXPECT_EQ(host::calls(), steps[i].expected);
    }
    EXPECT_EQ(fired.load(), 0u);
}

// ----------------------------------------------------------- manual timer --

struct Probe {
    std::atomic<unsigned> calls{0};
    std::atomic<void *> param{nullptr};
    std::atomic<bool> inside{false};
    std::thread::id thread;
    std::mutex mu;
    std::condition_variable cv;
    unsigned slow_usec = 0;

    // Waits until at least n callbacks were made.
    bool wait_calls(unsigned n)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, host::kWaitDeadline, [&] { return calls.load() >= n; });
    }
};

void probe_tick(void *p)
{
    auto *pr = static_cast<Probe *>(p);
    EXPECT_FALSE(pr->inside.exchange(true)) << "callbacks of one timer never overlap";
    pr->param = p;
    {
        std::lock_guard<std::mutex> lk(pr->mu);
        pr->thread = std::this_thread::get_id();
    }
    if (pr->slow_usec)  // widens the window in which a stop meets a callback
        std::this_thread::sleep_for(std::chrono::microseconds(pr->slow_usec));
    pr->inside = false;
    std::lock_guard<std::mutex> lk(pr->mu);
    pr->calls.fetch_add(1);
    pr->cv.notify_all();
}

TEST_F(HostThreadsTest, ManualTimerFiresTheCallbackWithItsParamOnTheCallersThread)
{
    Probe pr;
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), 0);
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), 1) << "the next free timer";
    EXPECT_EQ(host::last_timer(), 1);
    EXPECT_EQ(ext_timer_free(1), 0);
    EXPECT_EQ(ext_timer_set_period(0, 400), 0);

    host::TimerInfo info = host::timer_info(0);
    EXPECT_TRUE(info.allocated);
    EXPECT_FALSE(info.started);
    EXPECT_EQ(info.period_usec, 400u);
    EXPECT_EQ(info.callback, probe_tick);
    EXPECT_EQ(info.param, &pr);

    EXPECT_FALSE(host::timer_fire(0)) << "a timer that is not started does not fire";
    ASSERT_EQ(ext_timer_start(0), 0);
    EXPECT_TRUE(host::timer_info(0).started);
    EXPECT_TRUE(host::timer_fire(0));
    EXPECT_TRUE(host::timer_fire(0));
    EXPECT_EQ(pr.calls.load(), 2u);
    EXPECT_EQ(pr.param.load(), &pr);
    EXPECT_EQ(pr.thread, std::this_thread::get_id());
    EXPECT_EQ(host::timer_info(0).fired, 2u);

    EXPECT_EQ(ext_timer_stop(0), 0);
    EXPECT_FALSE(host::timer_fire(0));
    EXPECT_EQ(ext_timer_free(0), 0);
    EXPECT_FALSE(host::timer_info(0).allocated);
    EXPECT_FALSE(host::timer_fire(0));
    EXPECT_EQ(pr.calls.load(), 2u);
}

TEST_F(HostThreadsTest, OneShotTimerFiresOnce)
{
    Probe pr;
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), 0);
    ASSERT_EQ(ext_timer_set_mode(0, EXT_TIMER_MODE_ONESHOT), 0);
    ASSERT_EQ(ext_timer_start(0), 0);
    EXPECT_TRUE(host::timer_fire(0));
    EXPECT_FALSE(host::timer_info(0).started);
    EXPECT_FALSE(host::timer_fire(0));
    EXPECT_EQ(pr.calls.load(), 1u);
}

TEST_F(HostThreadsTest, TimerCallsRefuseUnknownTimers)
{
    Probe pr;
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), 0);
    struct Call {
        const char *name;
        std::function<int(int)> call;
    };
    const std::vector<Call> calls = {
        {"set_period", [](int id) { return ext_timer_set_period(id, 400); }},
        {"set_mode", [](int id) { return ext_timer_set_mode(id, EXT_TIMER_MODE_PERIODIC); }},
        {"start", ext_timer_start},
        {"stop", ext_timer_stop},
        {"free", ext_timer_free},
    };
    for (const Call &c : calls)
        for (int id : {-1, 1, 7, 8, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " of timer " + std::to_string(id));
            EXPECT_EQ(c.call(id), -EINVAL);
        }
    EXPECT_EQ(ext_timer_set_mode(0, 2), -EINVAL) << "no such mode";
    EXPECT_EQ(ext_timer_alloc_only(8, probe_tick, &pr), -EINVAL) << "no such timer";
    EXPECT_EQ(ext_timer_alloc_only(0, probe_tick, &pr), -EBUSY) << "taken";
    EXPECT_EQ(ext_timer_alloc_only(3, probe_tick, &pr), 3) << "a free timer asked by number";
    for (int i = 0; i < 6; ++i)
        EXPECT_GE(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), 0);
    EXPECT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr), -EBUSY) << "all eight taken";
}

// ----------------------------------------------------------- timer faults --

struct TimerFault {
    const char *call;
    bool started;                 // the timer's state before the failing call
    std::function<int()> invoke;  // the failing call on timer 0
    std::string recorded;
    std::function<void()> check;  // what the failure left as it was
};

class TimerFaultTest : public HostThreadsTest, public ::testing::WithParamInterface<TimerFault> {
  protected:
    Probe pr_;
};

Probe *g_fault_probe = nullptr;

TEST_P(TimerFaultTest, ReturnsTheInjectedResultAndChangesNothing)
{
    const TimerFault &c = GetParam();
    g_fault_probe = &pr_;
    if (std::string(c.call) != "ext_timer_alloc_only") {
        ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr_), 0);
        ASSERT_EQ(ext_timer_set_period(0, 400), 0);
        if (c.started) {
            ASSERT_EQ(ext_timer_start(0), 0);
        }
    }
    host::calls_clear();
    host::inject(c.call, -5);
    EXPECT_EQ(c.invoke(), -5);
    EXPECT_EQ(host::calls(), std::vector<std::string>{c.recorded}) << "a failed call is recorded too";
    c.check();
    EXPECT_EQ(c.invoke(), 0) << "the fault was injected once";
    g_fault_probe = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TimerFaultTest,
    ::testing::Values(
        TimerFault{"ext_timer_alloc_only", false,
                   [] { return ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, g_fault_probe); },
                   "ext_timer_alloc_only(-1)",
                   [] {
                       EXPECT_FALSE(host::timer_info(0).allocated);
                       EXPECT_EQ(host::last_timer(), -1);
                   }},
        TimerFault{"ext_timer_set_period", false, [] { return ext_timer_set_period(0, 1000); },
                   "ext_timer_set_period(0, 1000)", [] { EXPECT_EQ(host::timer_info(0).period_usec, 400u); }},
        TimerFault{"ext_timer_set_mode", false, [] { return ext_timer_set_mode(0, EXT_TIMER_MODE_ONESHOT); },
                   "ext_timer_set_mode(0, 1)", [] { EXPECT_EQ(host::timer_info(0).mode, EXT_TIMER_MODE_PERIODIC); }},
        TimerFault{"ext_timer_start", false, [] { return ext_timer_start(0); }, "ext_timer_start(0)",
                   [] {
                       EXPECT_FALSE(host::timer_info(0).started);
                       EXPECT_FALSE(host::timer_fire(0));
                   }},
        // A stop that fails leaves the timer ticking, as on the device.
        TimerFault{"ext_timer_stop", true, [] { return ext_timer_stop(0); }, "ext_timer_stop(0)",
                   [] {
                       EXPECT_TRUE(host::timer_info(0).started);
                       EXPECT_TRUE(host::timer_fire(0));
                   }},
        TimerFault{"ext_timer_free", true, [] { return ext_timer_free(0); }, "ext_timer_free(0)",
                   [] {
                       EXPECT_TRUE(host::timer_info(0).allocated);
                       EXPECT_TRUE(host::timer_fire(0));
                   }}),
    [](const auto &p) { return std::string(p.param.call); });

// -------------------------------------------------------- real-time timer --

class RealTimeTimerTest : public HostThreadsTest {
  protected:
    void start(unsigned slow_usec = 0)
    {
        pr_.slow_usec = slow_usec;
        host::timer_set_mode(host::TimerMode::RealTime);
        ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr_), 0);
        ASSERT_EQ(ext_timer_set_period(0, 400), 0);
        ASSERT_EQ(ext_timer_start(0), 0);
    }
    // Once the call has returned, no callback is under way and none follows:
    // the service's count and the callback's own agree.
    void expect_quiet()
    {
        EXPECT_FALSE(pr_.inside.load());
        EXPECT_EQ(host::timer_info(0).fired, pr_.calls.load());
    }
    Probe pr_;
};

TEST_F(RealTimeTimerTest, TicksOnItsOwnThreadUntilStopped)
{
    start();
    ASSERT_TRUE(pr_.wait_calls(50)) << "50 ticks of 400 us within the deadline";
    {
        std::lock_guard<std::mutex> lk(pr_.mu);
        EXPECT_NE(pr_.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(pr_.param.load(), &pr_);
    EXPECT_EQ(ext_timer_stop(0), 0);
    expect_quiet();
    EXPECT_FALSE(host::timer_info(0).started);

    // Started again, it ticks again.
    const unsigned before = pr_.calls.load();
    ASSERT_EQ(ext_timer_start(0), 0);
    ASSERT_TRUE(pr_.wait_calls(before + 10));
    EXPECT_EQ(ext_timer_free(0), 0);
}

TEST_F(RealTimeTimerTest, StopFreeAndResetWaitForACallbackUnderWay)
{
    struct Ender {
        const char *name;
        std::function<void()> end;
    };
    const std::vector<Ender> enders = {
        {"stop", [] { EXPECT_EQ(ext_timer_stop(0), 0); }},
        {"free", [] { EXPECT_EQ(ext_timer_free(0), 0); }},
        {"reset", [] { host::reset(); }},
    };
    for (const Ender &e : enders) {
        SCOPED_TRACE(e.name);
        host::timer_set_mode(host::TimerMode::RealTime);
        pr_.calls = 0;
        pr_.slow_usec = 300;  // most of each period is spent inside the callback
        ASSERT_EQ(ext_timer_alloc_only(0, probe_tick, &pr_), 0);
        ASSERT_EQ(ext_timer_set_period(0, 400), 0);
        ASSERT_EQ(ext_timer_start(0), 0);
        ASSERT_TRUE(pr_.wait_calls(5));
        e.end();
        EXPECT_FALSE(pr_.inside.load());
        EXPECT_FALSE(host::timer_info(0).started);
        if (host::timer_info(0).allocated) {
            EXPECT_EQ(ext_timer_free(0), 0);
        }
    }
    EXPECT_EQ(host::last_timer(), -1) << "reset forgets the last timer";
}

TEST_F(RealTimeTimerTest, OneShotFiresOnceAndEnds)
{
    host::timer_set_mode(host::TimerMode::RealTime);
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr_), 0);
    ASSERT_EQ(ext_timer_set_period(0, 400), 0);
    ASSERT_EQ(ext_timer_set_mode(0, EXT_TIMER_MODE_ONESHOT), 0);
    ASSERT_EQ(ext_timer_start(0), 0);
    ASSERT_TRUE(pr_.wait_calls(1));
    EXPECT_FALSE(host::timer_info(0).started);
    EXPECT_EQ(ext_timer_free(0), 0);
    expect_quiet();
    EXPECT_EQ(pr_.calls.load(), 1u);
}

TEST_F(RealTimeTimerTest, ResetFreesEveryTimerAndReturnsToManual)
{
    start();
    ASSERT_TRUE(pr_.wait_calls(3));
    host::reset();
    EXPECT_FALSE(pr_.inside.load());
    EXPECT_FALSE(host::timer_info(0).allocated);
    EXPECT_EQ(host::last_timer(), -1);

    // Manual again: a timer started now ticks only when fired.
    const unsigned before = pr_.calls.load();
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, probe_tick, &pr_), 0) << "timer 0 is free again";
    ASSERT_EQ(ext_timer_set_period(0, 400), 0);
    ASSERT_EQ(ext_timer_start(0), 0);
    EXPECT_TRUE(host::timer_fire(0));
    EXPECT_EQ(host::timer_info(0).fired, 1u);
    EXPECT_EQ(pr_.calls.load(), before + 1);
}

// ---------------------------------------------------------- tick helpers ---

// A thread shaped as the generator: it sleeps until the tick flag is set or
// it is asked to stop, counts the tick and clears the flag. Its timer
// callback drops a tick while the flag is still set.
struct MiniGenerator {
    wait_queue_head_t *wq;
    u32 event = 0;
    u32 ticks = 0;
};

int mini_generator_thread(void *p)
{
    auto *g = static_cast<MiniGenerator *>(p);
    for (;;) {
        wait_event(g->wq, [g] { return smp_load_acquire(&g->event) || kthread_should_stop(); });
        if (kthread_should_stop())
            return 0;
        WRITE_ONCE(g->ticks, READ_ONCE(g->ticks) + 1);
        smp_store_release(&g->event, 0u);
    }
}

void mini_generator_timer(void *p)
{
    auto *g = static_cast<MiniGenerator *>(p);
    if (READ_ONCE(g->event))
        return;
    smp_store_release(&g->event, 1u);
    __wake_up(g->wq, TASK_INTERRUPTIBLE, 1, nullptr);
}

void no_wake(void *) {}

TEST_F(HostThreadsTest, TickDrivesTheGeneratorThreadOneTickAtATime)
{
    EXPECT_EQ(host::generator_task(), nullptr);
    EXPECT_FALSE(host::tick()) << "no generator thread";
    EXPECT_FALSE(host::wait_generator_idle());

    MiniGenerator g;
    g.wq = &wq_;
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, mini_generator_timer, &g), 0);
    struct task_struct *t = kthread_create_on_node(mini_generator_thread, &g, NUMA_NO_NODE, "%s", kGeneratorName);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(host::generator_task(), t);
    wake_up_process(t);
    ASSERT_TRUE(host::wait_generator_idle());

    EXPECT_FALSE(host::tick()) << "the timer is not started";
    ASSERT_EQ(ext_timer_start(0), 0);
    const uint64_t slept = host::task_sleep_count(t);
    ASSERT_TRUE(host::ticks(5));
    // Each tick was processed and the thread is asleep again after each: the
    // record can be read without a race.
    EXPECT_EQ(READ_ONCE(g.ticks), 5u);
    EXPECT_EQ(host::task_sleep_count(t), slept + 5);
    EXPECT_TRUE(host::task_asleep(t));
    EXPECT_EQ(host::timer_info(0).fired, 5u);

    // A tick that wakes nobody returns at once.
    ASSERT_EQ(ext_timer_alloc_only(EXT_TIMER_NUM_ANY, no_wake, nullptr), 1);
    ASSERT_EQ(ext_timer_start(1), 0);
    EXPECT_TRUE(host::tick());
    EXPECT_EQ(host::task_sleep_count(t), slept + 5);

    EXPECT_EQ(kthread_stop(t), 0);
    EXPECT_EQ(host::generator_task(), nullptr);
    EXPECT_FALSE(host::tick());
}

TEST_F(HostThreadsTest, WaitsReportFailureWhenTheTaskEnds)
{
    Stoppable d;
    d.wq = &wq_;
    struct task_struct *t = kthread_create_on_node(return_at_once, &d, NUMA_NO_NODE, "brief");
    ASSERT_FALSE(IS_ERR(t));
    wake_up_process(t);
    // The task never sleeps: the wait ends with its exit, not at the deadline.
    EXPECT_FALSE(host::wait_task_asleep(t, 0));
    EXPECT_TRUE(host::wait_task_exited(t));
    EXPECT_FALSE(host::task_asleep(t));
    EXPECT_EQ(kthread_stop(t), 9);
}

}  // namespace
