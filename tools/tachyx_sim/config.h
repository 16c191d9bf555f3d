// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the run's configuration and the command line that fills it.
// Parsed once in the supervisor process; the device processes get a copy
// when they are forked.
#ifndef TACHYX_SIM_CONFIG_H
#define TACHYX_SIM_CONFIG_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/flow.h"
#include "kit/frames.h"
#include "tools/tachyx_sim/common.h"

namespace sim {

enum class Command { Demo, Generate, Analyze, Dut, Measure };
const char *command_name(Command c);

// The measured flow, as the shared kit holds it.
using Flow = frames::Flow;
// The flow as --flow takes it: "10.0.0.1:5000,10.0.0.2:6000".
std::string flow_option_text(const Flow &flow);

enum class EncapKind { Eth, Tagged, Vlan, QinQ, Pppoe };
struct Encap {
    EncapKind kind = EncapKind::Eth;
    uint16_t vid = 0;   // vlan:ID
    uint16_t svid = 0;  // qinq:SVID,CVID
    uint16_t cvid = 0;
    uint16_t session = 0;  // pppoe:SESSION
    std::string text() const;
    std::string describe() const;  // for the report
    // Bytes before the IPv4 header in a frame as it leaves the generator
    // (without the switch tag, which only the trigger carries).
    size_t l2_length() const;
};

using Mac = frames::Mac;
std::string mac_text(const Mac &mac);

// Where a device's frames go or come from.
enum class EndpointKind { None, Null, Pcap, Iface };
struct Endpoint {
    EndpointKind kind = EndpointKind::None;
    std::string name;  // the file or the interface
    std::string text() const;
};

struct Config {
    Command command = Command::Demo;
    std::vector<std::string> argv;  // the command line, for the report
    uint32_t kbps = 100000;
    uint32_t copies = 1000;
    double seconds = 0;  // -t/--time: the run's length instead of --copies
    uint32_t frame_size = 1514;
    uint32_t phy_overhead = 24;
    Flow flow;
    Encap encap;
    Mac src_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Mac dst_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    bool log = false;
    bool json = false;
    bool realtime = false;           // real-time priority: by default where allowed; --no-realtime
    bool realtime_forced = false;    // --realtime: asked for even where it is not allowed
    bool realtime_off = false;       // --no-realtime
    std::vector<int> realtime_cpus;  // the CPUs to pin to, idlest first
    bool netns = false;              // demo
    double interval = 1.0;           // seconds per interval of the report
    bool interval_given = false;     // --interval: the text report lists the intervals too
    bool one_off = false;            // dut: end after one run instead of arming again
    double time_limit = 0;           // seconds; 0: from the expected duration
    double duration = 10;            // analyze iface: seconds to listen at most
    double wait = 0;                 // dut: seconds to wait for a trigger; 0: as long as it takes
    bool qdisc_bypass = false;       // iface: PACKET_QDISC_BYPASS for what the device sends
    uint32_t rx_ring_kib = 0;        // iface: the receive ring's size; 0: from the rate
    std::string series;              // CSV file, or empty
    std::string plot;                // PNG file, or empty
    Endpoint output;                 // generate
    Endpoint input;                  // analyze
    Endpoint iface;                  // dut, measure
    bool copies_given = false;
    bool kbps_given = false;

    uint32_t total_length() const { return frame_size + phy_overhead; }
    // The trigger's length: --encap tagged adds the 4-byte switch tag.
    uint32_t trigger_length() const;
    // The link kind the receiving parser is given for the trigger.
    uint16_t trigger_kind() const;
    bool generates() const;  // a device under test runs in this process group
    bool analyzes() const;   // a measuring device runs
};

// The whole command line into `cfg`. Returns -1 to go on, or the exit
// status when the program is done (--help, --version). Throws UsageError.
int parse_command_line(int argc, char **argv, Config &cfg);

// Parsers of single values, exposed for the plan and the tests' sake.
Flow parse_flow(const std::string &text);
Encap parse_encap(const std::string &text);
Mac parse_mac(const std::string &text, const std::string &what);
// "100M", "1.5G", "64k", "2500000": bit/s with k/M/G (powers of 1000), into kbit/s.
uint32_t parse_rate(const std::string &text);
size_t min_frame_size(const Encap &encap);

}  // namespace sim

#endif
