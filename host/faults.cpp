// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: the record of platform calls and fault injection.
//
// Every platform call that a test may want to check appends one line of text
// (its name and arguments) to the call record; calls that can fail first ask
// should_fail whether this one is to fail. Both are used from any thread: the
// test's, the generator thread and the timer threads. Only the calls named in
// kFaultPoints can be made to fail; injecting any other name is a platform
// violation, so that a misspelt name cannot silently inject nothing.
//
// Both are on the hot path of long runs (every clone asks should_fail):
// with recording off and no fault armed, neither takes a lock.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"

namespace {

// Long runs (benchmarks, the simulator) can leave recording on; past this
// many lines the record stops growing rather than eating memory.
constexpr size_t kMaxRecordedCalls = 200000;

// The calls that ask should_fail, by the name they ask with: one line a
// call. What failing means for each is in tachyx_host.h.
constexpr const char *kFaultPoints[] = {
    "ext_timer_alloc_only",
    "ext_timer_set_period",
    "ext_timer_set_mode",
    "ext_timer_start",
    "ext_timer_stop",
    "ext_timer_free",
    "kthread_create_on_node",
    "skb_clone",
    "fkb_alloc",
    "skb_bypass_hw_features",
    "prepare_to_wait_event",
};

bool is_fault_point(const std::string &call)
{
    return std::any_of(std::begin(kFaultPoints), std::end(kFaultPoints), [&](const char *p) { return call == p; });
}

struct Fault {
    int result;
    unsigned skip;       // successful calls still to let through
    unsigned remaining;  // failures still to come (ignored when forever)
    bool forever;
};

struct CallState {
    std::mutex lock;
    std::vector<std::string> calls;
    std::atomic<bool> recording{true};
    std::map<std::string, Fault, std::less<>> faults;
    // faults.size(), readable without the lock: a call finds no fault
    // without taking it. Stored with the lock held after every change.
    std::atomic<size_t> armed{0};
};

// Never destroyed: threads that outlive a test binary's main may still record.
CallState &state()
{
    static CallState *s = new CallState;
    return *s;
}

}  // namespace

namespace host_internal {

bool calls_recording() { return state().recording.load(std::memory_order_relaxed); }

void record_call(const std::string &text)
{
    CallState &s = state();
    if (!s.recording.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.calls.size() < kMaxRecordedCalls)
        s.calls.push_back(text);
}

void record_call(const char *text)
{
    if (calls_recording())
        record_call(std::string(text));
}

bool should_fail(const char *call, int *result)
{
    CallState &s = state();
    // Pairs with the release store of inject: a fault armed before the call
    // (in the happens-before sense) is seen.
    if (s.armed.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.faults.find(std::string_view(call));
    if (it == s.faults.end())
        return false;
    Fault &f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (result != nullptr)
        *result = f.result;
    if (!f.forever && --f.remaining == 0) {
        s.faults.erase(it);
        s.armed.store(s.faults.size(), std::memory_order_release);
    }
    return true;
}

}  // namespace host_internal

namespace host {

std::vector<std::string> calls()
{
    CallState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.calls;
}

void calls_clear()
{
    CallState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
}

void calls_record(bool on) { state().recording.store(on, std::memory_order_relaxed); }

std::vector<std::string> fault_points()
{
    return std::vector<std::string>(std::begin(kFaultPoints), std::end(kFaultPoints));
}

void inject(const std::string &call, int result, unsigned skip, unsigned times)
{
    if (!is_fault_point(call)) {
        host_internal::violation("inject(\"" + call + "\"): no call of that name can be made to fail");
        return;
    }
    CallState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults[call] = Fault{result, skip, times, times == 0};
    s.armed.store(s.faults.size(), std::memory_order_release);
}

void clear_faults()
{
    CallState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults.clear();
    s.armed.store(0, std::memory_order_release);
}

}  // namespace host
