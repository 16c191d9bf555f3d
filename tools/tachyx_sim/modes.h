// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the commands as modes of one run. Each mode says what it
// opens before the run (a capture, an interface), what it plans, which
// device processes it starts with which ports, what the run is judged
// against, and whether another run follows; the supervisor (main.cpp) runs
// the same sequence for every mode. Runs in the supervisor.
#ifndef TACHYX_SIM_MODES_H
#define TACHYX_SIM_MODES_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/outputs.h"
#include "tools/tachyx_sim/plan.h"
#include "tools/tachyx_sim/port.h"
#include "tools/tachyx_sim/result.h"
#include "tools/tachyx_sim/role.h"
#include "tools/tachyx_sim/shared.h"

namespace sim {

// What a mode is, for the code that announces, judges and reports its run.
struct ModeTraits {
    bool builds_stream;        // it makes the stream's frame (all but analyze, which only counts)
    bool stream_from_trigger;  // dut: copies, rate and frame come with the trigger
    bool expects_sent;         // demo: the count expected is what its own generator sent
    bool expects_copies;       // measure: the count expected is the copies its trigger asks for
};

// The traits of the configured mode.
const ModeTraits &mode_traits(const Config &cfg);
// The mode counts a capture read from a file (its times are the capture's).
bool counts_a_capture(const Config &cfg);

// What the supervisor holds for a run.
struct Run {
    explicit Run(Config &c) : cfg(c) {}
    Config &cfg;
    Plan plan;
    bool have_plan = false;
    double limit = 0;                 // the time limit announced
    std::vector<PcapRecord> records;  // analyze pcap: the capture, read before the run
    std::shared_ptr<Port> port;       // an interface, opened before the run
    std::optional<OutputFile> pcap_file, series_file, plot_file;
    Shared *shared = nullptr;  // the devices' state, one run's
    int wire[2] = {-1, -1};    // demo: the in-memory wire
    int runs = 0;              // runs done so far (dut arms again)
    bool triggered = false;    // the latest run's device under test took a trigger
};

// A device process to start: its role's setup and the descriptor of its
// own that the other processes do not get.
struct DeviceStart {
    RoleSetup setup;
    int own_fd = -1;
};

class Mode {
  public:
    virtual ~Mode() = default;
    // Opens what the run reads or sends through, so that what is wrong
    // with it is bad input before anything starts.
    virtual void open(Run &run) { (void)run; }
    // The plan and the time limit; a stream that cannot finish is bad input.
    virtual void plan(Run &run) const;
    // What the run is, for the announcement.
    virtual std::string what(const Run &run) const = 0;
    // The seconds the series has to cover.
    virtual double span_s(const Run &run) const { return run.limit + 5; }
    // The device processes, the device under test first.
    virtual std::vector<DeviceStart> devices(Run &run) = 0;
    // Called once the processes exist (the veth pair between them).
    virtual void started(Run &run, const std::vector<pid_t> &pids, Outcome &o) const
    {
        (void)run;
        (void)pids;
        (void)o;
    }
    // How long the supervisor waits for the devices before it stops them.
    virtual double watch_limit_s(const Run &run) const { return run.limit + 60; }
    // How the devices were joined, or the port, for the report.
    virtual std::string wire(const Run &run) const = 0;
    // The plan the result is judged against, and whether there is one.
    virtual bool judged_plan(const Run &run, Plan &plan) const
    {
        plan = run.plan;
        return run.have_plan;
    }
    // Whether another run follows this one (a dut arms again).
    virtual bool again(const Run &run) const
    {
        (void)run;
        return false;
    }
};

std::unique_ptr<Mode> make_mode(const Config &cfg);

}  // namespace sim

#endif
