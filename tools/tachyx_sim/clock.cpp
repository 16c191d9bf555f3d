// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the clocks, the clock of the layer's timer and real-time
// priority. Runs in the supervisor and the device processes.
#include "tools/tachyx_sim/clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// The grid of the timer clock: run() puts every deadline at a whole multiple of this after its
// start. The clock's priority must stay above the devices', so that a due tick preempts a busy
// device thread.
constexpr int64_t kPeriodNs = 400'000;
constexpr int kDevicePriority = 50;
constexpr int kClockPriority = 60;

// Set by apply_realtime and read by TimerClock::run in the same process, so apply_realtime has to
// finish before the clock starts. -1 and false leave the clock thread with the affinity and
// scheduling it inherits.
int g_clock_cpu = -1;
bool g_clock_fifo = false;

// Claims a CPU for this process's life: an exclusive lock on a file of
// its own name in the host's lock directory, given up when the process
// ends. The file is never written; a link is not followed.
bool claim_cpu(int cpu)
{
    struct stat st {};
    const char *dir = ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/tmp";
    const std::string path = fmt::format("{}/tachyx-sim-cpu-{}.lock", dir, cpu);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The second try leaves O_CREAT out: in a sticky directory such as /tmp, Linux may refuse
    // O_CREAT on a file another user owns, though opening it for reading is enough for flock.
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB makes a held CPU an immediate false instead of a wait. The lock belongs to this one
    // open file, so a second claim of the same CPU fails within the same process too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the claim lasts as long as the process
}

// The first `count` CPUs of `cpus` that no other device holds, claimed.
std::vector<int> claim_cpus(const std::vector<int> &cpus, size_t count)
{
    std::vector<int> out;
    // The order of `cpus` is kept and held CPUs are skipped, so the result may be shorter than
    // `count`; the caller has to compare sizes. With {3, 1, 2}, CPU 1 held and a count of 2, it is
    // {3, 2}.
    for (int c : cpus) {
        if (out.size() == count)
            break;
        if (claim_cpu(c))
            out.push_back(c);
    }
    return out;
}

}  // namespace

bool realtime_allowed()
{
    if (::geteuid() == 0)
        return true;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0) {
            // CapEff is a hexadecimal bit mask: 0000000000800000 has bit 23 alone set, and the
            // shift brings it down to 1. strtoull skips the tab after the seven characters of the
            // label.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            constexpr int kCapSysNice = 23;
            return (caps >> kCapSysNice) & 1;
        }
    return false;
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, so that a narrower time_t could not overflow.
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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
            // The first eight columns of a line, user to steal; index 3 is idle and 4 is iowait,
            // and both count as idle. The guest columns are left unread because the kernel already
            // includes them in user time.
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
        // A CPU absent from either sample, or whose total did not advance, counts as fully busy.
        // That sorts it last and keeps the division below from a zero divisor.
        if (ia == a.end() || ib == b.end() || ib->second.second <= ia->second.second) {
            idle[c] = 0;
            continue;
        }
        // The idle share of the interval: idle going from 1000 to 1090 while the total goes from
        // 5000 to 5100 gives 90/100 = 0.9.
        idle[c] = double(ib->second.first - ia->second.first) / double(ib->second.second - ia->second.second);
    }
    // Stable, so CPUs with equal shares stay in ascending number.
    std::stable_sort(cpus.begin(), cpus.end(), [&](int x, int y) { return idle[x] > idle[y]; });
    return cpus;
}

RealtimeSetup apply_realtime(bool requested, int slot, const std::vector<int> &cpus)
{
    RealtimeSetup rt;
    rt.requested = requested;
    if (!requested) {
        rt.note = realtime_allowed() ? "off (--no-realtime): normal scheduling"
                                     : "off: normal scheduling (real-time priority needs root or CAP_SYS_NICE; "
                                       "a run may fall short of its rate under load)";
        return rt;
    }
    std::vector<std::string> done, failed;
    sched_param sp{};
    sp.sched_priority = kDevicePriority;
    // Process ID 0 means the calling thread on Linux, and threads created later inherit the
    // policy. A refusal is noted and the remaining steps are still tried.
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
    const std::vector<int> mine = claim_cpus(cpus, slot == 0 ? 2 : 1);
    if (mine.size() == (slot == 0 ? 2u : 1u)) {
        // For slot 0 the first claimed CPU, the idlest, goes to the clock and the second to the
        // device's threads; for slot 1 first and last are the same CPU.
        const int device_cpu = mine.back();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(device_cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) {
            if (slot == 0) {
                g_clock_cpu = mine[0];
                rt.timer_cpu = mine[0];
                done.push_back(
                    fmt::format("timer clock on CPU {}, generator and receive threads on CPU {}", mine[0], device_cpu));
            } else {
                done.push_back(fmt::format("receive thread on CPU {}", device_cpu));
            }
        } else {
            failed.push_back(fmt::format("sched_setaffinity: {}", errno_text(errno)));
        }
    } else if (cpus.size() < (slot == 0 ? 2u : 1u)) {
        // Running unpinned is recorded under `done`, so a lack of CPUs alone does not clear
        // in_effect; only a failed system call does.
        done.push_back(
            fmt::format("not pinned (the process may run on {} CPU{} only)", cpus.size(), cpus.size() == 1 ? "" : "s"));
    } else {
        done.push_back("not pinned (the CPUs it may use are held by other devices)");
    }
    rt.in_effect = failed.empty();
    for (const std::string &d : done)
        rt.note += (rt.note.empty() ? "" : ", ") + d;
    if (!failed.empty()) {
        std::string f;
        for (const std::string &x : failed)
            f += (f.empty() ? "" : ", ") + x;
        rt.note = fmt::format("NOT in effect: {}{}", f, rt.note.empty() ? "" : " (in effect: " + rt.note + ")");
    } else {
        rt.note = "on: " + rt.note;
    }
    return rt;
}

void TimerClock::start(int timer, const RealtimeSetup &rt)
{
    // Read before the thread is created, so run() sees the value without an atomic. Text that is
    // not a number gives 0, which drops nothing.
    if (const char *env = std::getenv("TACHYX_SIM_TEST_DROP_TICKS"))
        drop_every_ = unsigned(std::strtoul(env, nullptr, 10));
    stop_.store(false);
    // thread_ must not be joinable here: assigning over a running std::thread terminates the
    // program, so a second start needs a stop() first.
    thread_ = std::thread([this, timer, rt] { run(timer, rt); });
}

void TimerClock::stop()
{
    // The flag is looked at only between deadlines, so the join can last about a period and one
    // more tick may fire meanwhile. After the join none does. A repeated call, as from the
    // destructor, finds nothing to join.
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
        // Computed from the fixed start and not from the last wake-up, so lateness does not add
        // up.
        const int64_t deadline = start + k * kPeriodNs;
        timespec ts{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
        // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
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
        // The max keeps k moving forward even if the sleep came back before its deadline.
        k = std::max(k + 1, next);
    }
}

}  // namespace sim
