// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the Tachyx CPU layer at work on a PC. The supervisor: reads
// the command line, checks inputs and outputs, announces the plan, forks a
// process per device (the layer keeps one record per process), watches
// them (a device that dies ends the run at once; SIGINT or SIGTERM ends
// all of them with a partial report), and reports.
//
//   tachyx-sim demo [--netns]     two devices, two processes, one wire
//   tachyx-sim generate [OUTPUT]  the device under test: null, pcap:FILE, iface:NAME
//   tachyx-sim analyze INPUT      the measuring device: pcap:FILE, iface:NAME
//   tachyx-sim dut iface:NAME     the device under test on a real interface
//   tachyx-sim measure iface:NAME the measuring device against a real device
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/console.h"
#include "tools/tachyx_sim/outputs.h"
#include "tools/tachyx_sim/plan.h"
#include "tools/tachyx_sim/plot.h"
#include "tools/tachyx_sim/port.h"
#include "tools/tachyx_sim/process.h"
#include "tools/tachyx_sim/report.h"
#include "tools/tachyx_sim/result.h"
#include "tools/tachyx_sim/role.h"

namespace sim {
namespace {

constexpr const char *kDutIf = "tsim-dut";
constexpr const char *kTesterIf = "tsim-tester";

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

void on_signal(int sig)
{
    g_signalled = sig;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

void install_signals()
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RunError("pipe failed");
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Writes `text` to stdout and checks that it got there.
bool write_stdout(const std::string &text)
{
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tachyx-sim: failed: cannot write the report to stdout: %s\n", errno_text(errno).c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------- namespaces ----

template <typename Pred> bool wait_until(Pred ready, int64_t timeout_ms)
{
    const int64_t deadline = monotonic_ns() + timeout_ms * 1'000'000;
    while (!ready()) {
        if (monotonic_ns() > deadline)
            return false;
        ::usleep(1000);
    }
    return true;
}

// Brings this namespace's end of the veth pair up, without IPv6 (no router
// solicitations on the test link), and waits for carrier.
void configure_link(const char *ifname, Shared &sh)
{
    if (!wait_until([&] { return sh.link.load() != 0; }, 15000) || sh.link.load() < 0)
        throw RunError("the veth pair could not be made");
    std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", ifname)) << "1\n";
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw RunError(fmt::format("socket: {}", errno_text(errno)));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
    ifr.ifr_mtu = 9100;
    ::ioctl(s, SIOCSIFMTU, &ifr);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: {}", ifname, errno_text(errno)));
    }
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: cannot bring it up: {}", ifname, errno_text(errno)));
    }
    bool carrier = wait_until(
        [&] {
            ifreq q{};
            std::snprintf(q.ifr_name, IFNAMSIZ, "%s", ifname);
            return ::ioctl(s, SIOCGIFFLAGS, &q) == 0 && (q.ifr_flags & IFF_RUNNING);
        },
        15000);
    ::close(s);
    if (!carrier)
        throw RunError(fmt::format("{}: no carrier", ifname));
}

// The interface port of a device. The device under test sends the stream
// and takes its trigger from whatever arrives (a small receive ring, no
// filter: a switch-tagged trigger too); the measuring device sends the
// trigger and receives only the flow's UDP frames, in a ring sized for the
// run's rate or as --rx-ring asks.
PacketOptions packet_options(const Config &cfg, bool device_under_test)
{
    PacketOptions po;
    po.promiscuous = true;
    po.needed_mtu = cfg.trigger_length();
    po.qdisc_bypass = cfg.qdisc_bypass;
    po.filter = !device_under_test;
    po.flow_src = cfg.flow.src;
    po.flow_dst = cfg.flow.dst;
    po.flow_sport = cfg.flow.sport;
    po.flow_dport = cfg.flow.dport;
    po.rx_frame_length = cfg.frame_size;
    po.rx_frames_per_second = double(cfg.kbps) * 1000.0 / 8.0 / double(cfg.total_length());
    po.rx_ring_bytes = device_under_test ? (1u << 20) : uint64_t(cfg.rx_ring_kib) * 1024;
    return po;
}

// What a capture holds: its frames by their first link type.
std::string describe_capture(const std::vector<PcapRecord> &records)
{
    std::map<std::string, size_t> kinds;
    for (const PcapRecord &r : records) {
        if (r.data.size() < 14) {
            ++kinds["shorter than an Ethernet header"];
            continue;
        }
        const unsigned type = unsigned(r.data[12]) << 8 | r.data[13];
        switch (type) {
        case 0x0800: ++kinds["IPv4 on Ethernet"]; break;
        case 0x8100: ++kinds["802.1Q VLAN"]; break;
        case 0x88A8: ++kinds["802.1ad QinQ"]; break;
        case 0x8864: ++kinds["PPPoE session"]; break;
        default: ++kinds[fmt::format("type 0x{:04x}", type)]; break;
        }
    }
    std::string out;
    for (const auto &[k, n] : kinds)
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, k);
    return out.empty() ? "no frames" : out;
}

// ---------------------------------------------------------------- run ----

struct Device {
    Child child;
    RoleState *state = nullptr;
    bool signalled = false;
};

int run(Config &cfg)
{
    install_signals();
    if (cfg.realtime)
        cfg.realtime_cpus = idlest_cpus(100);
    if (cfg.seconds > 0)
        cfg.copies = copies_for_seconds(cfg.kbps, cfg.total_length(), cfg.seconds);

    // Inputs first, then every output checked and made before the run.
    std::vector<PcapRecord> records;
    if (cfg.command == Command::Analyze && cfg.input.kind == EndpointKind::Pcap)
        records = read_pcap(cfg.input.name);
    const std::string pcap_out = cfg.output.kind == EndpointKind::Pcap ? cfg.output.name : "";
    const std::string pcap_in = cfg.input.kind == EndpointKind::Pcap ? cfg.input.name : "";
    check_distinct(
        {{"--series", cfg.series}, {"--plot", cfg.plot}, {"the output pcap", pcap_out}, {"the input pcap", pcap_in}});
    std::optional<OutputFile> series_file, plot_file, pcap_file;
    if (!cfg.series.empty())
        series_file.emplace("--series", cfg.series);
    if (!cfg.plot.empty())
        plot_file.emplace("--plot", cfg.plot);
    if (!pcap_out.empty())
        pcap_file.emplace("pcap:", pcap_out);
    if (cfg.netns && ::geteuid() != 0)
        throw UsageError("--netns: creating network namespaces and a veth pair needs root; "
                         "run as root, or leave --netns out for the in-memory wire");

    // An interface is opened here, so that what is wrong with it is bad
    // input before anything starts; the device process uses it.
    std::shared_ptr<Port> iface_port;
    const Endpoint &ep = cfg.command == Command::Generate  ? cfg.output
                         : cfg.command == Command::Analyze ? cfg.input
                                                           : cfg.iface;
    if (ep.kind == EndpointKind::Iface) {
        PacketOptions po = packet_options(cfg, cfg.generates());
        po.promiscuous = cfg.command != Command::Generate;
        // What this device sends: the stream (generate), the trigger (measure);
        // dut sends what its trigger asks for, known only then.
        po.needed_mtu = cfg.command == Command::Generate  ? cfg.frame_size
                        : cfg.command == Command::Measure ? cfg.trigger_length()
                                                          : 0;
        po.receives = cfg.command != Command::Generate;  // its trigger is its own
        po.sends = cfg.command != Command::Analyze;
        iface_port = open_packet_port(ep.name, po);
    }

    // The plan.
    const bool have_plan =
        cfg.command != Command::Dut && (cfg.command != Command::Analyze || cfg.copies_given || cfg.seconds > 0);
    const Plan plan = make_plan(cfg.kbps, cfg.copies, cfg.total_length());
    double limit = cfg.command == Command::Dut ? 0 : time_limit(cfg, plan);
    std::string what;
    switch (cfg.command) {
    case Command::Demo:
        what = cfg.netns ? "two devices in two network namespaces, joined by a veth pair (AF_PACKET)"
                         : "two devices in two processes, joined by an in-memory wire (lossless, in order)";
        break;
    case Command::Generate:
        what = cfg.output.kind == EndpointKind::Null ? "one device generating to null (frames counted only)"
               : cfg.output.kind == EndpointKind::Pcap
                   ? fmt::format("one device generating to {} (nanosecond pcap)", cfg.output.name)
                   : fmt::format("one device generating on interface {} "
                                 "(AF_PACKET)",
                                 cfg.output.name);
        break;
    case Command::Analyze:
        if (!records.empty() || cfg.input.kind == EndpointKind::Pcap) {
            const double span =
                records.empty() ? 0 : double(records.back().realtime_ns - records.front().realtime_ns) / 1e9;
            what = fmt::format("one device analyzing {}: {} frames over {:.3f} s of capture ({}); its timestamps "
                               "are the time of day",
                               cfg.input.name, records.size(), span, describe_capture(records));
        } else {
            what = fmt::format("one device analyzing interface {} (promiscuous) for up to {:.1f} s{}", cfg.input.name,
                               cfg.duration, have_plan ? fmt::format(" or {} packets", cfg.copies) : "");
            limit = cfg.duration;
        }
        break;
    case Command::Dut:
        what = fmt::format("the device under test on interface {} (promiscuous), armed; it waits up to {:.0f} s "
                           "for a STREAM trigger",
                           cfg.iface.name, cfg.wait);
        break;
    case Command::Measure:
        what = fmt::format("the measuring device on interface {} (promiscuous): it sends the STREAM trigger and "
                           "counts the stream that comes back",
                           cfg.iface.name);
        break;
    }
    nlohmann::json start = start_json(cfg, plan, have_plan, what, limit);
    // With --json the announcement goes to stderr: stdout holds one object.
    const std::string announcement = plan_text(cfg, plan, have_plan, what, limit);
    if (cfg.json)
        std::fputs(announcement.c_str(), stderr);
    else if (!write_stdout(announcement))
        return kExitFailed;

    double span_s = limit + 5;
    if (!records.empty())
        span_s = double(records.back().realtime_ns - records.front().realtime_ns) / 1e9 + 1;
    if (cfg.command == Command::Dut)
        span_s = cfg.time_limit > 0 ? cfg.time_limit : cfg.wait + 3600;
    Shared *sh = make_shared_state(span_s);
    sh->series.epoch_ns = records.empty() ? monotonic_ns() : records.front().realtime_ns;
    if (!records.empty())
        sh->tester.span_ns = records.back().realtime_ns - records.front().realtime_ns;

    // The wire and the log pipes.
    int wire[2] = {-1, -1};
    if (cfg.command == Command::Demo && !cfg.netns && ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire) != 0)
        throw RunError(fmt::format("socketpair: {}", errno_text(errno)));
    Console console(cfg, *sh);
    std::vector<int> parent_fds{wire[0], wire[1], g_signal_pipe[0], g_signal_pipe[1]};
    auto log_pipe = [&](const std::string &prefix) {
        if (!cfg.log)
            return -1;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            throw RunError("pipe failed");
        console.add_log(p[0], prefix);
        parent_fds.push_back(p[0]);
        parent_fds.push_back(p[1]);
        return p[1];
    };
    const bool two = cfg.command == Command::Demo;
    const int dut_log = cfg.generates() ? log_pipe(two ? "dut    | " : "") : -1;
    const int tester_log = cfg.analyzes() ? log_pipe(two ? "tester | " : "") : -1;

