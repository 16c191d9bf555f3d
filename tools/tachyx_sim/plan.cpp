// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the token bucket of the CPU generator, replayed tick by tick
// in user space to plan a run. Runs in the supervisor and in `dut`'s device.
#include "tools/tachyx_sim/plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sim {

namespace {

// The generator thread's tick, repeated: refill, then send what the bucket pays for.
struct Bucket {
    // The level never exceeds size and, after a tick, is below total unless total is 0, so what is
    // left over is carried into the next tick.
    uint64_t level, size, tokens, total;
    // Returns the number of frames this tick pays for, not yet limited to the copies that remain.
    uint64_t tick()
    {
        // Refilling comes before spending, and the cap discards tokens that do not fit. A bucket
        // that starts full gains nothing on its first tick.
        level = std::min(size, level + tokens);
        // A cost of 0 would divide by zero, so it counts as one free frame per tick.
        uint64_t n = total == 0 ? 1 : level / total;
        level -= n * total;
        return n;
    }
};

// A rate over fewer ticks than this is not held against the plan: a tick
// 100 us late is 2.5 % of 10 ticks.
constexpr uint64_t kMinTicks = 50;

// An empty time span gives 0, which callers read as "no rate", rather than a division by zero.
double mbps(double bytes, double seconds) { return seconds > 0 ? bytes * 8 / seconds / 1e6 : 0; }

}  // namespace

