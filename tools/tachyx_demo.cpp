// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-demo: a short run of the CPU layer against the host platform.
//
// Builds a few frames, constructs the layer, hands the frames to the parser
// as the service core would, runs a short analyzer measurement and a CPU
// generator run driven one timer tick at a time, then destructs the layer.
// Every result and every kernel log line is printed as it happens. The
// program exits 0 only when every step gave what it should and no buffer,
// thread or device reference was left behind.
//
// Options:
//   --raw    print log lines exactly as the kernel would (colour codes live)
//   --plain  print log lines with the colour codes removed
//   default: escape codes shown as \e and line feeds as \n
//
// Runs on the main thread (standing for the service core's control path and
// for the timer interrupt); the layer's generator thread is the host
// platform's.
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"

namespace {

enum class LogStyle { Escaped, Raw, Plain };
LogStyle g_style = LogStyle::Escaped;
int g_failures = 0;

// A log text without its colour codes and closing line feeds.
std::string uncoloured(const std::string &text)
{
    std::string out = loglines::without_colour(text);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Prints the kernel log lines captured since the last call, then clears them.
void show_log()
{
    for (const host::LogLine &line : host::log()) {
        std::string level = line.level < 0 ? "-" : std::to_string(line.level);
        switch (g_style) {
        case LogStyle::Escaped:
            std::printf("    log <%s> %s\n", level.c_str(), loglines::printable(line.text).c_str());
            break;
        case LogStyle::Plain: std::printf("    log <%s> %s\n", level.c_str(), uncoloured(line.text).c_str()); break;
        case LogStyle::Raw:
            std::printf("    log <%s> %s", level.c_str(), line.text.c_str());
            if (line.text.empty() || line.text.back() != '\n')
                std::printf("\n");
            break;
        }
    }
    host::log_clear();
}

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::printf("  !! unexpected: %s\n", what);
        ++g_failures;
    }
}

void heading(const char *title) { std::printf("\n== %s ==\n", title); }

const char *state_name(uint32_t state)
{
    switch (state) {
    case TACHYX_STATE_IDLE: return "idle";
    case TACHYX_STATE_GEN_ARMED: return "generator armed";
    case TACHYX_STATE_GEN_RUNNING: return "generator running";
    case TACHYX_STATE_ANALYZER: return "analyzer";
    default: return "?";
    }
}

void set_state(uint32_t state)
{
    host::core_set_state(state);
    std::printf("  service state := %u (%s)\n", state, state_name(state));
}

// Preamble with start delimiter (8), frame check sequence (4) and the
// inter-frame gap (12): what a frame costs on the wire beyond its bytes.
constexpr uint32_t kPhyOverhead = 24;

struct Sample {
    const char *name;
    frames::Bytes bytes;
};

int parse(nbuff_t n, struct net_device *dev)
{
    return tachyx_parser(n, dev, TACHYX_L2_ETH, &tachyx_g.flow_key, kPhyOverhead);
}

void print_result()
{
    tachyx_cpu_result_t r{};
    int rc = tachyx_cpu_get_result(&r);
    std::printf("  tachyx_cpu_get_result() = %d: running %u, rx_packets %u, rx_bytes %u, "
                "rx_time_usec %u, tx_packets %u, tx_discards %u\n",
                rc, unsigned(r.running), r.rx_packets, r.rx_bytes, r.rx_time_usec, r.tx_packets, r.tx_discards);
    show_log();
}

