// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the result model: figures, verdict and its reasons. Runs in
// the supervisor once every device process has ended.
#include "tools/tachyx_sim/result.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tools/tachyx_sim/modes.h"

namespace sim {

// Turns the counters that the device processes left in shared memory into one Result with figures,
// reasons, verdict and exit status. compute_result drives it: each side that took part has its
// figures filled first and then turned into sentences in a common list of problems. The rate check
// reads those figures and may add one more sentence, and the verdict is then drawn from the
// finished list. The order matters, because a run is only "short" when the rate is the sole entry
// in that list. The intervals are cut from the time series separately and do not influence the
// verdict.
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

// Joins the layer's 32-bit figure with the wide count kept beside it. Layer 5 and total 4294967301
// differ by exactly 2^32, so the total becomes 4294967301 with one wrap. Layer 10 and total 12
// differ by 2, which no wrap explains, so the total stays 10 with no wraps.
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

// Time zero is the first bin that holds a packet in either direction, so idle bins before and
// after the traffic are dropped. A pause in the middle stays visible as intervals with zero
// packets. A series without packets gives an empty list.
std::vector<Interval> intervals_of(const Series &s, double interval_s, bool sent_known, bool received_known)
{
    std::vector<Interval> out;
    // The start value s.bins is past the last index and means that no packet has been found yet.
    size_t first = s.bins, last = 0;
    for (size_t i = 0; i < s.bins; ++i)
        if (s.tx_packets[i].load() || s.rx_packets[i].load()) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= s.bins)
        return out;
    const uint32_t phy = s.phy_overhead;
    // The interval is rounded to whole bins, and never to fewer than one, or the loop below would
    // not advance. With 100 ms bins, a wish of 0.25 s is 2.5 bins and becomes 3, so the intervals
    // are 0.3 s long.
    const size_t per = std::max<size_t>(1, size_t(std::llround(interval_s * 1e9 / double(s.bin_ns))));
    for (size_t b = first; b <= last; b += per) {
        Interval iv{double(b - first) * double(s.bin_ns) / 1e9, 0, 0, 0, 0, 0, sent_known, received_known};
        uint64_t tb = 0, rb = 0;
        // The final interval may hold fewer bins than the others. Its end is cut at the last used
        // bin, and the rates below divide by this shorter span, so the tail does not look slower
        // than it was.
        const size_t end = std::min(last + 1, b + per);
        for (size_t i = b; i < end; ++i) {
            iv.sent += s.tx_packets[i].load();
            iv.received += s.rx_packets[i].load();
            tb += s.tx_bytes[i].load();
            rb += s.rx_bytes[i].load();
        }
        iv.end_s = double(end - first) * double(s.bin_ns) / 1e9;
        const double span = iv.end_s - iv.start_s;
        // The bins hold frame bytes only, so the PHY overhead is added once per frame. For
        // example, 1000 frames with 1000000 bytes and 20 bytes of overhead each, in 0.1 s, give
        // 1020000 * 8 / 0.1 / 1e6 = 81.6 Mbit/s.
        iv.sent_mbps = double(tb + iv.sent * phy) * 8 / span / 1e6;
        iv.received_mbps = double(rb + iv.received * phy) * 8 / span / 1e6;
        out.push_back(iv);
    }
    return out;
}

