// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: the hardware timer service.
//
// A table of eight timers. A started timer ticks in one of two ways, chosen
// when it is started:
//   - manual: a test calls host::timer_fire, and the callback runs on the
//     test's thread, which stands for the timer interrupt;
//   - real time: a thread of the timer's own sleeps to absolute deadlines,
//     start + k * period on the monotonic clock, and calls the callback at
//     each. A deadline that has already passed when the callback returns is
//     skipped, never made up in a burst, as a late interrupt would be.
// Stopping a timer (ext_timer_stop, ext_timer_free, reset) waits until no
// callback of it is under way, and joins its real-time thread, so that once
// the call returns the callback is never entered again.
//
// Lock: one mutex guards the table. Callbacks run without it.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/ext_timer.h"
#include "platform/kernel.h"

namespace {

constexpr int kTimers = 8;
constexpr int64_t kStopCheckNs = 5'000'000;  // a real-time thread sees a stop within this

struct RealTimeRun {
    std::atomic<bool> stop{false};
};

struct Timer {
    bool allocated = false;
    bool started = false;
    unsigned period_usec = 0;
    int mode = EXT_TIMER_MODE_PERIODIC;
    ext_timer_callback_t callback = nullptr;
    void *param = nullptr;
    uint64_t fired = 0;
    unsigned busy = 0;  // callbacks under way
    std::shared_ptr<RealTimeRun> run;
    std::thread thread;

