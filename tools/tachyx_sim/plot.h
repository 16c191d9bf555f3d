// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the rate series as CSV (--series) and its picture (--plot,
// through gnuplot). No path or user text reaches gnuplot as code: it runs
// in a private directory on files of fixed names, and the title and rates
// reach its script as arguments (ARG1...), read there as strings. Runs in
// the supervisor after the run.
#ifndef TACHYX_SIM_PLOT_H
#define TACHYX_SIM_PLOT_H

#include <string>

#include "tools/tachyx_sim/outputs.h"
#include "tools/tachyx_sim/shared.h"

namespace sim {

// The series as CSV text: time, packets and Mbit/s per bin.
// The series as CSV: rates in Mbit/s with each packet's PHY overhead; a
// column of what this run does not see (sent, for a device that only
// receives) is left empty.
std::string series_csv(const Series &s, bool sent_known, bool received_known);

struct PlotLines {
    std::string title;
    double configured_mbps = 0;  // 0: no line
    double achievable_mbps = 0;
    bool sent = false;  // the series that exist in this mode
    bool received = false;
    unsigned phy_overhead = 0;
    double bin_s = 0.01;
};

// Draws the series into `png` (not committed). Returns false with
// `message` when gnuplot is missing or failed.
bool draw_plot(const std::string &csv, const PlotLines &lines, OutputFile &png, std::string &message);

}  // namespace sim

#endif
