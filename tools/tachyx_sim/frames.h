// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the frames of the configured stream, the flow key and the
// analyzer's configuration of the flow. Runs in the device processes.
#ifndef TACHYX_SIM_FRAMES_H
#define TACHYX_SIM_FRAMES_H

#include "cpu/tachyx_cpu.h"
#include "tools/tachyx_sim/config.h"

namespace sim {

// A frame of the configured stream: Ethernet, encapsulation, IPv4, UDP and
// the STREAM payload, padded with zeros to the frame size. With `trigger`
// and --encap tagged the switch tag follows the source address.
Bytes build_frame(const Config &cfg, bool trigger);
// The flow key in network byte order, as the service core holds it.
tachyx_flow_key_t flow_key(const Flow &flow);
// The analyzer's configuration for the flow.
tachyx_analyzer_cfg_t analyzer_config(const Flow &flow);

}  // namespace sim

#endif
