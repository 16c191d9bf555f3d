// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the clocks. The time of the run (monotonic) and of day
// (realtime, the capture's and the kernel's receive timestamps); the clock
// that drives the layer's hardware timer
// in a device process (the host platform's timer in manual mode, fired by a
// thread of ours at absolute 400 us deadlines, counting the deadlines it
// missed), and the real-time setup of --realtime (SCHED_FIFO, memory
// locked, threads pinned).
#ifndef TACHYX_SIM_CLOCK_H
#define TACHYX_SIM_CLOCK_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sim {

int64_t monotonic_ns();
int64_t realtime_ns();

struct RealtimeSetup {
    bool requested = false;
    bool in_effect = false;
    int timer_cpu = -1;  // the CPU the clock's thread is pinned to
    std::string note;    // what took effect, or why not
};

// For the calling thread and every thread it creates afterwards: SCHED_FIFO,
// all memory locked, pinned to one CPU (and the clock's thread to another
// when there are two). Call before the device's threads exist. `slot` keeps
// two devices of one host apart: 0 the device under test (and its clock),
// 1 the measuring device.
// `cpus`: the CPUs to pin to, idlest first (idlest_cpus). Each device
// claims its CPUs (the device under test one for its clock and one for its
// threads, the measuring device one) with a lock that other tachyx-sim
// processes of the host respect, so that a dut and a measure started apart
// never share a CPU; with none left unclaimed they are not pinned.
RealtimeSetup apply_realtime(bool requested, int slot, const std::vector<int> &cpus);
// Whether this process may take real-time priority: root, or the
// capability to raise its scheduling priority (CAP_SYS_NICE).
bool realtime_allowed();
// The CPUs this process may run on, the idlest first, from the kernel's
// CPU times over `sample_ms`. Called once by the supervisor.
std::vector<int> idlest_cpus(int sample_ms);

class TimerClock {
  public:
    // Fires the host platform's timer `timer` every 400 us while it is
    // started. TACHYX_SIM_TEST_DROP_TICKS=N in the environment leaves every
    // N-th deadline out (a test's way to make a run fall short for sure).
    void start(int timer, const RealtimeSetup &rt);
    void stop();
    ~TimerClock() { stop(); }
    uint64_t callbacks() const { return callbacks_.load(); }
    uint64_t missed() const { return missed_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

  private:
    void run(int timer, RealtimeSetup rt);
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> callbacks_{0}, missed_{0}, dropped_{0};
    unsigned drop_every_ = 0;
};

}  // namespace sim

#endif
