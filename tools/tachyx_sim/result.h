// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the result of a run, computed once from what the devices
// measured and the plan, then rendered as text or JSON (report.h). The
// verdict is a measurement: OK only when every expected packet was counted
// and the achieved rate is within 2 % of the achievable one. Used by the
// supervisor.
#ifndef TACHYX_SIM_RESULT_H
#define TACHYX_SIM_RESULT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/plan.h"
#include "tools/tachyx_sim/shared.h"

namespace sim {

enum class Verdict { Ok, Short, Failed, TimeLimit, Interrupted };
const char *verdict_name(Verdict v);

constexpr double kRateTolerance = 0.02;

// A 32-bit count of the layer beside the true total this program counted.
struct Count32 {
    uint32_t layer = 0;
    uint64_t wraps = 0;
    uint64_t total = 0;
};

struct Interval {
    double start_s, end_s;
    uint64_t sent, received;
    double sent_mbps, received_mbps;  // frame bytes and PHY overhead
    bool sent_known, received_known;  // this run sees that side
};

struct GeneratorFigures {
    bool present = false;
    bool trigger_taken = false;
    int trigger_rc = 0;
    bool finished = false;
    uint32_t copies = 0;  // what the run asked for
    uint32_t kbps = 0;
    uint64_t sent = 0;  // frames handed to the port
    uint64_t bytes = 0;
    uint64_t send_errors = 0;
    int send_errno = 0;
    uint32_t tx_discards = 0;    // transmissions the device refused (the layer's count)
    uint64_t queue_refused = 0;  // frames the interface's queue refused, dropped by the port
    bool stopped = false;        // the measuring device sent a stop
    uint64_t stop_ticks = 0;     // ... and the run ended this many ticks after it arrived
    uint32_t frame_length = 0;   // the frame as it leaves (dut: its trigger's)
    bool have_ticks = false;
    uint32_t ticks_processed = 0;  // the generator's record
    uint64_t ticks_elapsed = 0;
    uint64_t callbacks = 0;
    uint64_t missed = 0;
    uint64_t dropped = 0;
    double elapsed_s = 0;
    bool rate_measurable = false;
    double sent_mbps_phy = 0;  // first to last transmission
    bool realtime_requested = false;
    bool realtime_in_effect = false;
    std::string realtime_note;
    bool have_kernel = false;
    uint64_t kernel_drops = 0;
};

struct AnalyzerFigures {
    bool present = false;
    uint64_t received = 0;  // frames handed to the parser
    Count32 packets;        // counted as the flow's STREAM packets
    Count32 bytes;
    Count32 time_usec;  // first to latest counted packet
    bool measurable = false;
    double mbps = 0;      // frame bytes over the time
    double mbps_phy = 0;  // with each packet's PHY overhead
    bool expected_known = false;
    uint64_t expected = 0;
    int64_t lost = 0;  // expected minus counted; with sequence numbers, the numbers missing
    // The sequence numbers the frames carried (a tachyx-sim device under
    // test stamps them): exact losses, duplicates and reordering.
    bool numbered = false;  // every counted frame carried one
    uint64_t duplicates = 0;
    uint64_t reordered = 0;
    uint64_t beyond = 0;  // numbers past the stream's copies
    int end_cause = kEndPlanned;
    double last_counted_s = -1;  // the latest counted frame, after the trigger
    double ended_s = 0;
    bool stop_sent = false;
    bool realtime_requested = false;
    bool realtime_in_effect = false;
    std::string realtime_note;
    bool have_kernel = false;
    uint64_t kernel_packets = 0;  // the receiving socket: frames its filter passed
    uint64_t kernel_drops = 0;    // ... and had no room for
    uint64_t rx_ring_bytes = 0;
    std::string clock;          // where the arrival times come from
    double capture_span_s = 0;  // analyze pcap
};

// What the supervisor saw beside the devices' own figures.
struct Outcome {
    std::string wire;                   // how the devices were joined, or the port
    std::string fault;                  // a device that ended, a veth pair not made, ...
    bool interrupted = false;           // a signal reached one of the processes
    std::vector<std::string> problems;  // outputs not written, ...
    std::vector<std::string> notes;     // series and plot written, ...
};

struct Result {
    Command command = Command::Demo;
    Plan plan;
    bool have_plan = false;  // analyze without --rate has none
    GeneratorFigures gen;
    AnalyzerFigures ana;
    std::vector<Interval> intervals;
    Verdict verdict = Verdict::Ok;
    int exit_status = kExitOk;
    std::vector<std::string> reasons;  // why the verdict is not OK, from what was measured
    std::vector<std::string> notes;
    std::string wire;
    double rate_checked_mbps = 0;  // the measured rate held against the achievable one
    bool rate_checked = false;
    std::string rate_basis;  // what the checked rate is
};

Count32 count32(uint32_t layer, uint64_t total);
Result compute_result(const Config &cfg, const Plan &plan, bool have_plan, const Shared &shared,
                      const Outcome &outcome);

}  // namespace sim

#endif
