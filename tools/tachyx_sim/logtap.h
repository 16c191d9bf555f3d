// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the kernel log lines of a device process. The host platform
// echoes every printk to the standard error stream; a device process with
// --log points its file descriptor 2 at a pipe to the supervisor, which
// shows the lines with the device's prefix. Without --log the lines are
// only kept in memory, and cleared as the run goes.
#ifndef TACHYX_SIM_LOGTAP_H
#define TACHYX_SIM_LOGTAP_H

#include <string>
#include <vector>

namespace sim {

// In a device process: the log lines go to `fd` (or nowhere when -1).
void log_tap_install(int fd);
// The printk lines kept so far are dropped (they went through the pipe).
void log_tap_drain();

// In the supervisor: one kernel log text as it reads on a terminal
// (colours kept) or elsewhere (colours removed), in display lines; a
// debug line's closing reset on a line of its own is folded into the line.
std::vector<std::string> display_lines(const std::string &text, bool colour);

}  // namespace sim

#endif
