// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: reset between tests and the accounting a test fixture
// compares at its end (live buffers, live threads, violations).
//
// Control path only: called by tests, benchmarks and the simulator from
// their own thread, between runs.
#include <string>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"

namespace host {

void reset()
{
    log_clear();
    log_all_levels(true);
    clear_faults();
    calls_clear();
    calls_record(true);
    host_internal::core_reset();  // tachyx_g, hardware generator, time of day
    host_internal::timer_reset();
}

Snapshot snapshot() { return Snapshot{live_buffers(), host_internal::live_task_count(), violations().size()}; }

std::string compare(const Snapshot &before)
{
    const Snapshot now = snapshot();
    std::string out;
    auto differ = [&out](const char *what, size_t then, size_t seen) {
        if (then == seen)
            return;
        if (!out.empty())
            out += "; ";
        out += std::string(what) + ": " + std::to_string(seen) + " now, " + std::to_string(then) + " before";
    };
    differ("live buffers", before.buffers, now.buffers);
    differ("live tasks", before.tasks, now.tasks);
    if (now.violations > before.violations) {
        const std::vector<std::string> all = violations();
        if (!out.empty())
            out += "; ";
        out += std::to_string(now.violations - before.violations) + " new violation(s):";
        for (size_t i = before.violations; i < all.size(); ++i)
            out += " [" + all[i] + "]";
    }
    return out;
}

}  // namespace host
