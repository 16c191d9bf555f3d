// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the plan of a run, from the layer's token-bucket arithmetic:
// how long it takes, whether it can finish at all, and the rate it can
// achieve, with the arithmetic when that is below the configured rate.
// Computed in the supervisor before a run starts (and in the device under
// test of `dut` from the trigger it took).
#ifndef TACHYX_SIM_PLAN_H
#define TACHYX_SIM_PLAN_H

#include <cstdint>
#include <string>

#include "tools/tachyx_sim/config.h"

namespace sim {

// The layer's constants that the arithmetic here repeats.
constexpr uint32_t kTicksPerSecond = 2500;
constexpr uint32_t kTickUsec = 400;
constexpr uint32_t kBurstBytes = 2000;
constexpr uint32_t kBucketFloor = 1600;

struct Plan {
    uint32_t kbps = 0;
    uint32_t copies = 0;
    uint32_t total_length = 0;  // what one frame costs: frame + PHY overhead
    uint32_t tokens = 0;        // bytes per tick: kbps x 125 / 2500
    uint32_t bucket_size = 0;   // tokens + burst, at least the floor
    uint32_t first_tick = 0;    // frames the first (full) bucket pays for, at most copies
    bool finishes = false;      // every copy is eventually sent
    uint64_t ticks = 0;         // ticks until the last copy, when it finishes
    uint64_t last_frame_tick = 0;
    double seconds = 0;          // ticks x 400 us
    std::string cannot_finish;   // why not (empty when it finishes)
    double configured_mbps = 0;  // --kbps / 1000
    double steady_mbps = 0;      // the long-run rate the bucket allows
    // The rate the analyzer measures (frame bytes and PHY overhead of every
    // packet over first to last packet) when every tick is processed in
    // time; 0 when it is not measurable (one packet, or all in one tick).
    double achievable_mbps = 0;
    std::string achievable_note;  // the arithmetic, when below the configured rate or not measurable
};

Plan make_plan(uint32_t kbps, uint32_t copies, uint32_t total_length);
// --time: the copies that the steady rate sends in that many seconds.
uint32_t copies_for_seconds(uint32_t kbps, uint32_t total_length, double seconds);
// The time limit of the run: --time-limit, or from the expected duration.
double time_limit(const Config &cfg, const Plan &p);

}  // namespace sim

#endif