    std::vector<Device> devices;
    auto start_device = [&](Role role, RoleSetup setup, int own_fd) {
        setup.role = role;
        setup.cfg = &cfg;
        setup.shared = sh;
        const bool dut = role == Role::DeviceUnderTest;
        SpawnOptions so;
        so.close_fds = parent_fds;
        so.keep_fds = {own_fd, setup.log_fd};
        Device d;
        d.state = dut ? &sh->dut : &sh->tester;
        d.child = spawn(
            dut ? "the device under test" : "the measuring device", [setup]() { return role_main(setup); }, so);
        devices.push_back(d);
    };

    RoleSetup base;
    base.limit = limit;
    base.expected = cfg.copies;
    base.expected_seconds = plan.seconds;
    if (cfg.generates()) {
        RoleSetup s = base;
        s.log_fd = dut_log;
        s.wait = cfg.command == Command::Dut ? cfg.wait : 20;
        int own = -1;
        if (cfg.command == Command::Demo) {
            s.trigger = Trigger::FromPort;
            if (cfg.netns) {
                s.open_port = [&cfg, sh]() -> std::shared_ptr<Port> {
                    if (::unshare(CLONE_NEWNET) != 0)
                        throw RunError(fmt::format("unshare(CLONE_NEWNET): {}", errno_text(errno)));
                    sh->dut.netns.store(1);
                    configure_link(kDutIf, *sh);
                    return open_packet_port(kDutIf, packet_options(cfg, true));
                };
            } else {
                own = wire[1];
                s.open_port = [fd = wire[1]]() -> std::shared_ptr<Port> { return open_wire_port(fd); };
            }
        } else if (cfg.command == Command::Generate) {
            s.trigger = Trigger::Local;
            if (cfg.output.kind == EndpointKind::Pcap) {
                own = pcap_file->fd();
                const std::string shown = cfg.output.name;
                s.open_port = [own, shown]() -> std::shared_ptr<Port> { return open_pcap_writer(::dup(own), shown); };
            } else if (cfg.output.kind == EndpointKind::Iface) {
                s.open_port = [iface_port]() { return iface_port; };
            } else {
                s.open_port = []() -> std::shared_ptr<Port> { return open_null_port(); };
            }
        } else {  // dut
            s.trigger = Trigger::FromPort;
            s.limit = cfg.time_limit;  // 0: from the trigger's plan
            s.open_port = [iface_port]() { return iface_port; };
        }
        start_device(Role::DeviceUnderTest, s, own);
    }
    if (cfg.analyzes()) {
        RoleSetup s = base;
        s.log_fd = tester_log;
        int own = -1;
        if (cfg.command == Command::Demo) {
            s.trigger = Trigger::ToPort;
            s.peer = true;
            s.expected = 0;  // what the device under test sends
            s.limit = limit + 30;
            if (cfg.netns) {
                s.open_port = [&cfg, sh]() -> std::shared_ptr<Port> {
                    if (::unshare(CLONE_NEWNET) != 0)
                        throw RunError(fmt::format("unshare(CLONE_NEWNET): {}", errno_text(errno)));
                    sh->tester.netns.store(1);
                    configure_link(kTesterIf, *sh);
                    return open_packet_port(kTesterIf, packet_options(cfg, false));
                };
            } else {
                own = wire[0];
                s.open_port = [fd = wire[0]]() -> std::shared_ptr<Port> { return open_wire_port(fd); };
            }
        } else if (cfg.command == Command::Analyze) {
            s.trigger = Trigger::None;
            s.expected = have_plan ? cfg.copies : 0;
            if (cfg.input.kind == EndpointKind::Pcap) {
                s.live = false;
                auto shared_records = std::make_shared<std::vector<PcapRecord>>(std::move(records));
                const std::string shown = cfg.input.name;
                s.open_port = [shared_records, shown]() -> std::shared_ptr<Port> {
                    return open_pcap_reader(std::move(*shared_records), shown);
                };
            } else {
                s.limit_is_end = true;
                s.open_port = [iface_port]() { return iface_port; };
            }
        } else {  // measure
            s.trigger = Trigger::ToPort;
            s.open_port = [iface_port]() { return iface_port; };
        }
        start_device(Role::MeasuringDevice, s, own);
    }
    for (int fd : {wire[0], wire[1], dut_log, tester_log})
        if (fd >= 0)
            ::close(fd);
    iface_port.reset();  // the device process has its own copy
    {
        std::string pids = fmt::format("  processes  supervisor {}", ::getpid());
        for (const Device &d : devices)
            pids += fmt::format(", {} {}", d.child.name.substr(4), d.child.pid);
        std::fprintf(stderr, "%s\n", pids.c_str());
    }

