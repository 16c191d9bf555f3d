// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the result model: figures, verdict and its reasons. Runs in
// the supervisor once every device process has ended.
#include "tools/tachyx_sim/result.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sim {

const char *verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::Ok: return "OK";
    case Verdict::Short: return "SHORT";
    case Verdict::Failed: return "FAILED";
    case Verdict::TimeLimit: return "TIME LIMIT";
    case Verdict::Interrupted: return "INTERRUPTED";
    }
    return "?";
}

Count32 count32(uint32_t layer, uint64_t total)
{
    Count32 c;
    c.layer = layer;
    c.total = layer;
    // The true total is taken when it is the layer's count with whole
    // wraps of 2^32 added; otherwise the layer's own figure stands.
    if (total > layer && ((total - layer) & 0xFFFFFFFFull) == 0) {
        c.total = total;
        c.wraps = (total - layer) >> 32;
    }
    return c;
}

namespace {

std::vector<Interval> intervals_of(const Series &s, double interval_s, uint32_t phy)
{
    std::vector<Interval> out;
    size_t first = s.bins, last = 0;
    for (size_t i = 0; i < s.bins; ++i)
        if (s.tx_packets[i].load() || s.rx_packets[i].load()) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= s.bins)
        return out;
    const size_t per = std::max<size_t>(1, size_t(std::llround(interval_s * 1e9 / double(s.bin_ns))));
    for (size_t b = first; b <= last; b += per) {
        Interval iv{double(b - first) * double(s.bin_ns) / 1e9, 0, 0, 0, 0, 0};
        uint64_t tb = 0, rb = 0;
        const size_t end = std::min(last + 1, b + per);
        for (size_t i = b; i < end; ++i) {
            iv.sent += s.tx_packets[i].load();
            iv.received += s.rx_packets[i].load();
            tb += s.tx_bytes[i].load();
            rb += s.rx_bytes[i].load();
        }
        iv.end_s = double(end - first) * double(s.bin_ns) / 1e9;
        const double span = iv.end_s - iv.start_s;
        iv.sent_mbps = double(tb + iv.sent * phy) * 8 / span / 1e6;
        iv.received_mbps = double(rb + iv.received * phy) * 8 / span / 1e6;
        out.push_back(iv);
    }
    return out;
}

}  // namespace

