// tachyx-sim: the CPU layer at work in user space, one process per device.
//
// Shared declarations of the program: the run's configuration and its
// parsing, frame building, the token-bucket arithmetic, frame ports (the
// in-memory wire, AF_PACKET sockets, pcap files), the two device roles and
// the console (log lines, progress, report).
#ifndef TACHYX_SIM_SIM_H
#define TACHYX_SIM_SIM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// Bad input: reported as one line, exit status kExitUsage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure while running (a file that cannot be written, a socket that
// cannot be opened): one line, exit status kExitFailed.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // the run went wrong: losses, layer errors, leaks
constexpr int kExitUsage = 2;       // bad input
constexpr int kExitUnfinished = 3;  // the run did not finish within its time limit

// The layer's constants that the arithmetic here repeats.
constexpr uint32_t kTicksPerSecond = 2500;
constexpr uint32_t kTickUsec = 400;
constexpr uint32_t kBurstBytes = 2000;
constexpr uint32_t kBucketFloor = 1600;
constexpr size_t kStreamFields = 24;  // signature 15, one free byte, copies 4, kbps 4
constexpr size_t kMaxFrame = 9000;

// ------------------------------------------------------------- config ----
struct Flow {
    uint32_t src = 0x0A000001;  // 10.0.0.1, host order
    uint32_t dst = 0x0A000002;  // 10.0.0.2
    uint16_t sport = 5000;
    uint16_t dport = 6000;
    std::string text() const;  // "10.0.0.1:5000,10.0.0.2:6000"
};

enum class EncapKind { Eth, Tagged, Vlan, QinQ, Pppoe };
struct Encap {
    EncapKind kind = EncapKind::Eth;
    uint16_t vid = 0;      // vlan:ID
    uint16_t svid = 0;     // qinq:SVID,CVID
    uint16_t cvid = 0;
    uint16_t session = 0;  // pppoe:SESSION
    std::string text() const;
    std::string describe() const;  // for the report
    // Bytes before the IPv4 header in a frame as it leaves the generator
    // (without the switch tag, which only the trigger carries).
    size_t l2_length() const;
};

Flow parse_flow(const std::string &text);    // throws UsageError
Encap parse_encap(const std::string &text);  // throws UsageError
std::string ipv4_text(uint32_t host_order);

struct Config {
    std::string command;  // demo, generate, analyze
    uint32_t kbps = 100000;
    uint32_t copies = 1000;
    uint32_t frame_size = 1514;
    uint32_t phy_overhead = 24;
    Flow flow;
    Encap encap;
    bool log = false;
    bool json = false;
    std::string series;  // CSV file, or empty
    std::string plot;    // PNG file, or empty
    double time_limit = 0;  // seconds; 0: from the expected duration
    bool netns = false;     // demo
    std::string output = "null";  // generate: null, pcap:FILE, iface:NAME
    std::string input;            // analyze: pcap:FILE, iface:NAME
    double duration = 10;         // analyze iface: seconds
    bool copies_given = false;
    bool kbps_given = false;

    // The frame's length on the wire; the trigger of --encap tagged is 4
    // bytes longer (the switch tag it carries into the device under test).
    uint32_t trigger_length() const;
    uint32_t total_length() const { return frame_size + phy_overhead; }
    // The parser's link kind for the trigger.
    uint16_t trigger_kind() const;
};

// Checks the values together (frame size against the headers, ...).
void validate(const Config &cfg);  // throws UsageError
size_t min_frame_size(const Encap &encap);

// ------------------------------------------------------------- frames ----
// A frame of the configured stream: Ethernet, encapsulation, IPv4, UDP and
// the STREAM payload, padded with zeros to the frame size. With `trigger`
// and --encap tagged the switch tag follows the source address.
Bytes build_frame(const Config &cfg, bool trigger);
uint16_t ipv4_checksum(const uint8_t *header, size_t length);
// The flow key in network byte order, as the service core holds it.
tachyx_flow_key_t flow_key(const Flow &flow);

// ------------------------------------------------------------- pacing ----
struct Pacing {
    uint64_t product;        // kbps * 125, before the 32-bit wrap
    uint32_t tokens;         // bytes per tick
    uint32_t bucket_size;
    uint32_t total_length;   // what one frame costs
    uint32_t first_tick;     // frames the first (full) bucket pays for, at most copies
    bool finishes;           // every copy is eventually sent
    uint64_t ticks;          // ticks until the last copy, when it finishes
    double seconds;          // ticks * 400 us
    std::string arithmetic;  // why it cannot finish (empty when it does)
};
Pacing plan(const Config &cfg);
// The time limit of the run: --time-limit, or from the expected duration.
double time_limit(const Config &cfg, const Pacing &p);

// -------------------------------------------------------------- ports ----
// A duplex link for frames.
class Port {
public:
    virtual ~Port() = default;
    virtual bool send(const uint8_t *data, size_t length) = 0;  // false: not sent
    // 1: a frame in `frame`; 0: nothing within the timeout; -1: link closed.
    virtual int recv(Bytes &frame, int timeout_ms) = 0;
    virtual std::string name() const = 0;
};
// One end of the in-memory wire (an AF_UNIX sequenced-packet socket).
std::unique_ptr<Port> wire_port(int fd);
// A raw AF_PACKET socket bound to an interface of this network namespace;
// it does not see its own transmissions. Throws RunError/UsageError.
std::unique_ptr<Port> packet_port(const std::string &ifname);

