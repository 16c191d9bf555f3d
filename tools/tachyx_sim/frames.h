// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the frames of the configured stream, built with the shared
// kit's builders. Runs in the device processes.
#ifndef TACHYX_SIM_FRAMES_H
#define TACHYX_SIM_FRAMES_H

#include "kit/frames.h"
#include "tools/tachyx_sim/config.h"

namespace sim {

// A frame of the configured stream: Ethernet, encapsulation, IPv4, UDP and
// the STREAM payload, padded with zeros to the frame size, checksums filled
// in (it may leave the host). With `trigger` and --encap tagged the switch
// tag follows the source address.
Bytes build_frame(const Config &cfg, bool trigger);

}  // namespace sim

#endif
