// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: series and plot. Runs in the supervisor.
#include "tools/tachyx_sim/plot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tools/tachyx_sim/process.h"

namespace sim {

namespace {

// The script reads everything it is told through ARG1.. (strings), and
// the data and picture by fixed names in its working directory.
constexpr const char *kScript = R"gp(set terminal pngcairo size 1000,500 noenhanced
set output 'plot.png'
set datafile separator ','
set title ARG1 noenhanced
set xlabel 'time (s)'
set ylabel 'Mbit/s per bin, PHY overhead included'
set yrange [0:*]
set grid
set key outside bottom center horizontal
configured = real(ARG2)
achievable = real(ARG3)
sent = int(ARG4)
received = int(ARG5)
phy = real(ARG6)
bin = real(ARG7)
cmd = 'plot'
sep = ' '
if (sent) { cmd = cmd . sep . "'series.csv' using ($1/1000):($3+$2*phy*8/bin/1e6) with steps lw 2 title 'sent'"; sep = ', ' }
if (received) { cmd = cmd . sep . "'series.csv' using ($1/1000):($5+$4*phy*8/bin/1e6) with steps lw 2 title 'received'"; sep = ', ' }
if (configured > 0) { cmd = cmd . sep . "configured with lines dt 2 lw 1 title sprintf('configured %.2f Mbit/s', configured)"; sep = ', ' }
if (achievable > 0) { cmd = cmd . sep . "achievable with lines dt 3 lw 1 title sprintf('achievable %.2f Mbit/s', achievable)"; sep = ', ' }
eval cmd
)gp";

}  // namespace

// Writes one row per bin from the first to the last with a packet in either direction, so idle
// time at both ends is cut off.
std::string series_csv(const Series &s, bool sent_known, bool received_known)
{
    // Starting first at s.bins, one past the last index, marks "no packet found"; the result is
    // then the header line alone.
    size_t first = s.bins, last = 0;
    for (size_t i = 0; i < s.bins; ++i)
        if (s.tx_packets[i].load() || s.rx_packets[i].load()) {
            first = std::min(first, i);
            last = i;
        }
    std::string out = "time_ms,sent_packets,sent_mbps,received_packets,received_mbps\n";
    if (first >= s.bins)
        return out;
    const double bin_s = double(s.bin_ns) / 1e9;
    // Builds two fields, packets and rate. An unknown direction gives a lone comma, two empty
    // fields, so each row keeps its five columns and "not seen" stays distinct from a count of 0.
    auto column = [&](bool known, uint64_t packets, uint64_t bytes) {
        if (!known)
            return std::string(",");
        // The overhead is charged per packet: 100 packets with 150000 bytes and an overhead of 20
        // in a 10 ms bin are 152000 bytes, or 121.600 Mbit/s.
        return fmt::format("{},{:.3f}", packets, double(bytes + packets * s.phy_overhead) * 8 / bin_s / 1e6);
    };
    // Time restarts at the first busy bin, so with 10 ms bins the rows read 0, 10, 20. Idle bins
    // in between are written too, with zeros for a known direction, so the plotted steps fall to 0
    // there.
    for (size_t i = first; i <= last; ++i)
        out += fmt::format("{},{},{}\n", int64_t(i - first) * (s.bin_ns / 1'000'000),
                           column(sent_known, s.tx_packets[i].load(), s.tx_bytes[i].load()),
                           column(received_known, s.rx_packets[i].load(), s.rx_bytes[i].load()));
    return out;
}

// Each failure returns false with the reason in message. The script adds lines.phy_overhead to the
// rates it reads, so it has to stay at its default 0 for text from series_csv.
bool draw_plot(const std::string &csv, const PlotLines &lines, OutputFile &png, std::string &message)
{
    // Checked before any working file is made, so that a missing program gets its own message with
    // the package to install.
    if (!on_path("gnuplot")) {
        message = fmt::format("--plot {}: gnuplot is not installed, so no picture was drawn "
                              "(apt-get install gnuplot-nox)",
                              png.target());
        return false;
    }
    // The script names its data and picture without a path, so this directory must also be the
    // program's working directory.
    PrivateDir dir;
    {
        // Both streams live only in this inner block; leaving it flushes and closes them before
        // gnuplot opens the files.
        std::ofstream data(dir.file("series.csv"));
        data << csv;
        std::ofstream script(dir.file("plot.gp"));
        script << kScript;
        if (!data || !script) {
            message = "--plot: cannot write the plot's working files";
            return false;
        }
    }
    // The CSV's Mbit/s count each packet's PHY overhead already, as the
    // configured and achievable rates do (the script could add more).
    const int rc =
        run_program({"gnuplot", "-c", "plot.gp", lines.title, fmt::format("{:.6f}", lines.configured_mbps),
                     fmt::format("{:.6f}", lines.achievable_mbps), lines.sent ? "1" : "0", lines.received ? "1" : "0",
                     std::to_string(lines.phy_overhead), fmt::format("{:.6f}", lines.bin_s)},
                    SpawnOptions{{}, {}, dir.path(), true});
    if (rc != 0) {
        message = fmt::format("--plot {}: gnuplot failed (exit {})", png.target(), rc);
        return false;
    }
    // An exit code of 0 does not prove there is a picture, so the file is read back. A missing
    // file leaves the stream failed, and an empty one gives an empty string; both are reported as
    // nothing drawn.
    std::ifstream in(dir.file("plot.png"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in || ss.str().empty()) {
        message = fmt::format("--plot {}: gnuplot drew nothing", png.target());
        return false;
    }
    std::string error;
    // The picture reaches the caller's output only after gnuplot has succeeded and left some
    // bytes, so earlier failures leave png unwritten.
    if (!png.write(ss.str(), error)) {
        message = error;
        return false;
    }
    return true;
}

}  // namespace sim