struct PcapRecord {
    int64_t sec;
    int64_t nsec;
    Bytes data;
};
class PcapWriter {  // nanosecond pcap, Ethernet
public:
    explicit PcapWriter(const std::string &path);  // throws UsageError
    ~PcapWriter();
    void write(int64_t realtime_ns, const uint8_t *data, size_t length);
    void close();  // throws RunError when the file could not be written

private:
    FILE *file_ = nullptr;
    std::string path_;
    bool failed_ = false;
};
// Reads a whole pcap (micro- or nanosecond, either byte order, Ethernet
// only). Throws UsageError for an unreadable or unsuitable file.
std::vector<PcapRecord> read_pcap(const std::string &path);

// -------------------------------------------------------------- roles ----
enum Phase : int {
    kStarting = 0,
    kReady = 1,     // the tester is listening / the device under test is armed
    kRunning = 2,
    kDone = 3,
    kFailed = 4,
};

// What a device reports, in memory shared between the processes.
struct RoleState {
    std::atomic<int> phase{kStarting};
    std::atomic<int> netns{0};            // demo --netns: 1 once in a network namespace of its own
    std::atomic<uint64_t> frames{0};      // generator: handed to the output; tester: received
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> counted{0};     // tester: taken by the parser (counted)
    std::atomic<uint64_t> send_errors{0}; // generator: frames the output could not take
    std::atomic<int64_t> first_ns{0};     // monotonic time of the first and latest frame
    std::atomic<int64_t> last_ns{0};
    bool have_result = false;
    tachyx_cpu_result_t result{};
    bool finished = false;   // generator: every copy charged
    bool trigger_taken = false;
    int trigger_rc = 0;
    uint32_t hz_counter = 0;  // from the summary line
    bool have_hz = false;
    uint64_t timer_fired = 0;
    int64_t start_ns = 0;     // generator enable (the trigger taken) and disable
    int64_t end_ns = 0;
    char summary[160] = {};
    char error[400] = {};
    char platform[400] = {};  // what the host platform found left behind
    void set_error(const std::string &text);
};

// Rate series in 10 ms bins, shared between the processes.
struct Series {
    static constexpr int64_t kBinNs = 10'000'000;
    size_t bins = 0;
    int64_t epoch_ns = 0;
    std::atomic<uint32_t> *tx_packets = nullptr;
    std::atomic<uint64_t> *tx_bytes = nullptr;
    std::atomic<uint32_t> *rx_packets = nullptr;
    std::atomic<uint64_t> *rx_bytes = nullptr;
    void add_tx(int64_t t_ns, size_t length);
    void add_rx(int64_t t_ns, size_t length);
};

// Memory for two RoleStates and a series, shared with child processes.
struct Shared {
    RoleState dut;     // the device under test (generator)
    RoleState tester;  // the measuring device (analyzer)
    std::atomic<int> link{0};  // netns: 1 the veth pair is in place, -1 it could not be made
    Series series;
};
Shared *make_shared_state(size_t series_bins);

int64_t monotonic_ns();
int64_t realtime_ns();
extern std::atomic<bool> g_interrupted;  // SIGINT/SIGTERM seen

// The device under test: armed, takes a trigger, sends the stream through
// `out` in real time.
class Generator {
public:
    using Output = std::function<bool(const uint8_t *, size_t)>;
    Generator(const Config &cfg, RoleState &state, Series *series, Output out);
    ~Generator();
    void start();  // throws RunError
    // The device's receive path: hands the frame to the parser.
    void receive(const uint8_t *data, size_t length);
    bool wait_trigger(int timeout_ms);
    // Waits for the run's end (or the time limit), disables the generator
    // and fills the state. False when the run did not finish.
    bool run_to_end(double limit_s);
    void finish();  // the layer destructed, the device gone, leaks checked

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The measuring device: analyzer enabled for the flow, in the analyzer state.
class Analyzer {
public:
    Analyzer(const Config &cfg, RoleState &state, Series *series);
    ~Analyzer();
    void start();  // throws RunError
    // The receive path; the time of day becomes (sec, usec) for the parser.
    void receive(const uint8_t *data, size_t length, long sec, long usec, int64_t series_ns);
    void finish();  // result read, analyzer disabled, layer destructed

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------ console ----
// Kernel log lines of this process: each printk goes to `fd` as a record
// (when `forward`) and the generator's summary line is kept.
void log_tap_install(int fd, bool forward);
std::string log_tap_summary();
void log_tap_close();
// Where this process's own messages go: stderr as it was before the tap.
FILE *console_err();
// Reads log records from `fds` and the counters of `shared` and prints log
// lines and the progress line to stderr until `done` returns true and the
// fds are at their end.
struct ConsoleSource {
    int fd;
    std::string prefix;
};
void console_run(const Config &cfg, const std::vector<ConsoleSource> &sources, const Shared &shared,
                 const std::function<bool()> &done);

// The final report on stdout (text or JSON) and the series files. Returns
// the exit status.
struct Outcome {
    std::string command;
    std::string wire;          // how the devices were joined, or the input/output
    bool have_dut = false;
    bool have_tester = false;
    std::string error;         // a failure of the run as a whole
    bool unfinished = false;
};
int report(const Config &cfg, const Pacing &pacing, const Shared &shared, const Outcome &outcome);
void print_plan(const Config &cfg, const Pacing &pacing, const std::string &what);

}  // namespace sim

#endif