    Outcome o;
    o.wire = cfg.command == Command::Demo ? (cfg.netns ? "netns" : "embedded") : ep.text();
    if (cfg.netns) {
        // The veth pair is made straight inside the two namespaces; it goes
        // away with them when the two processes end, whatever happens.
        bool ok = wait_until([&] { return sh->dut.netns.load() && sh->tester.netns.load(); }, 15000);
        if (ok)
            ok = run_program({"ip", "link", "add", kTesterIf, "netns", std::to_string(devices[1].child.pid), "type",
                              "veth", "peer", "name", kDutIf, "netns", std::to_string(devices[0].child.pid)},
                             SpawnOptions{{}, parent_fds, "", false}) == 0;
        sh->link.store(ok ? 1 : -1);
        if (!ok)
            o.fault = "the veth pair could not be made (is iproute2 installed?)";
    }

    // Watch the devices until each has ended.
    const double watch_limit =
        (cfg.command == Command::Dut ? cfg.wait + (cfg.time_limit > 0 ? cfg.time_limit : 86400) : limit) + 60;
    const int64_t watchdog = monotonic_ns() + int64_t(watch_limit * 1e9);
    int64_t kill_at = 0;
    bool forwarded = false;
    auto stop_all = [&](const char *why) {
        (void)why;
        for (Device &d : devices)
            if (!d.child.ended && !d.signalled) {
                ::kill(d.child.pid, SIGTERM);
                d.signalled = true;
            }
        if (kill_at == 0)
            kill_at = monotonic_ns() + 2'000'000'000;
    };
    for (;;) {
        std::vector<int> watch{g_signal_pipe[0]};
        for (const Device &d : devices)
            if (!d.child.ended && d.child.pidfd >= 0)
                watch.push_back(d.child.pidfd);
        console.step(watch, 50);
        char drain[16];
        while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
        }
        if (g_signalled && !forwarded) {
            forwarded = true;
            o.interrupted = true;
            stop_all("signal");
        }
        bool all = true;
        for (Device &d : devices) {
            if (!d.child.ended && reap(d.child, false)) {
                const int phase = d.state->phase.load(std::memory_order_acquire);
                const bool reported = phase == kDone || phase == kFailed;
                const bool clean = WIFEXITED(d.child.status) && WEXITSTATUS(d.child.status) == 0 && reported;
                if (!clean && o.fault.empty() && !d.signalled)
                    o.fault = fmt::format("{} ended: {}{}", d.child.name, status_text(d.child.status),
                                          reported ? "" : " before it reported");
                if (!clean || d.state->interrupted.load())
                    stop_all("a device ended");
            }
            all = all && d.child.ended;
        }
        // A device interrupted on its own: the others end too.
        for (Device &d : devices)
            if (d.state->interrupted.load() && !d.signalled)
                stop_all("interrupted");
        if (all)
            break;
        const int64_t now = monotonic_ns();
        if (kill_at && now > kill_at) {
            for (Device &d : devices)
                if (!d.child.ended)
                    ::kill(d.child.pid, SIGKILL);
        }
        if (now > watchdog && kill_at == 0) {
            o.fault = "the devices did not end within their time limit and a minute more; stopped";
            stop_all("watchdog");
        }
    }
    console.finish(1000);
    if (cfg.netns && !cfg.json)
        o.notes.push_back("namespaces   both removed with their processes (the veth pair with them)");

    // Outputs: put in place only when the run ended as planned.
    const bool complete = o.fault.empty() && !o.interrupted && !sh->dut.interrupted.load() &&
                          !sh->tester.interrupted.load() && !sh->dut.time_limit && !sh->tester.time_limit &&
                          !sh->dut.error[0] && !sh->tester.error[0];
    std::string error;
    if (pcap_file) {
        if (!complete)
            o.notes.push_back(fmt::format("pcap         {} not written: the run did not complete", pcap_out));
        else if (!pcap_file->commit(error))
            o.problems.push_back(error);
    }
    const std::string csv = series_csv(sh->series);
    if (series_file) {
        if (!complete)
            o.notes.push_back(fmt::format("series       {} not written: the run did not complete", cfg.series));
        else if (!series_file->write(csv, error) || !series_file->commit(error))
            o.problems.push_back(error);
        else
            o.notes.push_back(fmt::format("series       {} (sent and received per 10 ms)", cfg.series));
    }
    Plan result_plan = plan;
    if (cfg.command == Command::Dut && sh->dut.trigger_taken)
        result_plan = make_plan(sh->dut.trigger_kbps, sh->dut.trigger_copies, cfg.total_length());
    if (plot_file) {
        if (!complete) {
            o.notes.push_back(fmt::format("plot         {} not drawn: the run did not complete", cfg.plot));
        } else {
            PlotLines lines;
            lines.title =
                fmt::format("tachyx-sim {}: {} copies of {}-byte frames at {:.2f} Mbit/s configured",
                            command_name(cfg.command), result_plan.copies, cfg.frame_size, result_plan.configured_mbps);
            lines.configured_mbps =
                cfg.command == Command::Analyze && !cfg.kbps_given ? 0 : result_plan.configured_mbps;
            lines.achievable_mbps = cfg.command == Command::Analyze ? 0 : result_plan.achievable_mbps;
            lines.sent = cfg.generates();
            lines.received = cfg.analyzes();
            lines.phy_overhead = cfg.phy_overhead;
            lines.bin_s = double(sh->series.bin_ns) / 1e9;
            std::string message;
            if (draw_plot(csv, lines, *plot_file, message) && plot_file->commit(message))
                o.notes.push_back(fmt::format("plot         {}", cfg.plot));
            else
                o.notes.push_back(message);
        }
    }

    const Result r =
        compute_result(cfg, result_plan, cfg.command == Command::Dut ? sh->dut.trigger_taken : have_plan, *sh, o);
    const std::string text = cfg.json ? result_json(cfg, r, start).dump(2) + "\n" : result_text(cfg, r);
    if (!write_stdout(text))
        return kExitFailed;
    return r.exit_status;
}

}  // namespace
}  // namespace sim

int main(int argc, char **argv)
{
    sim::Config cfg;
    try {
        int rc = sim::parse_command_line(argc, argv, cfg);
        if (rc >= 0)
            return rc;
        return sim::run(cfg);
    } catch (const sim::UsageError &e) {
        if (cfg.json)
            sim::write_stdout(sim::error_json(e.what(), sim::kExitUsage).dump(2) + "\n");
        std::fprintf(stderr, "tachyx-sim: error: %s\n", e.what());
        return sim::kExitUsage;
    } catch (const std::exception &e) {
        if (cfg.json)
            sim::write_stdout(sim::error_json(e.what(), sim::kExitFailed).dump(2) + "\n");
        std::fprintf(stderr, "tachyx-sim: failed: %s\n", e.what());
        return sim::kExitFailed;
    }
}