// Frames of the measured flow and one of another flow, all starting with an
// Ethernet header.
void parser_walk(const frames::Flow &flow)
{
    using namespace frames;
    heading("parser: encapsulations and the flow match");
    Flow other = flow;
    other.sport = uint16_t(flow.sport + 1);
    const std::vector<Sample> samples = {
        {"Ethernet, IPv4, UDP of the flow",
         cat({eth(TACHYX_TYPE_IPV4), ipv4_udp(flow, TACHYX_IP_PROTO_UDP, 32), plain_payload(32)})},
        {"Ethernet, 802.1Q, 802.1Q, IPv4, UDP of the flow",
         cat({eth(TACHYX_TYPE_8021Q), vlan(TACHYX_TYPE_8021Q, 0x0064), vlan(TACHYX_TYPE_IPV4, 0x00C8),
              ipv4_udp(flow, TACHYX_IP_PROTO_UDP, 32), plain_payload(32)})},
        {"Ethernet, PPPoE session, PPP IPv4, UDP of the flow",
         cat({eth(TACHYX_TYPE_PPPOE_SESSION), pppoe(TACHYX_TYPE_PPP_IPV4), ipv4_udp(flow, TACHYX_IP_PROTO_UDP, 32),
              plain_payload(32)})},
        {"Ethernet, IPv4, UDP of another flow (source port differs)",
         cat({eth(TACHYX_TYPE_IPV4), ipv4_udp(other, TACHYX_IP_PROTO_UDP, 32), plain_payload(32)})},
    };
    set_state(TACHYX_STATE_GEN_ARMED);
    for (const Sample &s : samples) {
        tachyx_g.overhead = 0;  // so that a frame off the flow shows as not stored
        nbuff_t n = host::make_skb(s.bytes);
        int rc = parse(n, nullptr);
        if (tachyx_g.overhead != 0)
            std::printf("  %s, %zu bytes: tachyx_parser() = %d, overhead %u stored\n", s.name, s.bytes.size(), rc,
                        tachyx_g.overhead);
        else
            std::printf("  %s, %zu bytes: tachyx_parser() = %d, overhead not stored\n", s.name, s.bytes.size(), rc);
        show_log();
        expect(rc == 0, "a frame that is no STREAM packet is not taken");
        host::release(n);  // not taken: the frame is still ours
    }

    // A STREAM packet of the flow while the service is armed and no transmit
    // device is given starts the service core's hardware generator.
    Bytes stream = eth_stream(flow, 100, 1000, 128);
    nbuff_t n = host::make_skb(stream);
    int rc = parse(n, nullptr);
    std::printf("  STREAM packet (copies 100, kbps 1000), %zu bytes, no device: tachyx_parser() = %d\n", stream.size(),
                rc);
    show_log();
    expect(rc == 1, "the STREAM packet is taken");
    std::printf("  service state now %u (%s), cpu_generator %u\n", tachyx_g.state, state_name(tachyx_g.state),
                tachyx_g.cpu_generator);
    for (const tachyx_generator_cfg_t &cfg : host::hw_generator_calls())
        std::printf("  hardware generator started: kbps %u, burst_bytes %u, copies %u, total_length %u\n", cfg.kbps,
                    cfg.burst_bytes, cfg.copies, cfg.total_length);
    expect(host::hw_generator_calls().size() == 1, "one hardware generator start");
    // Taken for the hardware generator: what happens to the frame next is the
    // service core's business; here it is simply released.
    if (host::is_live(n))
        host::release(n);
}

void analyzer_run(const frames::Flow &flow)
{
    using namespace frames;
    heading("analyzer: counting STREAM packets");
    tachyx_analyzer_cfg_t cfg = analyzer_cfg_of(flow);
    int rc = tachyx_cpu_analyzer_enable(&cfg);
    std::printf("  tachyx_cpu_analyzer_enable(%s) = %d\n", flow_text(flow).c_str(), rc);
    show_log();
    expect(rc == 0, "analyzer enable succeeds");
    set_state(TACHYX_STATE_ANALYZER);
    for (int i = 0; i < 3; ++i) {
        host::advance_time_usec(250);
        Bytes stream = eth_stream(flow, 0, 0, 200);
        nbuff_t n = host::make_skb(stream);
        int rc2 = parse(n, nullptr);
        std::printf("  STREAM packet %d, %zu bytes, at +%d us: tachyx_parser() = %d%s\n", i + 1, stream.size(),
                    250 * (i + 1), rc2, host::is_live(n) ? "" : " (counted and released)");
        show_log();
        expect(rc2 == 1, "a STREAM packet is counted in the analyzer state");
        if (host::is_live(n))
            host::release(n);
    }
    print_result();
    set_state(TACHYX_STATE_IDLE);
    rc = tachyx_cpu_analyzer_disable();
    std::printf("  tachyx_cpu_analyzer_disable() = %d\n", rc);
    show_log();
    expect(rc == 0, "analyzer disable succeeds");
}

