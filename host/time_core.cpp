// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: the kernel's time of day and the service core's side of the
// layer's contract (the record tachyx_g and the hardware generator entry).
//
// The time of day is whatever the test set (1000 s 0 us after a reset); it
// moves only when a test moves it, so timestamps in tests are exact. The
// parser reads it in the receive path (once per matched frame), the
// generator thread and tests in their own threads: it is one atomic word of
// microseconds, read without a lock.
#include <atomic>
#include <cstdint>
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
    // The time of day in microseconds since the epoch (seconds may be
    // negative; the microseconds of a reading are always 0..999999).
    std::atomic<int64_t> usec{int64_t{kStartSec} * kUsecPerSec};

    std::mutex generator_lock;
    std::vector<tachyx_generator_cfg_t> generator_calls;
    std::atomic<int> generator_result{0};
};

TimeCoreState &state()
{
    static TimeCoreState *s = new TimeCoreState;
    return *s;
}

// Seconds and microseconds (0..999999) of a time in microseconds, rounding
// towards the past.
void split(int64_t t, long &sec, long &usec)
{
    int64_t q = t / kUsecPerSec;
    int64_t r = t % kUsecPerSec;
    if (r < 0) {
        r += kUsecPerSec;
        --q;
    }
    sec = static_cast<long>(q);
    usec = static_cast<long>(r);
}

}  // namespace

extern "C" void do_gettimeofday(struct kernel_timeval *tv)
{
    if (tv == nullptr) {
        host_internal::violation("do_gettimeofday with a null timeval");
        return;
    }
    long sec = 0;
    long usec = 0;
    split(state().usec.load(std::memory_order_relaxed), sec, usec);
    tv->tv_sec = sec;
    tv->tv_usec = usec;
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
    // The service core's private words are cleared plainly; the fields the
    // layer shares are cleared with atomic stores, because a thread left
    // over from the last test may still read them.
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

void set_time(long sec, long usec) { state().usec.store(int64_t{sec} * kUsecPerSec + usec, std::memory_order_relaxed); }

void advance_time_usec(long usec) { state().usec.fetch_add(usec, std::memory_order_relaxed); }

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