// Two replays feed the result: one counts ticks to the last copy, the other measures the long-run
// rate. Figures that do not apply keep their zero defaults, and achievable_note says why a rate is
// missing.
Plan make_plan(uint32_t kbps, uint32_t copies, uint32_t total)
{
    Plan p;
    p.kbps = kbps;
    p.copies = copies;
    p.total_length = total;
    // The product needs 64 bits, as kbps x 125 passes 32 bits above about 34 million kbps. The
    // division rounds down: 1000 kbps gives 50 bytes per tick, and anything below 20 gives 0.
    p.tokens = uint32_t(uint64_t(kbps) * 125 / kTicksPerSecond);
    p.bucket_size = std::max(p.tokens + kBurstBytes, kBucketFloor);
    p.first_tick = uint32_t(std::min<uint64_t>(copies, total ? p.bucket_size / total : copies));
    p.configured_mbps = kbps / 1000.0;

    const std::string cost = fmt::format("a frame costs {} bytes (frame and PHY overhead)", total);
    if (total > p.bucket_size) {
        p.cannot_finish = fmt::format("{}, but the bucket holds only {} (tokens {} + burst {}, at "
                                      "least {}): no frame is ever sent",
                                      cost, p.bucket_size, p.tokens, kBurstBytes, kBucketFloor);
    } else if (p.tokens == 0 && p.first_tick < copies) {
        // With no refill the first bucket is all there is. If it covers every copy, the run still
        // counts as finishing and takes the branch below.
        p.cannot_finish = fmt::format("--kbps {} gives tokens = {} x 125 / {} = 0 bytes per tick, so only the "
                                      "first bucket of {} bytes "
                                      "is spent: it pays for {} of {} frames ({})",
                                      kbps, kbps, kTicksPerSecond, p.bucket_size, p.first_tick, copies, cost);
    } else {
        p.finishes = true;
        Bucket b{p.bucket_size, p.bucket_size, p.tokens, total};
        uint64_t left = copies, ticks = 0;
        // 20 million ticks of 400 us are 8000 s of sending, which bounds the time spent in this
        // loop.
        constexpr uint64_t kExact = 20'000'000;
        while (left > 0 && ticks < kExact) {
            ++ticks;
            // A tick may pay for more frames than remain; the min keeps the unsigned count from
            // wrapping.
            left -= std::min(left, b.tick());
        }
        if (left > 0)  // a very long run: the average rate is close enough
            ticks += (left * total + p.tokens - 1) / p.tokens;
        p.ticks = ticks;
        p.last_frame_tick = ticks;
    }
    p.seconds = double(p.ticks) * kTickUsec / 1e6;

    // The long-run rate: 5000 ticks after 5000 to settle.
    if (p.finishes && p.tokens > 0) {
        // A fresh full bucket is used, and its opening burst is spent in the uncounted ticks so
        // that it does not inflate the rate.
        Bucket b{p.bucket_size, p.bucket_size, p.tokens, total};
        for (int i = 0; i < 5000; ++i)
            b.tick();
        uint64_t frames = 0;
        for (int i = 0; i < 5000; ++i)
            frames += b.tick();
        p.steady_mbps = mbps(double(frames) * total, 5000 * kTickUsec / 1e6);
    }
    // What the analyzer measures: every packet's bytes over first to last.
    if (p.finishes && copies >= 2 && p.last_frame_tick > kMinTicks)
        p.achievable_mbps = mbps(double(copies) * total, double(p.last_frame_tick - 1) * kTickUsec / 1e6);

    std::vector<std::string> why;
    // This is the rate left after tokens were rounded down: 30 kbps gives 1 byte per tick, 0.02
    // Mbit/s instead of 0.03. Shortfalls within 0.5 % are not reported.
    const double token_mbps = double(p.tokens) * kTicksPerSecond * 8 / 1e6;
    if (p.finishes && token_mbps < p.configured_mbps * 0.995)
        why.push_back(fmt::format("tokens = {} x 125 / {} = {} bytes per tick (rounded down) = {:.2f} Mbit/s", kbps,
                                  kTicksPerSecond, p.tokens, token_mbps));
    // Tokens are lost when the leftover exceeds the burst. At 400000 kbps with 9038-byte frames,
    // the 22000-byte bucket pays for 2 and keeps 3924; adding 20000 is capped at 22000, so it
    // sends 361.52 Mbit/s, not 400.
    if (p.finishes && p.steady_mbps > 0 && p.steady_mbps < token_mbps * 0.995) {
        const uint64_t per_fill = p.bucket_size / total;
        why.push_back(fmt::format("the bucket of {} bytes ({} tokens + {} burst) pays for {} frame(s) of {} bytes when "
                                  "full and "
                                  "tokens beyond it are lost, so the generator sends at most {:.2f} Mbit/s",
                                  p.bucket_size, p.tokens, p.bucket_size - p.tokens, per_fill, total, p.steady_mbps));
    }
    if (!p.finishes)
        p.achievable_note = "the run cannot finish";
    else if (copies < 2)
        p.achievable_note = "one packet has no rate";
    else if (p.last_frame_tick <= 1)
        p.achievable_note = fmt::format("all {} frames leave in the first tick (the first bucket pays for {}): "
                                        "their rate is the wire's, not the generator's",
                                        copies, p.first_tick);
    else if (p.last_frame_tick <= kMinTicks)
        p.achievable_note = fmt::format("the stream spans {} ticks, fewer than {}: over so short a time its rate "
                                        "is the clock's jitter, not the generator's, and is not checked",
                                        p.last_frame_tick - 1, kMinTicks);
    else if (!why.empty()) {
        // Both reasons can hold at once, rounding first and then the bucket's cap.
        for (const std::string &w : why)
            p.achievable_note += (p.achievable_note.empty() ? "" : "; ") + w;
    }
    return p;
}

uint32_t copies_for_seconds(uint32_t kbps, uint32_t total, double seconds)
{
    // Two copies suffice, because the steady rate comes from its own replay, which ignores the
    // count.
    Plan steady = make_plan(kbps, 2, total);
    // Without a steady rate, as when tokens is 0, the configured rate stands in.
    double rate = steady.steady_mbps > 0 ? steady.steady_mbps : kbps / 1000.0;
    // Rounded up: 1000 kbps and 1000-byte frames for 0.5 s come to 62.5, so 63 copies.
    double copies = std::ceil(rate * 1e6 / 8 * seconds / std::max<uint32_t>(total, 1));
    // The clamp gives at least one copy and keeps the conversion to 32 bits in range.
    return uint32_t(std::clamp(copies, 1.0, 4294967295.0));
}

double time_limit(const Config &cfg, const Plan &p)
{
    if (cfg.time_limit > 0)
        return cfg.time_limit;
    // Such a run sends at most what the first bucket pays for, so waiting longer would bring no
    // more frames.
    if (!p.finishes)
        return 2.0;
    // Twice the planned time plus 3 s, held between 5 s and a day: a 10 s plan gets 23 s.
    return std::min(86400.0, std::max(5.0, 2 * p.seconds + 3));
}

}  // namespace sim
