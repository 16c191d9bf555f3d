// tachyx-sim: the Tachyx CPU layer at work on a PC.
//
//   tachyx-sim demo [--netns]          two devices, two processes, one wire
//   tachyx-sim generate [OUTPUT]       one device: null, pcap:FILE, iface:NAME
//   tachyx-sim analyze INPUT           one device: pcap:FILE, iface:NAME
//
// The layer keeps one record per process, so each device is a process of
// its own: the demo forks the device under test and the measuring device
// and joins them by an in-memory wire (a sequenced-packet socket pair) or,
// with --netns, by a veth pair between two network namespaces. The host
// timer runs in real time: 400 us ticks at absolute deadlines.
#include <arpa/inet.h>
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/tachyx_sim/sim.h"

namespace sim {
namespace {

constexpr const char *kDutIf = "tsim-dut";
constexpr const char *kTesterIf = "tsim-tester";

void on_signal(int) { g_interrupted.store(true); }

void install_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Polls `ready` every millisecond until it holds or `timeout_ms` passes.
template <typename Pred>
bool wait_for(Pred ready, int64_t timeout_ms)
{
    const int64_t deadline = monotonic_ns() + timeout_ms * 1'000'000;
    while (!ready()) {
        if (monotonic_ns() > deadline)
            return false;
        ::usleep(1000);
    }
    return true;
}

size_t series_bins(const Config &cfg, double seconds)
{
    if (cfg.series.empty() && cfg.plot.empty())
        return 0;
    return size_t(std::min(seconds, 3600.0) * 100) + 100;
}

// ---------------------------------------------------------- namespaces ----

bool is_root() { return ::geteuid() == 0; }

void enter_namespace(RoleState &st)
{
    if (::unshare(CLONE_NEWNET) != 0)
        throw RunError(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
    st.netns.store(1);
}

// Brings this namespace's end of the veth pair up, promiscuous, without
// IPv6 (no router solicitations on the test link), and waits for carrier.
void configure_link(const char *ifname, Shared &sh)
{
    if (!wait_for([&] { return sh.link.load() != 0; }, 15000) || sh.link.load() < 0)
        throw RunError("the veth pair could not be made");
    std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", ifname)) << "1\n";
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw RunError(fmt::format("socket: {}", std::strerror(errno)));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
    ifr.ifr_mtu = 9100;
    ::ioctl(s, SIOCSIFMTU, &ifr);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: {}", ifname, std::strerror(errno)));
    }
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_PROMISC);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: cannot bring it up: {}", ifname, std::strerror(errno)));
    }
    bool carrier = wait_for(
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

// Runs a command without a shell; its exit status, or -1.
int run_command(const std::vector<std::string> &argv)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The console of a one-device run: the progress line and, with --log, the
// kernel log lines of this process, shown by a thread of its own until
// close().
class OneDeviceConsole {
public:
    OneDeviceConsole(const Config &cfg, Shared &sh)
    {
        if (cfg.log && ::pipe(logp_) != 0)
            throw RunError("pipe failed");
        log_tap_install(logp_[1], cfg.log);
        if (cfg.log)
            sources_.push_back({logp_[0], ""});
        thread_ = std::thread([this, &cfg, &sh] { console_run(cfg, sources_, sh, [this] { return done_.load(); }); });
    }
    ~OneDeviceConsole() { close(); }
    void close()
    {
        if (!thread_.joinable())
            return;
        done_.store(true);
        log_tap_close();
        thread_.join();
        if (logp_[0] >= 0)
            ::close(logp_[0]);
        logp_[0] = -1;
    }

private:
    int logp_[2] = {-1, -1};
    std::atomic<bool> done_{false};
    std::vector<ConsoleSource> sources_;
    std::thread thread_;
};

// --------------------------------------------------------------- demo ----

// The device's end of the wire: its veth end inside its own namespace with
// --netns, else its end of the socket pair.
std::unique_ptr<Port> device_port(const Config &cfg, Shared &sh, RoleState &st, const char *ifname, int wire_fd)
{
    if (!cfg.netns)
        return wire_port(wire_fd);
    enter_namespace(st);
    configure_link(ifname, sh);
    return packet_port(ifname);
}

int dut_main(const Config &cfg, Shared &sh, int wire_fd, int log_fd, double limit)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    RoleState &st = sh.dut;
    try {
        std::unique_ptr<Port> port = device_port(cfg, sh, st, kDutIf, wire_fd);
        log_tap_install(log_fd, cfg.log);
        Generator gen(cfg, st, sh.series.bins ? &sh.series : nullptr,
                      [&port](const uint8_t *d, size_t n) { return port->send(d, n); });
        gen.start();
        std::atomic<bool> stop{false};
        std::thread rx([&] {
            Bytes frame;
            while (!stop.load()) {
                int r = port->recv(frame, 50);
                if (r < 0)
                    break;
                if (r == 1)
                    gen.receive(frame.data(), frame.size());
            }
        });
        if (gen.wait_trigger(15000))
            gen.run_to_end(limit);
        else
            st.set_error("no trigger taken within 15 s");
        stop.store(true);
        rx.join();
        gen.finish();
    } catch (const std::exception &e) {
        st.set_error(e.what());
    }
    st.phase.store(st.error[0] ? kFailed : kDone);
    log_tap_close();
    return 0;
}

int tester_main(const Config &cfg, Shared &sh, int wire_fd, int log_fd, double limit)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    RoleState &st = sh.tester;
    try {
        std::unique_ptr<Port> port = device_port(cfg, sh, st, kTesterIf, wire_fd);
        log_tap_install(log_fd, cfg.log);
        Analyzer an(cfg, st, sh.series.bins ? &sh.series : nullptr);
        an.start();
        std::atomic<bool> stop{false}, closed{false};
        std::thread rx([&] {
            Bytes frame;
            while (!stop.load()) {
                int r = port->recv(frame, 50);
                if (r < 0) {
                    closed.store(true);
                    break;
                }
                if (r == 1) {
                    int64_t now = realtime_ns();
                    an.receive(frame.data(), frame.size(), long(now / 1'000'000'000),
                               long(now % 1'000'000'000 / 1000), monotonic_ns());
                }
            }
        });
        const auto dut_phase = [&] { return sh.dut.phase.load(); };
        if (!wait_for([&] { return dut_phase() != kStarting; }, 20000))
            st.set_error("the device under test did not come up");
        else if (dut_phase() == kReady) {
            Bytes trigger = build_frame(cfg, true);
            if (!port->send(trigger.data(), trigger.size()))
                st.set_error("the trigger could not be sent");
            st.phase.store(kRunning);
            wait_for([&] { return dut_phase() == kDone || dut_phase() == kFailed; },
                     int64_t(limit * 1000) + 30000);
            // The wire keeps order: what was sent arrives, then the end.
            wait_for([&] { return st.counted.load() >= sh.dut.frames.load() || closed.load(); }, 5000);
        }
        stop.store(true);
        rx.join();
        an.finish();
    } catch (const std::exception &e) {
        st.set_error(e.what());
    }
    st.phase.store(st.error[0] ? kFailed : kDone);
    log_tap_close();
    return 0;
}

int run_demo(Config &cfg)
{
    if (cfg.netns && !is_root())
        throw UsageError("--netns: creating network namespaces and a veth pair needs root; "
                         "run as root, or leave --netns out for the in-memory wire");
    const Pacing p = plan(cfg);
    const double limit = time_limit(cfg, p);
    print_plan(cfg, p,
               cfg.netns ? "two devices in two network namespaces, joined by a veth pair (AF_PACKET)"
                         : "two devices in two processes, joined by an in-memory wire (lossless, in order)");
    Shared *sh = make_shared_state(series_bins(cfg, limit + 5));
    sh->series.epoch_ns = monotonic_ns();

    int wire[2] = {-1, -1};
    if (!cfg.netns && ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire) != 0)
        throw RunError(fmt::format("socketpair: {}", std::strerror(errno)));
    int log_dut[2] = {-1, -1}, log_tester[2] = {-1, -1};
    if (cfg.log && (::pipe(log_dut) != 0 || ::pipe(log_tester) != 0))
        throw RunError("pipe failed");

    std::fflush(nullptr);
    pid_t dut = ::fork();
    if (dut == 0) {
        ::close(wire[0]);
        ::close(log_dut[0]);
        ::close(log_tester[0]);
        ::close(log_tester[1]);
        ::_exit(dut_main(cfg, *sh, wire[1], log_dut[1], limit));
    }
    pid_t tester = dut < 0 ? -1 : ::fork();
    if (tester == 0) {
        ::close(wire[1]);
        ::close(log_tester[0]);
        ::close(log_dut[0]);
        ::close(log_dut[1]);
        ::_exit(tester_main(cfg, *sh, wire[0], log_tester[1], limit));
    }
    for (int fd : {wire[0], wire[1], log_dut[1], log_tester[1]})
        if (fd >= 0)
            ::close(fd);
    Outcome o;
    o.command = "demo";
    o.wire = cfg.netns ? "netns" : "embedded";
    o.have_dut = o.have_tester = true;
    if (dut < 0 || tester < 0) {
        if (dut > 0)
            ::kill(dut, SIGKILL);
        throw RunError("fork failed");
    }

    if (cfg.netns) {
        // The veth pair is made straight inside the two namespaces; it goes
        // away with them when the two processes end, whatever happens.
        bool ok = wait_for([&] { return sh->dut.netns.load() && sh->tester.netns.load(); }, 15000) ||
                  false;
        if (ok)
            ok = run_command({"ip", "link", "add", kTesterIf, "netns", std::to_string(tester), "type", "veth",
                              "peer", "name", kDutIf, "netns", std::to_string(dut)}) == 0;
        sh->link.store(ok ? 1 : -1);
        if (!ok)
            o.error = "the veth pair could not be made (is iproute2 installed?)";
    }

    int dut_status = -1, tester_status = -1;
    bool dut_gone = false, tester_gone = false;
    const int64_t watchdog = monotonic_ns() + int64_t((limit + 60) * 1e9);
    std::vector<ConsoleSource> sources;
    if (cfg.log) {
        sources.push_back({log_dut[0], "dut    | "});
        sources.push_back({log_tester[0], "tester | "});
    }
    console_run(cfg, sources, *sh, [&] {
        if (!dut_gone && ::waitpid(dut, &dut_status, WNOHANG) == dut)
            dut_gone = true;
        if (!tester_gone && ::waitpid(tester, &tester_status, WNOHANG) == tester)
            tester_gone = true;
        if ((!dut_gone || !tester_gone) && monotonic_ns() > watchdog) {
            o.error = "the devices did not end; stopped";
            ::kill(dut, SIGKILL);
            ::kill(tester, SIGKILL);
        }
        return dut_gone && tester_gone;
    });
    if (!dut_gone)
        ::waitpid(dut, &dut_status, 0);
    if (!tester_gone)
        ::waitpid(tester, &tester_status, 0);
    for (int fd : {log_dut[0], log_tester[0]})
        if (fd >= 0)
            ::close(fd);
    if (o.error.empty() && !(WIFEXITED(dut_status) && WIFEXITED(tester_status)))
        o.error = "a device process ended abnormally";
    o.unfinished = sh->dut.trigger_taken && !sh->dut.finished;
    if (cfg.netns && !cfg.json)
        std::printf("\nnamespaces: both removed with their processes (the veth pair with them)\n");
    return report(cfg, p, *sh, o);
}

// ----------------------------------------------------------- generate ----

int run_generate(Config &cfg)
{
    std::unique_ptr<PcapWriter> pcap;
    std::unique_ptr<Port> iface;
    std::string what;
    if (cfg.output == "null") {
        what = "one device generating to null (frames counted only)";
    } else if (cfg.output.rfind("pcap:", 0) == 0 && cfg.output.size() > 5) {
        pcap = std::make_unique<PcapWriter>(cfg.output.substr(5));
        what = fmt::format("one device generating to {} (nanosecond pcap)", cfg.output.substr(5));
    } else if (cfg.output.rfind("iface:", 0) == 0) {
        iface = packet_port(cfg.output.substr(6));
        what = fmt::format("one device generating on interface {} (AF_PACKET)", cfg.output.substr(6));
    } else {
        throw UsageError(fmt::format("output: expected null, pcap:FILE or iface:NAME, got '{}'", cfg.output));
    }
    const Pacing p = plan(cfg);
    const double limit = time_limit(cfg, p);
    print_plan(cfg, p, what);
    Shared *sh = make_shared_state(series_bins(cfg, limit + 5));
    sh->series.epoch_ns = monotonic_ns();

    OneDeviceConsole console(cfg, *sh);

    Outcome o;
    o.command = "generate";
    o.wire = cfg.output;
    o.have_dut = true;
    std::mutex out_lock;  // the generator thread writes; so does nothing else
    Generator gen(cfg, sh->dut, sh->series.bins ? &sh->series : nullptr,
                  [&](const uint8_t *d, size_t n) {
                      if (pcap) {
                          std::lock_guard<std::mutex> g(out_lock);
                          pcap->write(realtime_ns(), d, n);
                          return true;
                      }
                      if (iface)
                          return iface->send(d, n);
                      return true;
                  });
    try {
        gen.start();
        // The device's receive path gets the trigger.
        Bytes trigger = build_frame(cfg, true);
        gen.receive(trigger.data(), trigger.size());
        if (gen.wait_trigger(2000))
            o.unfinished = !gen.run_to_end(limit);
    } catch (const RunError &e) {
        o.error = e.what();
    }
    gen.finish();
    console.close();
    if (pcap) {
        try {
            std::lock_guard<std::mutex> g(out_lock);
            pcap->close();
        } catch (const RunError &e) {
            if (o.error.empty())
                o.error = e.what();
        }
    }
    return report(cfg, p, *sh, o);
}

// ------------------------------------------------------------ analyze ----

int run_analyze(Config &cfg)
{
    std::vector<PcapRecord> records;
    std::unique_ptr<Port> iface;
    std::string what;
    if (cfg.input.rfind("pcap:", 0) == 0 && cfg.input.size() > 5) {
        records = read_pcap(cfg.input.substr(5));
        what = fmt::format("one device analyzing {} ({} frames; its timestamps are the time of day)",
                           cfg.input.substr(5), records.size());
    } else if (cfg.input.rfind("iface:", 0) == 0) {
        iface = packet_port(cfg.input.substr(6));
        what = fmt::format("one device analyzing interface {} for up to {:.1f} s or {} packets",
                           cfg.input.substr(6), cfg.duration, cfg.copies);
    } else {
        throw UsageError(fmt::format("input: expected pcap:FILE or iface:NAME, got '{}'", cfg.input));
    }
    const Pacing p = plan(cfg);
    print_plan(cfg, p, what);

    double span = cfg.duration;
    if (!records.empty()) {
        const PcapRecord &a = records.front(), &b = records.back();
        span = std::max(0.0, double(b.sec - a.sec) + double(b.nsec - a.nsec) / 1e9);
    }
    Shared *sh = make_shared_state(series_bins(cfg, span + 1));
    sh->series.epoch_ns = records.empty() ? monotonic_ns() : records.front().sec * 1'000'000'000 + records.front().nsec;

    OneDeviceConsole console(cfg, *sh);

    Outcome o;
    o.command = "analyze";
    o.wire = cfg.input;
    o.have_tester = true;
    Analyzer an(cfg, sh->tester, sh->series.bins ? &sh->series : nullptr);
    try {
        an.start();
        if (iface) {
            const int64_t end = monotonic_ns() + int64_t(cfg.duration * 1e9);
            Bytes frame;
            while (!g_interrupted.load() && monotonic_ns() < end && sh->tester.counted.load() < cfg.copies) {
                if (iface->recv(frame, 50) == 1) {
                    int64_t now = realtime_ns();
                    an.receive(frame.data(), frame.size(), long(now / 1'000'000'000),
                               long(now % 1'000'000'000 / 1000), monotonic_ns());
                }
            }
        } else {
            for (const PcapRecord &r : records)
                an.receive(r.data.data(), r.data.size(), long(r.sec), long(r.nsec / 1000),
                           r.sec * 1'000'000'000 + r.nsec);
        }
    } catch (const RunError &e) {
        o.error = e.what();
    }
    an.finish();
    console.close();
    return report(cfg, p, *sh, o);
}

// ---------------------------------------------------------------- CLI ----

void add_shared(CLI::App *sub, Config &cfg, std::string &flow, std::string &encap)
{
    sub->add_option("--kbps", cfg.kbps, "stream rate in kbit/s (of total_length) [100000]");
    sub->add_option("--copies", cfg.copies, "packets in the stream [1000]");
    sub->add_option("--frame-size", cfg.frame_size, "frame length on the wire, without FCS [1514]");
    sub->add_option("--flow", flow, "SRC:PORT,DST:PORT, IPv4 [10.0.0.1:5000,10.0.0.2:6000]");
    sub->add_option("--encap", encap, "eth | tagged | vlan:ID | qinq:SVID,CVID | pppoe:SESSION [eth]");
    sub->add_option("--phy-overhead", cfg.phy_overhead,
                    "bytes a frame costs beyond its own (preamble, FCS, gap) [24]");
    sub->add_flag("--log", cfg.log, "echo the kernel log lines (colours on a terminal only)");
    sub->add_flag("--json", cfg.json, "print one JSON result object instead of the report");
    sub->add_option("--series", cfg.series, "write the sent and received rate per 10 ms as CSV");
    sub->add_option("--plot", cfg.plot, "draw the series as a PNG (needs gnuplot)");
    sub->add_option("--time-limit", cfg.time_limit, "end the run after this many seconds [from the rate]");
}

int run(int argc, char **argv)
{
    Config cfg;
    std::string flow, encap;
    CLI::App app{"tachyx-sim: the Tachyx CPU layer at work on a PC, one process per device"};
    app.footer("Exit status: 0 ok, 1 the run went wrong (losses, errors, leaks), 2 bad input, "
               "3 the run did not finish within its time limit.");
    app.require_subcommand(1);
    CLI::App *demo = app.add_subcommand("demo", "two devices joined by a wire: generator and analyzer");
    demo->add_flag("--netns", cfg.netns, "a veth pair between two network namespaces (root)");
    CLI::App *gen = app.add_subcommand("generate", "one device generating the stream");
    gen->add_option("output", cfg.output, "null | pcap:FILE | iface:NAME [null]");
    CLI::App *ana = app.add_subcommand("analyze", "one device counting a stream");
    ana->add_option("input", cfg.input, "pcap:FILE | iface:NAME")->required();
    ana->add_option("--duration", cfg.duration, "iface: seconds to listen at most [10]");
    for (CLI::App *sub : {demo, gen, ana})
        add_shared(sub, cfg, flow, encap);
    const std::string first = argc > 1 ? argv[1] : "";
    if (!first.empty() && first[0] != '-' && first != "demo" && first != "generate" && first != "analyze")
        throw UsageError(fmt::format("unknown command '{}' (demo, generate, analyze; see tachyx-sim --help)", argv[1]));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n')
                c = ' ';
        std::fprintf(stderr, "tachyx-sim: error: %s (see tachyx-sim --help)\n", what.c_str());
        return kExitUsage;
    }
    CLI::App *sub = app.get_subcommands().front();
    cfg.command = sub->get_name();
    cfg.copies_given = sub->count("--copies") > 0;
    cfg.kbps_given = sub->count("--kbps") > 0;
    if (!flow.empty())
        cfg.flow = parse_flow(flow);
    if (!encap.empty())
        cfg.encap = parse_encap(encap);
    validate(cfg);
    install_signals();
    if (cfg.command == "demo")
        return run_demo(cfg);
    if (cfg.command == "generate")
        return run_generate(cfg);
    return run_analyze(cfg);
}

}  // namespace
}  // namespace sim

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return sim::run(argc, argv);
    } catch (const sim::UsageError &e) {
        std::fprintf(sim::console_err(), "tachyx-sim: error: %s\n", e.what());
        return sim::kExitUsage;
    } catch (const std::exception &e) {
        std::fprintf(sim::console_err(), "tachyx-sim: failed: %s\n", e.what());
        return sim::kExitFailed;
    }
}