    // Every setting back to where a new allocation starts; `allocate` with
    // the callback and its argument, or given back with none.
    void settings(bool allocate, ext_timer_callback_t cb, void *arg)
    {
        allocated = allocate;
        started = false;
        period_usec = 0;
        mode = EXT_TIMER_MODE_PERIODIC;
        callback = cb;
        param = arg;
        fired = 0;
    }
};

struct Service {
    std::mutex mu;
    std::condition_variable idle;  // a callback has returned
    Timer timers[kTimers];
    host::TimerMode mode = host::TimerMode::Manual;
    int last = -1;
};

// Never destroyed: a real-time thread may still be running while the
// process exits; the Shutdown guard below stops them first.
Service &svc()
{
    static Service *s = new Service;
    return *s;
}

thread_local int tl_in_callback = -1;  // the timer whose callback this thread is running

bool valid_id(int id) { return id >= 0 && id < kTimers; }

Timer *allocated_timer(Service &s, int id) { return valid_id(id) && s.timers[id].allocated ? &s.timers[id] : nullptr; }

// Takes a started timer out of service, with the table's lock held: no new
// callback starts from here on, and a callback under way on another thread is
// waited for. Returns the real-time thread, to be joined once the lock is
// released.
std::thread halt_locked(Service &s, int id, std::unique_lock<std::mutex> &lk)
{
    Timer &tm = s.timers[id];
    tm.started = false;
    if (tm.run)
        tm.run->stop.store(true, std::memory_order_relaxed);
    tm.run.reset();
    std::thread th = std::move(tm.thread);
    // A stop made by the callback itself cannot wait for that callback.
    if (tl_in_callback != id)
        s.idle.wait(lk, [&tm] { return tm.busy == 0; });
    return th;
}

void join_outside(std::thread &th)
{
    if (!th.joinable())
        return;
    if (th.get_id() == std::this_thread::get_id())
        th.detach();  // stopped from its own callback: it ends by itself
    else
        th.join();
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps until `deadline` (monotonic ns) in slices, so that a stop is seen
// soon even with a long period. False when the run was stopped.
bool sleep_until(int64_t deadline, const RealTimeRun &run)
{
    for (;;) {
        if (run.stop.load(std::memory_order_relaxed))
            return false;
        int64_t now = monotonic_ns();
        if (now >= deadline)
            return true;
        int64_t until = std::min(deadline, now + kStopCheckNs);
        timespec ts;
        ts.tv_sec = static_cast<time_t>(until / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(until % 1'000'000'000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

// Runs the callback of timer `id` once, if `still` holds under the lock.
// Returns false when it did not.
template <typename Still> bool fire_once(int id, Still still)
{
    Service &s = svc();
    ext_timer_callback_t cb;
    void *param;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        Timer &tm = s.timers[id];
        if (!tm.allocated || !tm.started || !still())
            return false;
        ++tm.busy;
        ++tm.fired;
        if (tm.mode == EXT_TIMER_MODE_ONESHOT)
            tm.started = false;
        cb = tm.callback;
        param = tm.param;
    }
    int outer = tl_in_callback;
    tl_in_callback = id;
    if (cb)
        cb(param);
    tl_in_callback = outer;
    std::lock_guard<std::mutex> lk(s.mu);
    --s.timers[id].busy;
    s.idle.notify_all();
    return true;
}

void real_time_main(int id, std::shared_ptr<RealTimeRun> run, unsigned period_usec, bool oneshot)
{
    char name[16];
    std::snprintf(name, sizeof name, "ext_timer_%d", id);
    pthread_setname_np(pthread_self(), name);
    const int64_t period = static_cast<int64_t>(period_usec) * 1000;
    const int64_t start = monotonic_ns();
    int64_t k = 1;
    for (;;) {
        if (!sleep_until(start + k * period, *run))
            return;
        // Under the table's lock: is this run still the timer's current one?
        if (!fire_once(id, [id, &run] { return svc().timers[id].run == run; }))
            return;
        if (oneshot)
            return;
        // The next deadline is the first one still ahead: those that passed
        // while the callback ran are dropped.
        k = std::max(k + 1, (monotonic_ns() - start) / period + 1);
    }
}

std::string call_text(const char *call, int id) { return std::string(call) + "(" + std::to_string(id) + ")"; }

// Records the call and answers an injected fault: true, with *result set,
// when this call is to fail.
bool enter(const std::string &text, const char *call, int *result)
{
    host_internal::record_call(text);
    return host_internal::should_fail(call, result);
}

// Stops the real-time threads of every started timer when the process ends.
struct Shutdown {
    ~Shutdown()
    {
        Service &s = svc();
        std::vector<std::thread> threads;
        {
            std::unique_lock<std::mutex> lk(s.mu);
            for (int id = 0; id < kTimers; ++id)
                if (s.timers[id].started)
                    threads.push_back(halt_locked(s, id, lk));
        }
        for (auto &th : threads)
            join_outside(th);
    }
} shutdown_guard;

}  // namespace

// ------------------------------------------------------ timer service ------

extern "C" int ext_timer_alloc_only(int timer_num, ext_timer_callback_t callback, void *param)
{
    int r;
    if (enter(call_text("ext_timer_alloc_only", timer_num), "ext_timer_alloc_only", &r))
        return r;
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    int id = -1;
    if (timer_num == EXT_TIMER_NUM_ANY) {
        for (int i = 0; i < kTimers && id < 0; ++i)
            if (!s.timers[i].allocated)
                id = i;
        if (id < 0)
            return -EBUSY;
    } else {
        if (!valid_id(timer_num))
            return -EINVAL;
        if (s.timers[timer_num].allocated)
            return -EBUSY;
        id = timer_num;
    }
    s.timers[id].settings(true, callback, param);
    s.last = id;
    return id;
}

extern "C" int ext_timer_set_period(int timer_num, unsigned int period_usec)
{
    int r;
    if (enter("ext_timer_set_period(" + std::to_string(timer_num) + ", " + std::to_string(period_usec) + ")",
              "ext_timer_set_period", &r))
        return r;
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    Timer *tm = allocated_timer(s, timer_num);
    if (!tm || period_usec == 0)
        return -EINVAL;
    tm->period_usec = period_usec;
    return 0;
}

extern "C" int ext_timer_set_mode(int timer_num, int mode)
{
    int r;
    if (enter("ext_timer_set_mode(" + std::to_string(timer_num) + ", " + std::to_string(mode) + ")",
              "ext_timer_set_mode", &r))
        return r;
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    Timer *tm = allocated_timer(s, timer_num);
    if (!tm || (mode != EXT_TIMER_MODE_PERIODIC && mode != EXT_TIMER_MODE_ONESHOT))
        return -EINVAL;
    tm->mode = mode;
    return 0;
}

extern "C" int ext_timer_start(int timer_num)
{
    int r;
    if (enter(call_text("ext_timer_start", timer_num), "ext_timer_start", &r))
        return r;
    Service &s = svc();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        Timer *tm = allocated_timer(s, timer_num);
        if (!tm)
            return -EINVAL;
        if (tm->started)
            return 0;  // already ticking: a restart changes nothing here
        bool real_time = s.mode == host::TimerMode::RealTime;
        if (real_time && tm->period_usec == 0)
            return -EINVAL;
        // A one-shot run that has fired keeps its thread until now.
        if (tm->run)
            tm->run->stop.store(true, std::memory_order_relaxed);
        finished = std::move(tm->thread);
        tm->started = true;
        if (real_time) {
            tm->run = std::make_shared<RealTimeRun>();
            tm->thread =
                std::thread(real_time_main, timer_num, tm->run, tm->period_usec, tm->mode == EXT_TIMER_MODE_ONESHOT);
        }
    }
    join_outside(finished);
    return 0;
}

namespace {

// Stop or free: the timer stops ticking (its real-time thread joined outside
// the lock, a callback under way finished); a free also gives the timer back.
int halt(const char *call, int timer_num, bool give_back)
{
    int r;
    // A failed stop or free leaves the timer ticking, as on the device.
    if (enter(call_text(call, timer_num), call, &r))
        return r;
    Service &s = svc();
    std::thread th;
    {
        std::unique_lock<std::mutex> lk(s.mu);
        if (!allocated_timer(s, timer_num))
            return -EINVAL;
        th = halt_locked(s, timer_num, lk);
        if (give_back) {
            Timer &tm = s.timers[timer_num];
            tm.allocated = false;
            tm.callback = nullptr;
            tm.param = nullptr;
        }
    }
    join_outside(th);
    return 0;
}

}  // namespace

extern "C" int ext_timer_stop(int timer_num) { return halt("ext_timer_stop", timer_num, false); }

extern "C" int ext_timer_free(int timer_num) { return halt("ext_timer_free", timer_num, true); }

// ----------------------------------------------------------- control API ---

namespace host_internal {

void timer_reset()
{
    Service &s = svc();
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lk(s.mu);
        s.mode = host::TimerMode::Manual;
        for (int id = 0; id < kTimers; ++id) {
            threads.push_back(halt_locked(s, id, lk));
            s.timers[id].settings(false, nullptr, nullptr);
        }
        s.last = -1;
    }
    for (auto &th : threads)
        join_outside(th);
}

}  // namespace host_internal

namespace host {

void timer_set_mode(TimerMode mode)
{
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    s.mode = mode;
}

TimerInfo timer_info(int timer_num)
{
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!valid_id(timer_num))
        return TimerInfo{false, false, 0, 0, nullptr, nullptr, 0};
    const Timer &tm = s.timers[timer_num];
    return TimerInfo{tm.allocated, tm.started, tm.period_usec, tm.mode, tm.callback, tm.param, tm.fired};
}

bool timer_fire(int timer_num)
{
    if (!valid_id(timer_num))
        return false;
    return fire_once(timer_num, [] { return true; });
}

int last_timer()
{
    Service &s = svc();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.last;
}

}  // namespace host
