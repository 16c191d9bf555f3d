// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: what the device processes report to the supervisor, in
// memory shared between them (an anonymous shared mapping made before the
// fork): each device's phase, counters and the layer's figures, and the
// sent and received series in time bins. Counters are atomics written by
// one device and read by the others; the plain fields are written before
// the phase moves to Done or Failed (a release) and read after it.
#ifndef TACHYX_SIM_SHARED_H
#define TACHYX_SIM_SHARED_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cpu/tachyx_cpu.h"

namespace sim {

enum Phase : int {
    kStarting = 0,
    kReady = 1,  // the measuring device is listening / the device under test is armed
    kRunning = 2,
    kDone = 3,
    kFailed = 4,
};

// How the measuring device's run ended, when not as planned.
enum EndCause : int {
    kEndPlanned = 0,        // the stream ended (or the capture, or --duration)
    kEndNoAnswer = 1,       // nothing of the stream came after the trigger
    kEndStreamStopped = 2,  // the stream stopped arriving before its end
    kEndTimeLimit = 3,      // frames still arriving at the time limit
};

struct RoleState {
    std::atomic<int> phase{kStarting};
    std::atomic<int> netns{0};        // demo --netns: 1 once in a network namespace of its own
    std::atomic<int> interrupted{0};  // SIGINT/SIGTERM reached this device
    std::atomic<int> wire_closed{0};  // the other end of the wire went away
    std::atomic<uint64_t> frames{0};  // generator: handed to the port; analyzer: received
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> counted{0};  // analyzer: taken by the parser as the flow's STREAM packets
    std::atomic<uint64_t> counted_bytes{0};
    std::atomic<uint64_t> send_errors{0};  // generator: frames the port could not take
    std::atomic<int64_t> first_ns{0};      // monotonic time of the first and latest frame
    std::atomic<int64_t> last_ns{0};
    std::atomic<int64_t> counted_first_us{0};  // analyzer: time of day of the first and latest counted packet,
    std::atomic<int64_t> counted_last_us{0};   // in whole microseconds as the layer is given it
    std::atomic<int64_t> position_ns{0};       // analyze pcap: the capture time reached, from its start
    int64_t span_ns = 0;                       // analyze pcap: the capture's first to last record

    // The layer's figures, at the end.
    bool have_result = false;
    tachyx_cpu_result_t result{};
    uint32_t hz_counter = 0;  // the generator's processed ticks (its record)
    uint32_t tx_loss = 0;     // transmissions the device refused (its record)
    bool have_record = false;

    // The device under test's run.
    bool trigger_taken = false;
    int trigger_rc = 0;
    uint32_t trigger_copies = 0;  // what the trigger asked for
    uint32_t trigger_kbps = 0;
    uint32_t trigger_length = 0;  // what one copy of the trigger costs: its frame as it leaves and the PHY overhead
    std::atomic<int> stop_received{0};  // the measuring device sent a stop
    std::atomic<int64_t> stop_ns{0};    // ... which arrived then (monotonic)
    bool finished = false;              // every copy charged
    bool time_limit = false;            // ended at its time limit
    int64_t start_ns = 0;               // generator enable (the trigger taken) and disable
    int64_t end_ns = 0;
    // The real-time clock that drives the layer's timer.
    uint64_t ticks_elapsed = 0;  // 400 us periods from enable to disable
    uint64_t callbacks = 0;      // timer callbacks made
    uint64_t missed = 0;         // deadlines that passed without a callback (late)
    uint64_t dropped = 0;        // deadlines left out on purpose (TACHYX_SIM_TEST_DROP_TICKS)

    // The port's counts.
    uint64_t kernel_packets = 0;  // frames the receiving socket's filter passed
    uint64_t kernel_drops = 0;    // ... that its ring had no room for
    uint64_t rx_ring_bytes = 0;
    uint64_t kernel_stamped = 0;  // frames received with the kernel's receive timestamp
    bool have_kernel = false;
    int send_errno = 0;
    uint64_t port_refused = 0;  // frames the interface's queue refused (dropped by the port)
    uint64_t port_failed = 0;   // frames the port could not take, the refused among them
    bool port_stamps = false;   // the port stamped a sequence number into each frame

    // The measuring device's end, and the sequence numbers it read.
    int end_cause = kEndPlanned;
    int64_t last_counted_ns = -1;          // the latest counted frame, from the trigger (or the start)
    int64_t ended_ns = 0;                  // the end of the count, from the trigger
    bool stop_sent = false;                // a stop went to the device under test
    uint64_t numbered = 0;                 // counted frames that carried a sequence number
    uint64_t distinct = 0;                 // ... distinct numbers of the stream (below the expected count)
    uint64_t duplicates = 0;               // ... numbers seen again
    uint64_t reordered = 0;                // ... numbers that came after a higher one
    uint64_t beyond = 0;                   // ... numbers at or past the expected count
    std::atomic<int> last_number_seen{0};  // the stream's last copy came (by its number)

    bool realtime_requested = false;
    bool realtime_in_effect = false;
    char realtime_note[240] = {};
    char error[400] = {};
    char platform[400] = {};  // what the host platform found left behind

    void set_error(const std::string &text);
    void set_realtime_note(const std::string &text);
};

// Sent and received packets and bytes in time bins (10 ms, longer for runs
// beyond an hour); the times are monotonic (live) or the capture's.
struct Series {
    size_t bins = 0;
    uint32_t phy_overhead = 0;  // added to every packet's bytes in the rates
    int64_t bin_ns = 10'000'000;
    int64_t epoch_ns = 0;
    std::atomic<uint32_t> *tx_packets = nullptr;
    std::atomic<uint64_t> *tx_bytes = nullptr;
    std::atomic<uint32_t> *rx_packets = nullptr;
    std::atomic<uint64_t> *rx_bytes = nullptr;
    // `packets` sent at `t_ns`, of `length` bytes in all.
    void add_tx(int64_t t_ns, uint64_t packets, uint64_t length);
    void add_rx(int64_t t_ns, size_t length);
};

struct Shared {
    RoleState dut;             // the device under test (generator)
    RoleState tester;          // the measuring device (analyzer)
    std::atomic<int> link{0};  // netns: 1 the veth pair is in place, -1 it could not be made
    Series series;
    size_t mapped = 0;  // the size of the mapping that holds all of this
};

// Memory for the two roles and a series covering `seconds`, shared with the
// device processes forked afterwards.
Shared *make_shared_state(double seconds);
// Gives the memory back once the device processes have ended.
void free_shared_state(Shared *shared);

}  // namespace sim

#endif