Result compute_result(const Config &cfg, const Plan &plan, bool have_plan, const Shared &sh, const Outcome &o)
{
    Result r;
    r.command = cfg.command;
    r.plan = plan;
    r.have_plan = have_plan;
    r.wire = o.wire;
    r.notes = o.notes;
    const RoleState &d = sh.dut;
    const RoleState &t = sh.tester;
    std::vector<std::string> problems;

    if (!o.fault.empty())
        problems.push_back(o.fault);
    if (cfg.generates()) {
        GeneratorFigures &g = r.gen;
        g.present = true;
        g.trigger_taken = d.trigger_taken;
        g.trigger_rc = d.trigger_rc;
        g.finished = d.finished;
        g.copies = plan.copies;
        g.kbps = plan.kbps;
        g.sent = d.frames.load();
        g.bytes = d.bytes.load();
        g.send_errors = d.send_errors.load();
        g.send_errno = d.send_errno;
        g.tx_discards = d.have_record ? d.tx_loss : d.result.tx_discards;
        g.have_ticks = d.have_record;
        g.ticks_processed = d.hz_counter;
        g.ticks_elapsed = d.ticks_elapsed;
        g.callbacks = d.callbacks;
        g.missed = d.missed;
        g.dropped = d.dropped;
        g.elapsed_s = d.end_ns > d.start_ns ? double(d.end_ns - d.start_ns) / 1e9 : 0;
        const double span = double(d.last_ns.load() - d.first_ns.load()) / 1e9;
        g.rate_measurable = g.sent >= 2 && span > 0;
        if (g.rate_measurable)
            g.sent_mbps_phy = double(g.bytes + g.sent * cfg.phy_overhead) * 8 / span / 1e6;
        g.realtime_requested = d.realtime_requested;
        g.realtime_in_effect = d.realtime_in_effect;
        g.realtime_note = d.realtime_note;
        g.have_kernel = d.have_kernel;
        g.kernel_drops = d.kernel_drops;
        if (d.error[0])
            problems.push_back(std::string("device under test: ") + d.error);
        if (d.platform[0])
            problems.push_back(std::string("device under test left behind: ") + d.platform);
        if (d.finished && g.sent != plan.copies)
            problems.push_back(fmt::format("{} of {} copies left the device under test", g.sent, plan.copies));
        if (g.send_errors)
            problems.push_back(fmt::format("{} frames could not be handed to the output: {}", g.send_errors,
                                           errno_text(g.send_errno)));
        if (g.tx_discards)
            problems.push_back(fmt::format("the device under test refused {} transmissions", g.tx_discards));
    }
    if (cfg.analyzes()) {
        AnalyzerFigures &a = r.ana;
        a.present = true;
        a.received = t.frames.load();
        a.packets = count32(t.result.rx_packets, t.counted.load());
        a.bytes = count32(t.result.rx_bytes, t.counted_bytes.load());
        // The layer's first-to-latest time is a 32-bit count of microseconds
        // (71 minutes); the devices' own times give its true total.
        const int64_t span_us = t.counted.load() >= 2 ? t.counted_last_us.load() - t.counted_first_us.load() : 0;
        a.time_usec = count32(t.result.rx_time_usec, uint64_t(std::max<int64_t>(0, span_us)));
        a.measurable = a.packets.total >= 2 && a.time_usec.total > 0;
        if (a.measurable) {
            a.mbps = double(a.bytes.total) * 8 / double(a.time_usec.total);
            a.mbps_phy = double(a.bytes.total + a.packets.total * cfg.phy_overhead) * 8 / double(a.time_usec.total);
        }
        a.realtime_requested = t.realtime_requested;
        a.realtime_in_effect = t.realtime_in_effect;
        a.realtime_note = t.realtime_note;
        a.have_kernel = t.have_kernel;
        a.kernel_packets = t.kernel_packets;
        a.kernel_drops = t.kernel_drops;
        a.rx_ring_bytes = t.rx_ring_bytes;
        if (cfg.command == Command::Analyze && cfg.input.kind == EndpointKind::Pcap)
            a.clock = "the capture's record times";
        else if (a.received > 0 && t.kernel_stamped == a.received)
            a.clock = "the kernel's receive time of each frame (CLOCK_REALTIME, ns)";
        else if (t.kernel_stamped > 0)
            a.clock = fmt::format("the kernel's receive time for {} of {} frames, else the time read "
                                  "(CLOCK_REALTIME)",
                                  t.kernel_stamped, a.received);
        else
            a.clock = "the time the device read each frame (CLOCK_REALTIME)";
        a.capture_span_s = double(t.span_ns) / 1e9;
        // What was to be counted: what the device under test sent, or the plan.
        if (cfg.command == Command::Demo) {
            a.expected_known = d.finished;
            a.expected = d.frames.load();
        } else if (cfg.command == Command::Measure || cfg.copies_given || cfg.seconds > 0) {
            a.expected_known = true;
            a.expected = plan.copies;
        }
        if (a.expected_known)
            a.lost = int64_t(a.expected) - int64_t(a.packets.total);
        if (t.error[0])
            problems.push_back(std::string("measuring device: ") + t.error);
        if (t.platform[0])
            problems.push_back(std::string("measuring device left behind: ") + t.platform);
        if (a.packets.total == 0)
            problems.push_back(fmt::format("nothing counted: none of the {} frames received was a STREAM packet "
                                           "of the flow {}",
                                           a.received, frames::flow_text(cfg.flow)));
        else if (a.expected_known && a.lost > 0)
            problems.push_back(fmt::format("{} of {} expected packets not counted", a.lost, a.expected));
        else if (a.expected_known && a.lost < 0)
            problems.push_back(
                fmt::format("{} packets counted, {} more than the {} expected", a.packets.total, -a.lost, a.expected));
        if (a.have_kernel && a.kernel_drops)
            problems.push_back(fmt::format("the measuring device's socket dropped {} of the flow's frames (its "
                                           "receive ring was full): the loss is the tool's, not the link's",
                                           a.kernel_drops));
    }
    for (const std::string &p : o.problems)
        problems.push_back(p);

    // The rate: the analyzer's, or the generator's own when it runs alone.
    const bool analyzer_rate = r.ana.present && r.ana.measurable;
    const bool generator_rate = !r.ana.present && r.gen.present && r.gen.rate_measurable;
    const bool rate_expected = cfg.command != Command::Analyze || cfg.kbps_given;
    if (have_plan && rate_expected && plan.achievable_mbps > 0 && (analyzer_rate || generator_rate)) {
        r.rate_checked = true;
        r.rate_checked_mbps = analyzer_rate ? r.ana.mbps_phy : r.gen.sent_mbps_phy;
        r.rate_basis = analyzer_rate ? "counted by the measuring device, PHY overhead included"
                                     : "sent by the device under test, PHY overhead included";
    }
    bool short_rate = false;
    if (r.rate_checked) {
        const double a = plan.achievable_mbps;
        const double dev = (r.rate_checked_mbps - a) / a;
        if (std::fabs(dev) > kRateTolerance) {
            short_rate = dev < 0;
            std::string why =
                fmt::format("the rate {:.2f} Mbit/s ({}) is {:.1f} % {} the achievable {:.2f} Mbit/s",
                            r.rate_checked_mbps, r.rate_basis, std::fabs(dev) * 100, dev < 0 ? "below" : "above", a);
            if (r.gen.present && r.gen.have_ticks) {
                const GeneratorFigures &g = r.gen;
                const uint64_t busy = g.callbacks > g.ticks_processed ? g.callbacks - g.ticks_processed : 0;
                why += fmt::format(": the generator processed {} of the {} ticks of 400 us that elapsed "
                                   "(timer callbacks: {} made, {} deadlines missed because the clock thread "
                                   "ran late",
                                   g.ticks_processed, g.ticks_elapsed, g.callbacks, g.missed);
                if (g.dropped)
                    why += fmt::format(", {} left out on purpose by TACHYX_SIM_TEST_DROP_TICKS", g.dropped);
                why += fmt::format(", {} found the generator thread still busy with the previous tick)", busy);
                why += fmt::format("; real-time priority: {}", g.realtime_note);
                if (!g.realtime_in_effect)
                    why += "; remedy: --realtime (as root), on an idle machine";
            } else if (!r.gen.present) {
                why += ": the device under test is elsewhere; its ticks are not known here";
            }
            problems.push_back(why);
        }
    }

    r.reasons = problems;
    if (!o.fault.empty())
        r.verdict = Verdict::Failed;
    else if (o.interrupted || d.interrupted.load() || t.interrupted.load())
        r.verdict = Verdict::Interrupted;
    else if (d.time_limit || t.time_limit)
        r.verdict = Verdict::TimeLimit;
    else if (short_rate && problems.size() == 1)
        r.verdict = Verdict::Short;
    else if (!problems.empty())
        r.verdict = Verdict::Failed;
    if (r.verdict == Verdict::TimeLimit) {
        const GeneratorFigures &g = r.gen;
        r.reasons.insert(r.reasons.begin(),
                         g.present ? fmt::format("the run did not finish within its time limit: {} of {} copies "
                                                 "sent after {:.1f} s",
                                                 g.sent, plan.copies, g.elapsed_s)
                                   : "the run did not finish within its time limit");
    }
    if (r.verdict == Verdict::Interrupted)
        r.reasons.insert(r.reasons.begin(), "interrupted (SIGINT or SIGTERM): the figures are those of a partial run");
    switch (r.verdict) {
    case Verdict::Ok: r.exit_status = kExitOk; break;
    case Verdict::Short:
    case Verdict::Failed: r.exit_status = kExitFailed; break;
    case Verdict::TimeLimit: r.exit_status = kExitTimeLimit; break;
    case Verdict::Interrupted: r.exit_status = kExitInterrupted; break;
    }
    r.intervals = intervals_of(sh.series, cfg.interval, cfg.phy_overhead);
    return r;
}

}  // namespace sim
