// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: the kernel's time of day and the service core's side of the
// layer's contract (the record tachyx_g and the hardware generator entry).
//
// The time of day is whatever the test set (1000 s 0 us after a reset); it
// moves only when a test moves it, so timestamps in tests are exact. The
// parser reads it in the receive path, the generator thread and tests in
// their own threads: it is kept under a lock.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/kernel.h"

// The service core's record. Zero-initialised, so it needs no constructor.
extern "C" {
tachyx_service_t tachyx_g;
}

namespace {

constexpr long kUsecPerSec = 1000000;
constexpr long kStartSec = 1000;

struct TimeCoreState {
    std::mutex time_lock;
    long sec = kStartSec;
    long usec = 0;

    std::mutex generator_lock;
    std::vector<tachyx_generator_cfg_t> generator_calls;
    std::atomic<int> generator_result{0};
};

TimeCoreState &state()
{
    static TimeCoreState *s = new TimeCoreState;
    return *s;
}

// Keeps usec within 0..999999, carrying into the seconds either way.
void normalise(long &sec, long &usec)
{
    sec += usec / kUsecPerSec;
    usec %= kUsecPerSec;
    if (usec < 0) {
        usec += kUsecPerSec;
        --sec;
    }
}

}  // namespace

extern "C" void do_gettimeofday(struct kernel_timeval *tv)
{
    if (tv == nullptr) {
        host_internal::violation("do_gettimeofday with a null timeval");
        return;
    }
    TimeCoreState &s = state();
    std::lock_guard<std::mutex> g(s.time_lock);
    tv->tv_sec = s.sec;
    tv->tv_usec = s.usec;
}

extern "C" int tachyx_hw_generator_enable(struct tachyx_generator_cfg *cfg)
{
    host_internal::record_call("tachyx_hw_generator_enable");
    TimeCoreState &s = state();
    tachyx_generator_cfg_t copy{};
    if (cfg == nullptr)
        host_internal::violation("tachyx_hw_generator_enable with a null configuration");
    else
        copy = *cfg;
    {
        std::lock_guard<std::mutex> g(s.generator_lock);
        s.generator_calls.push_back(copy);
    }
    return s.generator_result.load(std::memory_order_relaxed);
}

namespace host_internal {

void core_reset()
{
    // The core's own words are nobody else's; the fields the layer shares
    // are cleared with atomic stores, as a thread left over may read them.
    std::memset(tachyx_g.coreHead, 0, sizeof tachyx_g.coreHead);
    std::memset(tachyx_g.coreMid, 0, sizeof tachyx_g.coreMid);
    std::memset(tachyx_g.coreTail, 0, sizeof tachyx_g.coreTail);
    __atomic_store_n(&tachyx_g.flow_key.src_addr, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.flow_key.dst_addr, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.flow_key.src_port, static_cast<u16>(0), __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.flow_key.dst_port, static_cast<u16>(0), __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.overhead, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.cpu_generator, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&tachyx_g.state, 0u, __ATOMIC_SEQ_CST);
    TimeCoreState &s = state();
    {
        std::lock_guard<std::mutex> g(s.generator_lock);
        s.generator_calls.clear();
    }
    s.generator_result.store(0, std::memory_order_relaxed);
    host::set_time(kStartSec, 0);
}

}  // namespace host_internal

namespace host {

void set_time(long sec, long usec)
{
    normalise(sec, usec);
    TimeCoreState &s = state();
    std::lock_guard<std::mutex> g(s.time_lock);
    s.sec = sec;
    s.usec = usec;
}

void advance_time_usec(long usec)
{
    TimeCoreState &s = state();
    std::lock_guard<std::mutex> g(s.time_lock);
    // Split first so that a large step cannot overflow the microseconds.
    long sec = s.sec + usec / kUsecPerSec;
    long rest = s.usec + usec % kUsecPerSec;
    normalise(sec, rest);
    s.sec = sec;
    s.usec = rest;
}

void core_set_state(uint32_t value) { __atomic_store_n(&tachyx_g.state, value, __ATOMIC_SEQ_CST); }

uint32_t core_state() { return __atomic_load_n(&tachyx_g.state, __ATOMIC_SEQ_CST); }

std::vector<tachyx_generator_cfg_t> hw_generator_calls()
{
    TimeCoreState &s = state();
    std::lock_guard<std::mutex> g(s.generator_lock);
    return s.generator_calls;
}

void hw_generator_result(int result) { state().generator_result.store(result, std::memory_order_relaxed); }

}  // namespace host