// Copies the device's state and derives what needs both it and the plan. It adds no reasons
// itself; generator_problems and check_rate read the result later.
void generator_figures(const Config &cfg, const Plan &plan, const RoleState &d, GeneratorFigures &g)
{
    g.present = true;
    g.trigger_taken = d.trigger_taken;
    g.trigger_rc = d.trigger_rc;
    g.finished = d.finished;
    g.copies = plan.copies;
    g.kbps = plan.kbps;
    // The plan's length includes the PHY overhead, which is taken off to get the frame itself.
    g.frame_length = plan.total_length - cfg.phy_overhead;
    g.sent = d.frames.load();
    g.bytes = d.bytes.load();
    g.queue_refused = d.port_refused;
    // Refusals by the queue are taken out of the port's failures, as they have a figure of their
    // own. The comparison keeps the unsigned difference from wrapping below zero.
    g.send_errors = d.port_failed > d.port_refused ? d.port_failed - d.port_refused : 0;
    g.send_errno = d.send_errno;
    // The layer's record is read only when a stream ran; without one the figure comes from the
    // layer's result.
    g.tx_discards = d.have_record ? d.tx_loss : d.result.tx_discards;
    g.stopped = d.stop_received.load() != 0;
    // Rounds up to whole ticks of 400 us: an end 1 ns after the stop counts as 1 tick, and 400001
    // ns count as 2. An end that is not later than the stop leaves 0.
    if (g.stopped && d.end_ns > d.stop_ns.load())
        g.stop_ticks = uint64_t((d.end_ns - d.stop_ns.load() + 399'999) / 400'000);
    g.have_ticks = d.have_record;
    g.ticks_processed = d.hz_counter;
    g.ticks_elapsed = d.ticks_elapsed;
    g.callbacks = d.callbacks;
    g.missed = d.missed;
    g.dropped = d.dropped;
    g.elapsed_s = d.end_ns > d.start_ns ? double(d.end_ns - d.start_ns) / 1e9 : 0;
    const double span = double(d.last_ns.load() - d.first_ns.load()) / 1e9;
    // One frame has no duration, and a span of zero would divide by zero, so the rate stays 0 and
    // is marked as not measurable.
    g.rate_measurable = g.sent >= 2 && span > 0;
    if (g.rate_measurable)
        g.sent_mbps_phy = double(g.bytes + g.sent * cfg.phy_overhead) * 8 / span / 1e6;
    g.realtime_requested = d.realtime_requested;
    g.realtime_in_effect = d.realtime_in_effect;
    g.realtime_note = d.realtime_note;
    g.have_kernel = d.have_kernel;
    g.kernel_drops = d.kernel_drops;
}

// Expects g to be filled already. The sentences are added in the order in which they will be
// listed.
void generator_problems(const Plan &plan, const RoleState &d, const GeneratorFigures &g,
                        std::vector<std::string> &problems)
{
    if (d.error[0])
        problems.push_back(std::string("device under test: ") + d.error);
    if (d.platform[0])
        problems.push_back(std::string("device under test left behind: ") + d.platform);
    if (g.stopped)
        problems.push_back(
            fmt::format("the measuring device sent a stop: the run ended after {} of {} copies", g.sent, plan.copies));
    // The two counts overlap, because the transmit hook in role.cpp also refuses to the layer each
    // frame that the queue refused. So only one of the two sentences is given, and the queue's
    // comes first because it names the cause.
    if (g.queue_refused)
        problems.push_back(fmt::format("the interface's queue refused {} frames, which were dropped (the layer "
                                       "counted {} refused transmissions): the interface is slower than the stream",
                                       g.queue_refused, g.tx_discards));
    else if (g.tx_discards)
        problems.push_back(fmt::format("the device under test refused {} transmissions", g.tx_discards));
    // Checked only for a stream that ran to its end, since a partial run has other reasons.
    // Refused frames are already reported: of 100 copies, 97 sent and 3 refused add nothing here,
    // while 96 sent and 3 refused do.
    if (d.finished && g.sent + g.queue_refused != plan.copies)
        problems.push_back(fmt::format("{} of {} copies left the device under test", g.sent, plan.copies));
    if (g.send_errors)
        problems.push_back(
            fmt::format("{} frames could not be handed to the output: {}", g.send_errors, errno_text(g.send_errno)));
}

// The claim for every frame is made only when the number of kernel stamps equals the number of
// frames received. Without any frames the last text is returned, unless a capture is read.
std::string clock_text(const Config &cfg, const RoleState &t, uint64_t received)
{
    if (counts_a_capture(cfg))
        return "the capture's record times";
    if (received > 0 && t.kernel_stamped == received)
        return "the kernel's receive time of each frame (CLOCK_REALTIME, ns)";
    if (t.kernel_stamped > 0)
        return fmt::format("the kernel's receive time for {} of {} frames, else the time read (CLOCK_REALTIME)",
                           t.kernel_stamped, received);
    return "the time the device read each frame (CLOCK_REALTIME)";
}

// The layer's result gives the basic figures and the tester's own wide counters correct them for
// wraps. The other device's state is read only for the number of frames to expect.
void analyzer_figures(const Config &cfg, const Plan &plan, const Shared &sh, AnalyzerFigures &a)
{
    const RoleState &t = sh.tester;
    const RoleState &d = sh.dut;
    a.present = true;
    a.received = t.frames.load();
    a.packets = count32(t.result.rx_packets, t.counted.load());
    a.bytes = count32(t.result.rx_bytes, t.counted_bytes.load());
    // The layer's first-to-latest time is a 32-bit count of microseconds
    // (71 minutes); the devices' own times give its true total.
    const int64_t span_us = t.counted.load() >= 2 ? t.counted_last_us.load() - t.counted_first_us.load() : 0;
    // CLOCK_REALTIME can be set back during a run. A negative span would turn into a huge unsigned
    // number, so it becomes 0, and count32 then keeps the layer's own time.
    a.time_usec = count32(t.result.rx_time_usec, uint64_t(std::max<int64_t>(0, span_us)));
    a.measurable = a.packets.total >= 2 && a.time_usec.total > 0;
    if (a.measurable) {
        // Bits per microsecond are the same number as Mbit/s: 1250000 bytes in 1000000 us are 10
        // Mbit/s.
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
    a.clock = clock_text(cfg, t, a.received);
    a.capture_span_s = double(t.span_ns) / 1e9;
    // What was to be counted: what the device under test sent, or the plan.
    if (mode_traits(cfg).expects_sent) {
        a.expected_known = d.finished;
        a.expected = d.frames.load();
    } else if (mode_traits(cfg).expects_copies || cfg.copies_given || cfg.seconds > 0) {
        a.expected_known = true;
        a.expected = plan.copies;
    }
    // A single counted frame without a number makes this false, and all loss figures then fall
    // back to plain counts.
    a.numbered = a.packets.total > 0 && t.numbered == a.packets.total;
    // With 100 expected and 100 counted, 2 of them duplicates, the distinct numbers are 98 and the
    // loss is 2, where the plain count would show 0. The result is signed, since extra frames make
    // the count-based figure negative.
    if (a.expected_known)
        a.lost =
            a.numbered ? int64_t(a.expected) - int64_t(t.distinct) : int64_t(a.expected) - int64_t(a.packets.total);
    if (a.numbered) {
        a.duplicates = t.duplicates;
        a.reordered = t.reordered;
        a.beyond = t.beyond;
    }
    a.end_cause = t.end_cause;
    // The value -1 means that no frame was counted, and is passed on without scaling.
    a.last_counted_s = t.last_counted_ns >= 0 ? double(t.last_counted_ns) / 1e9 : -1;
    a.ended_s = double(t.ended_ns) / 1e9;
    a.stop_sent = t.stop_sent;
}

// Losses and extra frames: exact with sequence numbers; from the count
// alone a duplicate and a loss cancel out, and the report says so.
void count_problems(const Config &cfg, const AnalyzerFigures &a, std::vector<std::string> &problems)
{
    // With nothing counted, this one sentence stands for all the loss figures.
    if (a.packets.total == 0) {
        problems.push_back(fmt::format("nothing counted: none of the {} frames received was a STREAM packet of the "
                                       "flow {}",
                                       a.received, frames::flow_text(cfg.flow)));
        return;
    }
    if (!a.expected_known)
        return;
    const int64_t extra = int64_t(a.packets.total) - int64_t(a.expected);
    // Reordering gives no reason here, so it does not affect the verdict; it remains a figure
    // only.
    if (a.numbered) {
        if (a.lost > 0)
            problems.push_back(
                fmt::format("{} of {} expected packets lost (their sequence numbers never came)", a.lost, a.expected));
        if (a.duplicates > 0)
            problems.push_back(fmt::format("{} packets came more than once (duplicated on the way)", a.duplicates));
        if (a.beyond > 0)
            problems.push_back(
                fmt::format("{} packets carried numbers past the stream's {} copies", a.beyond, a.expected));
        // The plain count is not compared as well, or the same loss or duplicate would be reported
        // twice.
        return;
    }
    if (extra < 0)
        problems.push_back(fmt::format("{} of {} expected packets not counted", -extra, a.expected));
    else if (extra > 0)
        problems.push_back(fmt::format("{} packets counted, {} more than the {} expected: duplicated or foreign "
                                       "frames; without sequence numbers a duplicate cannot be told from the "
                                       "count, so losses may hide behind them",
                                       a.packets.total, extra, a.expected));
}

void analyzer_problems(const Config &cfg, const RoleState &t, const AnalyzerFigures &a,
                       std::vector<std::string> &problems)
{
    if (t.error[0])
        problems.push_back(std::string("measuring device: ") + t.error);
    if (t.platform[0])
        problems.push_back(std::string("measuring device left behind: ") + t.platform);
    // The end causes exclude each other, so at most one of these sentences is added. A count that
    // ended as planned or at its time limit adds none here.
    if (a.end_cause == kEndNoAnswer)
        problems.push_back(fmt::format("nothing answered the trigger: no STREAM packet of the flow came within "
                                       "{:.1f} s{}",
                                       a.ended_s, a.stop_sent ? " (a stop was sent)" : ""));
    else if (a.end_cause == kEndStreamStopped)
        problems.push_back(fmt::format("the stream stopped: its last packet came {:.3f} s after the trigger and "
                                       "nothing for {:.1f} s since; the rate of the part that came is not judged{}",
                                       a.last_counted_s, a.ended_s - a.last_counted_s,
                                       a.stop_sent ? " (a stop was sent)" : ""));
    // When nothing answered, the sentence above already says that no packet came, and the count
    // would only repeat it.
    if (a.end_cause != kEndNoAnswer)
        count_problems(cfg, a, problems);
    if (a.have_kernel && a.kernel_drops)
        problems.push_back(fmt::format("the measuring device's socket dropped {} of the flow's frames for want of "
                                       "room in its receive ring: the loss is the tool's, not the link's",
                                       a.kernel_drops));
}

// The rate held against the achievable one: the analyzer's, or the
// generator's own when it runs alone; none of a stream that stopped.
bool check_rate(const Config &cfg, const Plan &plan, bool have_plan, Result &r, std::vector<std::string> &problems)
{
    // A stream cut off by a gap or by the time limit gives no analyzer rate to judge.
    const bool analyzer_rate = r.ana.present && r.ana.measurable && r.ana.end_cause == kEndPlanned;
    // The generator's own rate is used only when no analyzer took part. An analyzer that could not
    // measure is not replaced by it, and the rate then stays unchecked.
    const bool generator_rate = !r.ana.present && r.gen.present && r.gen.rate_measurable && !r.gen.stopped;
    const bool rate_expected = mode_traits(cfg).builds_stream || cfg.kbps_given;
    // Leaving here keeps rate_checked false, so an unchecked rate can be told from one that
    // passed.
    if (!have_plan || !rate_expected || plan.achievable_mbps <= 0 || !(analyzer_rate || generator_rate))
        return false;
    r.rate_checked = true;
    r.rate_checked_mbps = analyzer_rate ? r.ana.mbps_phy : r.gen.sent_mbps_phy;
    r.rate_basis = analyzer_rate ? "counted by the measuring device, PHY overhead included"
                                 : "sent by the device under test, PHY overhead included";
    const double a = plan.achievable_mbps;
    // Relative to the achievable rate: 97 against 100 gives -0.03, which is beyond the tolerance
    // and reads as 3.0 % below. A rate of 98.5 gives -0.015 and passes.
    const double dev = (r.rate_checked_mbps - a) / a;
    if (std::fabs(dev) <= kRateTolerance)
        return false;
    std::string why =
        fmt::format("the rate {:.2f} Mbit/s ({}) is {:.1f} % {} the achievable {:.2f} Mbit/s", r.rate_checked_mbps,
                    r.rate_basis, std::fabs(dev) * 100, dev < 0 ? "below" : "above", a);
    // One explanation is chosen. Refusals by the queue come before the tick figures, because they
    // show that the interface set the pace.
    if (r.gen.present && r.gen.queue_refused > 0) {
        why += fmt::format(": the interface's queue refused {} frames, so the interface, not the generator, set "
                           "the pace",
                           r.gen.queue_refused);
    } else if (r.gen.present && r.gen.have_ticks) {
        const GeneratorFigures &g = r.gen;
        // Callbacks that did not lead to a processed tick. The comparison avoids an unsigned wrap
        // when the ticks are not fewer than the callbacks.
        const uint64_t busy = g.callbacks > g.ticks_processed ? g.callbacks - g.ticks_processed : 0;
        why += fmt::format(": the generator processed {} of the {} ticks of 400 us that elapsed (timer callbacks: "
                           "{} made, {} deadlines missed because the clock thread ran late",
                           g.ticks_processed, g.ticks_elapsed, g.callbacks, g.missed);
        if (g.dropped)
            why += fmt::format(", {} left out on purpose by TACHYX_SIM_TEST_DROP_TICKS", g.dropped);
        why += fmt::format(", {} found the generator thread still busy with the previous tick)", busy);
        why += fmt::format("; real-time priority: {}", g.realtime_note);
        if (!g.realtime_in_effect)
            why += "; real-time priority (root or CAP_SYS_NICE) and an idle machine help";
    } else if (!r.gen.present) {
        why += ": the device under test is elsewhere; its ticks are not known here";
    }
    problems.push_back(why);
    // Only a rate that is too low can make the verdict Short. One that is too high also leaves its
    // reason in the list, but returns false and so ends as Failed.
    return dev < 0;
}

void set_verdict(const Shared &sh, const Outcome &o, const Plan &plan, bool short_rate,
                 std::vector<std::string> problems, Result &r)
{
    const RoleState &d = sh.dut;
    const RoleState &t = sh.tester;
    r.reasons = std::move(problems);
    // The first match wins: a fault outranks an interruption, that outranks the time limit, and
    // only then do the reasons count. When short_rate is true its sentence is in the list, so a
    // size of 1 proves that nothing else went wrong. With no match the verdict keeps its initial
    // Ok.
    if (!o.fault.empty())
        r.verdict = Verdict::Failed;
    else if (o.interrupted || d.interrupted.load() || t.interrupted.load() || d.stop_received.load())
        r.verdict = Verdict::Interrupted;
    else if (d.time_limit || t.time_limit)
        r.verdict = Verdict::TimeLimit;
    else if (short_rate && r.reasons.size() == 1)
        r.verdict = Verdict::Short;
    else if (!r.reasons.empty())
        r.verdict = Verdict::Failed;
    // The leading sentences are inserted only after the verdict is chosen, because they would
    // change the number of reasons tested above.
    if (r.verdict == Verdict::TimeLimit) {
        const GeneratorFigures &g = r.gen;
        r.reasons.insert(r.reasons.begin(),
                         g.present ? fmt::format("the run did not finish within its time limit: {} of {} copies "
                                                 "sent after {:.1f} s",
                                                 g.sent, plan.copies, g.elapsed_s)
                                   : fmt::format("the run did not finish within its time limit: frames were still "
                                                 "arriving after {:.1f} s",
                                                 r.ana.ended_s));
    }
    // A stop from the measuring device also counts as interrupted, but generator_problems has
    // described it already, so only a signal is announced here.
    if (r.verdict == Verdict::Interrupted && !d.stop_received.load())
        r.reasons.insert(r.reasons.begin(), "interrupted (SIGINT or SIGTERM): the figures are those of a partial run");
    // Short and Failed share one exit status; only the verdict itself tells them apart.
    switch (r.verdict) {
    case Verdict::Ok: r.exit_status = kExitOk; break;
    case Verdict::Short:
    case Verdict::Failed: r.exit_status = kExitFailed; break;
    case Verdict::TimeLimit: r.exit_status = kExitTimeLimit; break;
    case Verdict::Interrupted: r.exit_status = kExitInterrupted; break;
    }
}

}  // namespace

// Reads the shared state without changing it, and expects the devices to be done writing. A side
// that did not take part keeps its default figures with present false, which the later steps test.
Result compute_result(const Config &cfg, const Plan &plan, bool have_plan, const Shared &sh, const Outcome &o)
{
    Result r;
    r.command = cfg.command;
    r.plan = plan;
    r.have_plan = have_plan;
    r.wire = o.wire;
    r.notes = o.notes;
    std::vector<std::string> problems;
    // Added first, so that it leads the list of reasons.
    if (!o.fault.empty())
        problems.push_back(o.fault);
    if (cfg.generates()) {
        generator_figures(cfg, plan, sh.dut, r.gen);
        generator_problems(plan, sh.dut, r.gen, problems);
    }
    if (cfg.analyzes()) {
        analyzer_figures(cfg, plan, sh, r.ana);
        analyzer_problems(cfg, sh.tester, r.ana, problems);
    }
    // These go in before the rate is checked, so a low rate together with an output that was not
    // written gives Failed and not Short.
    for (const std::string &p : o.problems)
        problems.push_back(p);
    // Needs both sets of figures above, and adds its sentence to the same list.
    const bool short_rate = check_rate(cfg, plan, have_plan, r, problems);
    set_verdict(sh, o, plan, short_rate, std::move(problems), r);
    // The two flags record which sides this run saw, so that a zero from an unseen side is not
    // taken for a measurement.
    r.intervals = intervals_of(sh.series, cfg.interval, cfg.generates(), cfg.analyzes());
    return r;
}

}  // namespace sim
