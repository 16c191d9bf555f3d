// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the text report and the JSON object (nlohmann-json). Runs in
// the supervisor.
#include "tools/tachyx_sim/report.h"

#include <ctime>

#include <fmt/format.h>

#include "tools/tachyx_sim/modes.h"

namespace sim {

using nlohmann::json;

namespace {

// Turns the configuration, the plan and the measured figures into a text report and a JSON object;
// it formats what others computed and decides no verdict. Each form has two stages: plan_text()
// and start_json() describe the run as configured, and result_text() and result_json() describe
// its outcome. The start object is handed on to result_json() or error_json(), which place it in
// the final document. Figures that are unknown or do not apply are left out or shown as a dash in
// the text, and are null or absent in the JSON.
std::string count_text(const Count32 &c, const char *unit)
{
    // The wrap is explained only if there was one. A 32-bit count that reads 4 after one wrap
    // belongs to a total of 4294967300, and the reader needs both to compare with the layer's own
    // output.
    if (c.wraps == 0)
        return fmt::format("{} {}", c.total, unit);
    return fmt::format("{} {} (the layer's 32-bit count reads {}: it wrapped {} time{})", c.total, unit, c.layer,
                       c.wraps, c.wraps == 1 ? "" : "s");
}

// Each inner pair starts with a string, so the library builds an object from the list and not an
// array.
json count_json(const Count32 &c) { return {{"layer", c.layer}, {"wraps", c.wraps}, {"total", c.total}}; }

std::string now_text()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The time is UTC, which the Z in the format states; the text takes 20 characters and its
    // terminator, well within the buffer.
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string losses_text(const AnalyzerFigures &a)
{
    // With sequence numbers, losses, duplicates and reordering are told apart. A negative loss is
    // printed as 0 here, while analyzer_json() gives the value unclamped.
    if (a.numbered)
        return fmt::format("losses       {} lost, {} duplicated, {} reordered, by sequence number: {} expected, {} "
                           "counted\n",
                           std::max<int64_t>(a.lost, 0), a.duplicates, a.reordered, a.expected, a.packets.total);
    const std::string from_count = "from the count alone: the frames carry no sequence number, so a duplicate "
                                   "cannot be told from the count";
    // Without numbers, a lost frame and a duplicate cancel out in the count, so even "none" is
    // printed with that reservation. A negative difference is printed as it is.
    if (a.lost == 0)
        return fmt::format("losses       none: {} expected, {} counted ({})\n", a.expected, a.packets.total,
                           from_count);
    return fmt::format("losses       {}: {} expected, {} counted ({})\n", a.lost, a.expected, a.packets.total,
                       from_count);
}

const char *end_cause_name(int cause)
{
    // Any cause without a case of its own is reported as planned.
    switch (cause) {
    case kEndNoAnswer: return "no answer";
    case kEndStreamStopped: return "stream stopped";
    case kEndTimeLimit: return "time limit";
    default: return "planned";
    }
}

// Per interval, as the JSON has them.
std::string intervals_text(const Result &r)
{
    // The column titles are spaced by hand to match the field widths below; change both together.
    std::string out = "intervals    seconds         sent  Mbit/s (PHY)     received  Mbit/s (PHY)\n";
    for (const Interval &iv : r.intervals) {
        out += fmt::format("  {:7.2f}-{:<7.2f}", iv.start_s, iv.end_s);
        // The dash fills the width of both columns it replaces: 10 + 1 + 13 = 24 for sent, and 12
        // + 1 + 13 = 26 for received.
        out += iv.sent_known ? fmt::format(" {:10} {:13.2f}", iv.sent, iv.sent_mbps) : fmt::format(" {:>24}", "-");
        out += iv.received_known ? fmt::format(" {:12} {:13.2f}", iv.received, iv.received_mbps)
                                 : fmt::format(" {:>26}", "-");
        out += "\n";
    }
    return out;
}

}  // namespace

std::string plan_text(const Config &cfg, const Plan &p, bool have_plan, const std::string &what, double limit)
{
    std::string out = fmt::format("tachyx-sim {}: {}\n", command_name(cfg.command), what);
    const ModeTraits &mode = mode_traits(cfg);
    // A mode that builds no stream has no frame, pacing or time figures to show, so it ends after
    // the flow and the expected packets.
    if (!mode.builds_stream) {
        out += fmt::format("  flow       {} UDP, STREAM packets (under any encapsulation the parser walks)\n",
                           frames::flow_text(cfg.flow));
        if (have_plan)
            out += fmt::format("  expected   {} packets{}\n", p.copies,
                               cfg.kbps_given ? fmt::format(" at {:.2f} Mbit/s", p.configured_mbps) : "");
        return out;
    }
    out += fmt::format("  stream     {} UDP, {}, {} -> {}\n", frames::flow_text(cfg.flow), cfg.encap.describe(),
                       mac_text(cfg.src_mac), mac_text(cfg.dst_mac));
    // Copies and rate are unknown until the trigger arrives, so no plan figure may be printed for
    // this mode.
    if (mode.stream_from_trigger) {
        out += "             copies and rate as the STREAM trigger asks\n";
        return out;
    }
    // The trigger's length is added only for the tagged encapsulation, where the switch tag is
    // part of it.
    out += fmt::format("             {} copies of {}-byte frames{} at {} kbit/s{}\n", p.copies, cfg.frame_size,
                       cfg.encap.kind == EncapKind::Tagged
                           ? fmt::format(" (trigger {} bytes with its switch tag)", cfg.trigger_length())
                           : "",
                       cfg.kbps, cfg.seconds > 0 ? fmt::format(" (--time {} s)", cfg.seconds) : "");
    // One kbit/s is 125 bytes per second and a second has 2500 ticks of 400 us, so 1000000 kbit/s
    // gives 50000 bytes per tick. The cost of a frame includes the PHY overhead.
    out += fmt::format("  pacing     {} bytes per 400 us tick ({} x 125 / 2500), bucket {} bytes, "
                       "a frame costs {} "
                       "({} + PHY overhead {})\n",
                       p.tokens, p.kbps, p.bucket_size, p.total_length, cfg.frame_size, cfg.phy_overhead);
    // A run that cannot finish has no expected duration, so the text stops at the reason and the
    // time limit.
    if (!p.finishes) {
        out += fmt::format("  WARNING    this run cannot finish: {}\n             it is ended after {:.1f} s\n",
                           p.cannot_finish, limit);
        return out;
    }
    // Zero or less means that no rate could be stated; the note below then stands alone.
    if (p.achievable_mbps > 0)
        out += fmt::format("  achievable {:.2f} Mbit/s, every packet's bytes and PHY overhead over first to last "
                           "packet (configured {:.2f})\n",
                           p.achievable_mbps, p.configured_mbps);
    if (!p.achievable_note.empty())
        out += fmt::format("             {}\n", p.achievable_note);
    out += fmt::format("  expected   {:.3f} s ({} ticks); time limit {:.1f} s\n", p.seconds, p.ticks, limit);
    return out;
}

json start_json(const Config &cfg, const Plan &p, bool have_plan, const std::string &what, double limit)
{
    // These keys are present in every mode; the others depend on whether the mode builds a stream.
    json config = {{"flow", flow_option_text(cfg.flow)},
                   {"phy_overhead", cfg.phy_overhead},
                   {"realtime", cfg.realtime},
                   {"interval", cfg.interval}};
    const ModeTraits &mode = mode_traits(cfg);
    if (mode.builds_stream) {
        config["kbps"] = cfg.kbps;
        config["copies"] = cfg.copies;
        config["frame_size"] = cfg.frame_size;
        config["trigger_length"] = cfg.trigger_length();
        config["encap"] = cfg.encap.text();
        config["src_mac"] = mac_text(cfg.src_mac);
        config["dst_mac"] = mac_text(cfg.dst_mac);
        // Present only if a duration was given.
        if (cfg.seconds > 0)
            config["time"] = cfg.seconds;
        // A dut's stream is its trigger's: not known before it comes.
        if (mode.stream_from_trigger)
            for (const char *key : {"kbps", "copies", "frame_size", "trigger_length", "src_mac", "dst_mac"})
                config[key] = nullptr;
    } else if (have_plan) {
        // Without a stream, the copies are what the analyzer expects, and a rate is added only if
        // one was given.
        config["copies"] = p.copies;
        if (cfg.kbps_given)
            config["kbps"] = p.kbps;
    }
    // The time is read at this call, so it marks the start of the run only if the object is built
    // before the run begins.
    json start = {
        {"version", kVersion}, {"time", now_text()}, {"command_line", cfg.argv}, {"command", command_name(cfg.command)},
        {"what", what},        {"config", config},   {"time_limit", limit}};
    // Left out when the stream comes from the trigger, for the same reason that plan_text()
    // returns early.
    if (have_plan && mode.builds_stream && !mode.stream_from_trigger) {
        json plan = {{"total_length", p.total_length},
                     {"tokens_per_tick", p.tokens},
                     {"bucket_size", p.bucket_size},
                     {"finishes", p.finishes},
                     {"ticks", p.ticks},
                     {"seconds", p.seconds},
                     {"configured_mbps", p.configured_mbps}};
        // Null marks a rate that cannot be stated, so that a consumer does not take 0 for a
        // measured value.
        plan["achievable_mbps"] = p.achievable_mbps > 0 ? json(p.achievable_mbps) : json(nullptr);
        if (!p.achievable_note.empty())
            plan["achievable_note"] = p.achievable_note;
        if (!p.finishes)
            plan["cannot_finish"] = p.cannot_finish;
        start["plan"] = plan;
    }
    return start;
}

namespace {

// The device under test's part of the report.
std::string generator_text(const GeneratorFigures &g)
{
    std::string out;
    out += "device under test (CPU generator)\n";
    if (g.trigger_taken)
        out += fmt::format("  trigger    taken by the parser (tachyx_parser() = {}): {} copies of {}-byte frames at "
                           "{} kbit/s\n",
                           g.trigger_rc, g.copies, g.frame_length, g.kbps);
    else
        out += "  trigger    none taken\n";
    out += fmt::format("  sent       {} frames, {} bytes", g.sent, g.bytes);
    // Without a measurable rate, the line ends after the byte count.
    if (g.rate_measurable)
        out += fmt::format(", {:.2f} Mbit/s with PHY overhead (first to last transmission)", g.sent_mbps_phy);
    out += "\n";
    // Processed and elapsed ticks are shown side by side so that ticks the generator did not get
    // to can be seen; the part about dropped ones appears only if there were some.
    if (g.have_ticks)
        out += fmt::format("  ticks      {} processed by the generator of {} elapsed in {:.3f} s (timer "
                           "callbacks: {} made, {} deadlines missed{})\n",
                           g.ticks_processed, g.ticks_elapsed, g.elapsed_s, g.callbacks, g.missed,
                           g.dropped ? fmt::format(", {} left out by the test setting", g.dropped) : "");
    out += fmt::format("  refused    {} transmissions refused by the device (the layer's tx_discards)", g.tx_discards);
    // The interface queue's own refusals are a separate count, added only when it is not zero.
    if (g.queue_refused)
        out += fmt::format(": the interface's queue refused {} frames, dropped", g.queue_refused);
    out += "\n";
    if (g.stopped)
        out += fmt::format("  stopped    by the measuring device's stop, {} tick{} after it came, as an unload "
                           "ends a run\n",
                           g.stop_ticks, g.stop_ticks == 1 ? "" : "s");
    out += fmt::format("  real time  {}\n", g.realtime_note);
    return out;
}

// The measuring device's part, and what it measured.
std::string analyzer_text(const Config &cfg, const AnalyzerFigures &a)
{
    std::string out;
    out += "measuring device (CPU analyzer)\n";
    out +=
        fmt::format("  received   {} frames, {} counted as the flow's STREAM packets\n", a.received, a.packets.total);
    out += fmt::format("  counted    {}, {}, first to last packet {}\n", count_text(a.packets, "packets"),
                       count_text(a.bytes, "bytes"), count_text(a.time_usec, "us"));
    // Kernel drops are frames lost in the measuring host and not on the way there, which matters
    // when the losses are judged. The ring size is divided by 1048576, so 67108864 bytes read as
    // 64.0 MiB.
    if (a.have_kernel)
        out += fmt::format("  socket     {} of the flow's frames reached the receiving socket; {} of them dropped "
                           "by the kernel for want of room in the receive ring ({:.1f} MiB)\n",
                           a.kernel_packets, a.kernel_drops, double(a.rx_ring_bytes) / 1048576.0);
    out += fmt::format("  clock      arrival times: {}\n", a.clock);
    // The analyzer's real-time state is shown only in modes that build the stream; analyzer_json()
    // applies the same condition.
    if (mode_traits(cfg).builds_stream)
        out += fmt::format("  real time  {}\n", a.realtime_note);
    out += "throughput\n";
    // Bits per microsecond equal Mbit/s, so no further factor appears. With 1000 packets, 1500000
    // bytes, 20 bytes of overhead and 12160 us, (1500000 + 20000) x 8 / 12160 gives 1000 Mbit/s.
    if (a.measurable) {
        out += fmt::format("  measured   {:.2f} Mbit/s with PHY overhead = ({} + {} packets x {} PHY bytes) x 8 / "
                           "{} us\n",
                           a.mbps_phy, a.bytes.total, a.packets.total, cfg.phy_overhead, a.time_usec.total);
        out += fmt::format("  frames     {:.2f} Mbit/s of frame bytes alone = {} bytes x 8 / {} us\n", a.mbps,
                           a.bytes.total, a.time_usec.total);
    } else {
        // The duration runs from the first to the last packet, so one packet alone spans no time
        // to divide by.
        out +=
            fmt::format("  measured   not measurable: {} packet(s) counted, a duration needs two\n", a.packets.total);
    }
    return out;
}

}  // namespace

std::string result_text(const Config &cfg, const Result &r)
{
    std::string out = "\n";
    const GeneratorFigures &g = r.gen;
    const AnalyzerFigures &a = r.ana;
    if (g.present)
        out += generator_text(g);
    // analyzer_text() ends inside its throughput section, and the lines that follow continue it.
    // With only a generator the heading is printed here, so that those lines still have one.
    if (a.present)
        out += analyzer_text(cfg, a);
    else if (g.present)
        out += "throughput\n";
    const ModeTraits &mode = mode_traits(cfg);
    if (r.have_plan && mode.builds_stream) {
        // If there is no achievable rate, the plan's note takes the place of the number.
        if (r.plan.achievable_mbps > 0)
            out += fmt::format("  achievable {:.2f} Mbit/s (configured {:.2f} Mbit/s, --kbps {})\n",
                               r.plan.achievable_mbps, r.plan.configured_mbps, r.plan.kbps);
        else
            out += fmt::format("  achievable not a rate: {} (configured {:.2f} Mbit/s)\n", r.plan.achievable_note,
                               r.plan.configured_mbps);
    } else if (!mode.builds_stream && cfg.kbps_given) {
        // With no stream built here there is no achievable rate, and the rate the user gave is
        // what to compare with.
        out += fmt::format("  expected   {:.2f} Mbit/s (--kbps {})\n", r.plan.configured_mbps, r.plan.kbps);
    }
    // The deviation is signed: 950 measured against 1000 achievable gives (0.95 - 1) x 100 = -5.0
    // %. The division relies on the check being made only with a nonzero achievable rate.
    if (r.rate_checked)
        out += fmt::format("  check      {:.2f} against {:.2f} Mbit/s: {:+.1f} % (within {:.0f} % is OK)\n",
                           r.rate_checked_mbps, r.plan.achievable_mbps,
                           (r.rate_checked_mbps / r.plan.achievable_mbps - 1) * 100, kRateTolerance * 100);
    // If no answer came at all, a loss line would only list every expected packet as lost, so it
    // is left out.
    if (a.present && a.expected_known && a.end_cause != kEndNoAnswer)
        out += losses_text(a);
    // The text shows intervals only on request; result_json() includes whatever intervals the
    // result holds.
    if (cfg.interval_given)
        out += intervals_text(r);
    for (const std::string &n : r.notes)
        out += n + "\n";
    // The label is padded to 13 columns, the same as "result" and "losses", so the texts line up.
    // A short run names its reasons differently from a failed one.
    for (const std::string &why : r.reasons)
        out += fmt::format("{:<13}{}\n", r.verdict == Verdict::Short ? "short" : "problem", why);
    out += fmt::format("result       {}\n", verdict_name(r.verdict));
    return out;
}

namespace {

json generator_json(const GeneratorFigures &g)
{
    // The keys stay the same whatever happened: a value that does not apply, such as the stop
    // ticks of a run that was not stopped, is null and not 0.
    json gen = {
        {"trigger_taken", g.trigger_taken},
        {"trigger_rc", g.trigger_rc},
        {"copies", g.copies},
        {"kbps", g.kbps},
        {"finished", g.finished},
        {"frames_sent", g.sent},
        {"bytes_sent", g.bytes},
        {"send_errors", g.send_errors},
        {"refused", g.tx_discards},
        {"queue_refused", g.queue_refused},
        {"stopped", g.stopped},
        {"stop_ticks", g.stopped ? json(g.stop_ticks) : json(nullptr)},
        {"frame_size", g.frame_length},
        {"elapsed_s", g.elapsed_s},
        {"sent_mbps_phy", g.rate_measurable ? json(g.sent_mbps_phy) : json(nullptr)},
        {"realtime",
         {{"requested", g.realtime_requested}, {"in_effect", g.realtime_in_effect}, {"note", g.realtime_note}}}};
    // The whole object is absent when no tick figures came, so a consumer has to test for it.
    if (g.have_ticks)
        gen["ticks"] = {{"processed", g.ticks_processed},
                        {"elapsed", g.ticks_elapsed},
                        {"callbacks", g.callbacks},
                        {"missed", g.missed},
                        {"dropped", g.dropped}};
    return gen;
}

json analyzer_json(const Config &cfg, const AnalyzerFigures &a)
{
    // Rates need a measurable duration, losses a known expectation, and duplicates and reordering
    // need sequence numbers; each is null without its condition. A negative last counted time
    // means there is none and becomes null as well.
    json ana = {{"frames_received", a.received},
                {"packets", count_json(a.packets)},
                {"bytes", count_json(a.bytes)},
                {"time_usec", a.time_usec.total},
                {"time", count_json(a.time_usec)},
                {"measurable", a.measurable},
                {"mbps", a.measurable ? json(a.mbps) : json(nullptr)},
                {"mbps_phy", a.measurable ? json(a.mbps_phy) : json(nullptr)},
                {"expected", a.expected_known ? json(a.expected) : json(nullptr)},
                {"lost", a.expected_known ? json(a.lost) : json(nullptr)},
                {"sequence_numbers", a.numbered},
                {"duplicated", a.numbered ? json(a.duplicates) : json(nullptr)},
                {"reordered", a.numbered ? json(a.reordered) : json(nullptr)},
                {"stop_sent", a.stop_sent},
                {"end", end_cause_name(a.end_cause)},
                {"last_counted_s", a.last_counted_s >= 0 ? json(a.last_counted_s) : json(nullptr)},
                {"ended_s", a.ended_s}};
    // Absent rather than zero if the kernel gave no statistics, since 0 drops would be a claim.
    if (a.have_kernel) {
        ana["kernel_packets"] = a.kernel_packets;
        ana["kernel_drops"] = a.kernel_drops;
        ana["rx_ring_bytes"] = a.rx_ring_bytes;
    }
    ana["clock"] = a.clock;
    if (mode_traits(cfg).builds_stream)
        ana["realtime"] = {
            {"requested", a.realtime_requested}, {"in_effect", a.realtime_in_effect}, {"note", a.realtime_note}};
    return ana;
}

}  // namespace

json result_json(const Config &cfg, const Result &r, json start)
{
    // Starts as an explicit array, so that a run without intervals gives [] and not null.
    json intervals = json::array();
    // Sent and received are known independently of each other, so one side may be null while the
    // other has figures.
    for (const Interval &iv : r.intervals)
        intervals.push_back({{"start", iv.start_s},
                             {"end", iv.end_s},
                             {"sent", iv.sent_known ? json(iv.sent) : json(nullptr)},
                             {"received", iv.received_known ? json(iv.received) : json(nullptr)},
                             {"sent_mbps", iv.sent_known ? json(iv.sent_mbps) : json(nullptr)},
                             {"received_mbps", iv.received_known ? json(iv.received_mbps) : json(nullptr)}});
    json end = {{"wire", r.wire}};
    const GeneratorFigures &g = r.gen;
    const AnalyzerFigures &a = r.ana;
    if (g.present)
        end["generator"] = generator_json(g);
    if (a.present)
        end["analyzer"] = analyzer_json(cfg, a);
    // Written only if the rate was checked; the basis says which measured rate was compared.
    if (r.rate_checked)
        end["rate"] = {{"measured_mbps", r.rate_checked_mbps},
                       {"achievable_mbps", r.plan.achievable_mbps},
                       {"basis", r.rate_basis},
                       {"tolerance", kRateTolerance}};
    end["notes"] = r.notes;
    end["verdict"] = verdict_name(r.verdict);
    end["reasons"] = r.reasons;
    end["exit"] = r.exit_status;
    // The start object is moved in unchanged, so the caller's is used up.
    json out = {{"start", std::move(start)}, {"intervals", intervals}, {"end", end}};
    // Follows the exit status and not the verdict. The message is the first reason, or the
    // verdict's name if there are no reasons, so it is never taken from an empty list.
    if (r.exit_status != kExitOk) {
        std::string message = r.reasons.empty() ? std::string(verdict_name(r.verdict)) : r.reasons.front();
        out["error"] = {{"message", message}, {"exit", r.exit_status}, {"verdict", verdict_name(r.verdict)}};
    }
    return out;
}

json error_json(const std::string &message, int exit_status, json start)
{
    // An explicit object, filled for a run that ended without a result; it carries no verdict.
    json out = json::object();
    // A null start means that the failure came before the start object was built, and the key is
    // then left out.
    if (!start.is_null())
        out["start"] = std::move(start);
    out["error"] = {{"message", message}, {"exit", exit_status}};
    return out;
}

}  // namespace sim