void generator_run(const frames::Flow &flow)
{
    using namespace frames;
    heading("CPU generator: a run in manual timer ticks");
    struct net_device *dev = host::make_device("eth1");
    set_state(TACHYX_STATE_GEN_ARMED);
    // 1000-byte frames, 1024 bytes each with the PHY overhead, at 100000 kbps:
    // 5000 bytes per tick into a 7000-byte bucket.
    const uint32_t copies = 20;
    Bytes stream = eth_stream(flow, copies, 100000, 1000);
    nbuff_t n = host::make_skb(stream);
    int rc = parse(n, dev);
    std::printf("  STREAM packet (copies %u, kbps 100000), %zu bytes, device %s: tachyx_parser() = %d\n", copies,
                stream.size(), dev->name, rc);
    show_log();
    expect(rc == 1, "the STREAM packet starts the CPU generator");
    std::printf("  device %s references held: %d\n", dev->name, host::device_refcount(dev));

    size_t sent_before = 0;
    for (int t = 1; t <= 5; ++t) {
        bool ok = host::tick();
        size_t sent = host::device_frame_count(dev);
        tachyx_cpu_result_t r{};
        tachyx_cpu_get_result(&r);
        host::log_clear();  // the result's debug line, every tick
        std::printf("  tick %d: %zu frames sent (%zu in all), running %u\n", t, sent - sent_before, sent,
                    unsigned(r.running));
        show_log();
        expect(ok, "the tick was processed");
        sent_before = sent;
    }
    std::vector<host::TxRecord> tx = host::device_frames(dev);
    bool same = !tx.empty();
    for (const host::TxRecord &rec : tx)
        same = same && rec.bytes == stream && rec.result == 0;
    std::printf("  %zu frames on %s, each a copy of the template: %s\n", tx.size(), dev->name, same ? "yes" : "no");
    expect(tx.size() == copies && same, "every copy sent, equal to the template");
    print_result();

    set_state(TACHYX_STATE_IDLE);
    rc = tachyx_cpu_generator_disable();
    std::printf("  tachyx_cpu_generator_disable() = %d\n", rc);
    show_log();
    expect(rc == 0, "generator disable succeeds after the run");
    std::printf("  device %s references held: %d\n", dev->name, host::device_refcount(dev));
    expect(host::device_refcount(dev) == 0, "the device reference is given back");
    host::destroy_device(dev);
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--raw") {
            g_style = LogStyle::Raw;
        } else if (arg == "--plain") {
            g_style = LogStyle::Plain;
        } else {
            std::fprintf(stderr, "usage: %s [--raw | --plain]\n", argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    host::reset();
    host::clear_violations();
    const host::Snapshot before = host::snapshot();
    const frames::Flow flow;  // 10.0.0.1:5000 -> 10.0.0.2:6000
    tachyx_g.flow_key = frames::key_of(flow);

    std::printf("Tachyx CPU layer on the host platform\n");
    std::printf("flow %s (UDP), PHY overhead %u bytes per frame\n", frames::flow_text(flow).c_str(), kPhyOverhead);

    heading("construct");
    int rc = tachyx_cpu_construct();
    std::printf("  tachyx_cpu_construct() = %d\n", rc);
    show_log();
    if (rc != 0) {
        std::printf("construction failed; nothing more to show\n");
        return 1;
    }

    parser_walk(flow);
    analyzer_run(flow);
    generator_run(flow);

    heading("destruct");
    tachyx_cpu_destruct();
    std::printf("  tachyx_cpu_destruct()\n");
    show_log();

    std::string leaks = host::compare(before);
    std::printf("\nbuffers live %zu, threads live %zu, platform violations %zu\n", host::live_buffers(),
                host::live_tasks(), host::violations().size());
    if (!leaks.empty()) {
        std::printf("left behind: %s\n", leaks.c_str());
        ++g_failures;
    }
    if (g_failures != 0) {
        std::printf("demo FAILED: %d unexpected outcome(s)\n", g_failures);
        return 1;
    }
    std::printf("demo finished: every step as expected, nothing left behind\n");
    return 0;
}
