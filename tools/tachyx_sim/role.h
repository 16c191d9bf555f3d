// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the body of a device process, one for both roles. The device
// under test is armed (its CPU generator sends the stream a STREAM trigger
// asks for, out of its port); the measuring device counts the flow's STREAM
// packets with its CPU analyzer (and sends the trigger, when it has a
// peer). demo runs both, generate and dut the first, analyze and measure
// the second. Runs in a process of its own, forked by the supervisor: the
// layer keeps one record per process.
#ifndef TACHYX_SIM_ROLE_H
#define TACHYX_SIM_ROLE_H

#include <functional>
#include <memory>

#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/port.h"
#include "tools/tachyx_sim/shared.h"

namespace sim {

enum class Role { DeviceUnderTest, MeasuringDevice };

// Where the trigger comes from (device under test) or goes (measuring device).
enum class Trigger {
    None,      // analyze: nothing to send
    Local,     // generate: handed to the device's own receive path
    FromPort,  // demo, dut: arrives through the port
    ToPort,    // demo, measure: sent through the port
};

struct RoleSetup {
    Role role = Role::DeviceUnderTest;
    const Config *cfg = nullptr;
    Shared *shared = nullptr;
    // Opens the device's port inside its process (after it entered its
    // network namespace, for --netns).
    std::function<std::shared_ptr<Port>()> open_port;
    Trigger trigger = Trigger::None;
    bool peer = false;            // demo: the other device's state is in `shared`
    int log_fd = -1;              // --log: the pipe to the supervisor
    double limit = 0;             // seconds from the trigger to the end; 0: none
    bool limit_is_end = false;    // analyze iface: the limit is --duration, the run's normal end
    double wait = 20;             // device under test: seconds to wait for the trigger; 0: as long as it takes
    uint32_t expected = 0;        // measuring device: copies to count (0: unknown)
    double expected_seconds = 0;  // measuring device: when the stream should be over
    bool live = true;             // the port delivers frames as they happen (not a capture)
    // measure: the trigger goes to a device elsewhere, which must answer
    // within `answer_s` and, once started, keep sending: a gap of `gap_s`
    // before the stream is whole ends the run. Both end the run at once.
    bool watch_answer = false;
    double answer_s = 1;
    double gap_s = 1;
    // Once the expected count is reached, frames are still counted until
    // none has come for this long: duplicates and extra frames show.
    double settle_s = 0.25;
};

// The device's whole life; its figures end up in the shared state. Returns
// the process's exit status (0 unless the process could not run at all).
int role_main(const RoleSetup &setup);

}  // namespace sim

#endif
