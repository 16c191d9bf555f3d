// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the clock of the layer's timer and --realtime. Runs in the
// device processes.
#include "tools/tachyx_sim/clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "host/tachyx_host.h"
#include "tools/tachyx_sim/common.h"

namespace sim {

namespace {

constexpr int64_t kPeriodNs = 400'000;
constexpr int kDevicePriority = 50;
constexpr int kClockPriority = 60;

int g_clock_cpu = -1;
bool g_clock_fifo = false;

}  // namespace

std::vector<int> idlest_cpus(int sample_ms)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    // Idle and busy time per CPU from /proc/stat, twice.
    auto sample = [] {
        std::map<int, std::pair<uint64_t, uint64_t>> out;  // cpu: idle, total
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line)) {
            int cpu = -1;
            unsigned long long v[8] = {};
            if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]) == 9) {
                uint64_t total = 0;
                for (unsigned long long x : v)
                    total += x;
                out[cpu] = {v[3] + v[4], total};
            }
        }
        return out;
    };
    const auto a = sample();
    ::usleep(useconds_t(sample_ms) * 1000);
    const auto b = sample();
    std::map<int, double> idle;
    for (int c : cpus) {
        auto ia = a.find(c), ib = b.find(c);
        if (ia == a.end() || ib == b.end() || ib->second.second <= ia->second.second) {
            idle[c] = 0;
            continue;
        }
        idle[c] = double(ib->second.first - ia->second.first) / double(ib->second.second - ia->second.second);
    }
    std::stable_sort(cpus.begin(), cpus.end(), [&](int x, int y) { return idle[x] > idle[y]; });
    return cpus;
}

RealtimeSetup apply_realtime(bool requested, int slot, const std::vector<int> &cpus)
{
    RealtimeSetup rt;
    rt.requested = requested;
    if (!requested) {
        rt.note = "not requested (normal scheduling; --realtime asks for SCHED_FIFO, locked "
                  "memory, pinned threads)";
        return rt;
    }
    std::vector<std::string> done, failed;
    sched_param sp{};
    sp.sched_priority = kDevicePriority;
    if (::sched_setscheduler(0, SCHED_FIFO, &sp) == 0) {
        done.push_back(fmt::format("SCHED_FIFO priority {} (the timer clock {})", kDevicePriority, kClockPriority));
        g_clock_fifo = true;
    } else {
        failed.push_back(fmt::format("SCHED_FIFO: {}", errno_text(errno)));
    }
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
        done.push_back("memory locked");
    else
        failed.push_back(fmt::format("mlockall: {}", errno_text(errno)));
    if (!cpus.empty()) {
        const size_t n = cpus.size();
        const int clock_cpu = cpus[0];
        const int device_cpu = slot == 0 ? cpus[n > 1 ? 1 : 0] : cpus[n > 2 ? 2 : n - 1];
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(device_cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) {
            if (slot == 0) {
                g_clock_cpu = clock_cpu;
                rt.timer_cpu = clock_cpu;
                done.push_back(fmt::format("timer clock on CPU {}, generator and receive threads "
                                           "on CPU {} (the idlest)",
                                           clock_cpu, device_cpu));
            } else {
                done.push_back(fmt::format("receive thread on CPU {}", device_cpu));
            }
        } else {
            failed.push_back(fmt::format("sched_setaffinity: {}", errno_text(errno)));
        }
    }
    rt.in_effect = failed.empty();
    for (const std::string &d : done)
        rt.note += (rt.note.empty() ? "" : ", ") + d;
    if (!failed.empty()) {
        std::string f;
        for (const std::string &x : failed)
            f += (f.empty() ? "" : ", ") + x;
        rt.note = fmt::format("NOT in effect: {}{}", f, rt.note.empty() ? "" : " (in effect: " + rt.note + ")");
    }
    return rt;
}

void TimerClock::start(int timer, const RealtimeSetup &rt)
{
    if (const char *env = std::getenv("TACHYX_SIM_TEST_DROP_TICKS"))
        drop_every_ = unsigned(std::strtoul(env, nullptr, 10));
    stop_.store(false);
    thread_ = std::thread([this, timer, rt] { run(timer, rt); });
}

void TimerClock::stop()
{
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

void TimerClock::run(int timer, RealtimeSetup rt)
{
    pthread_setname_np(pthread_self(), "tachyx_clock");
    // Wake-ups as close to the deadline as the kernel can make them (the
    // default slack of 50 us is an eighth of a tick).
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (rt.in_effect && g_clock_cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(g_clock_cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    if (rt.in_effect && g_clock_fifo) {
        sched_param sp{};
        sp.sched_priority = kClockPriority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    const int64_t start = monotonic_ns();
    int64_t k = 1;
    uint64_t due = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        const int64_t deadline = start + k * kPeriodNs;
        timespec ts{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        const bool started = host::timer_info(timer).started;
        ++due;
        if (started && drop_every_ > 0 && due % drop_every_ == 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
        } else if (host::timer_fire(timer)) {
            callbacks_.fetch_add(1, std::memory_order_relaxed);
        }
        // Deadlines that passed while this one was late are not made up
        // in a burst, as a late interrupt would not be.
        const int64_t next = (monotonic_ns() - start) / kPeriodNs + 1;
        if (next > k + 1 && started)
            missed_.fetch_add(uint64_t(next - k - 1), std::memory_order_relaxed);
        k = std::max(k + 1, next);
    }
}

}  // namespace sim
