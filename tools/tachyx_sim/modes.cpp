// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the five modes: demo (two devices on one wire), generate and
// analyze (one device each, on null, a pcap or an interface), dut and
// measure (one device each on a real interface, against a device
// elsewhere). Runs in the supervisor; the ports' opening functions run in
// the device processes.
#include "tools/tachyx_sim/modes.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/process.h"

namespace sim {

namespace {

// Each command becomes one Mode object that fixes the run's ports, plan, limits and device
// processes. The order of calls matters: open() fills run.port or run.records, plan() settles
// cfg.copies, run.plan and run.limit, and devices() copies these into each RoleSetup through
// base_setup(). The open_port callbacks stored there run later, in the device process, so they
// carry what they need with them. With --netns the demo's processes meet in Shared: each device
// sets its netns flag, started() then makes the veth pair and stores the outcome in link, and
// configure_link() waits for that value.
constexpr const char *kDutIf = "tsim-dut";
constexpr const char *kTesterIf = "tsim-tester";

// Polls about once a millisecond. The condition is tested before the clock, so one that already
// holds succeeds even with a timeout of 0, and a slow call of ready() is not cut short.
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

// A failed ioctl counts as not running, so a caller that polls simply tries again.
bool interface_running(int s, const char *ifname)
{
    ifreq q{};
    std::snprintf(q.ifr_name, IFNAMSIZ, "%s", ifname);
    return ::ioctl(s, SIOCGIFFLAGS, &q) == 0 && (q.ifr_flags & IFF_RUNNING);
}

// Brings this namespace's end of the veth pair up, without IPv6 (no router
// solicitations on the test link), and waits for carrier.
void configure_link(const char *ifname, Shared &sh)
{
    // link is 0 while undecided, 1 once the pair exists and -1 when making it failed. The wait
    // ends on either outcome, so the sign has to be tested afterwards.
    if (!wait_until([&] { return sh.link.load() != 0; }, 15000) || sh.link.load() < 0)
        throw RunError("the veth pair could not be made");
    // This has to come before IFF_UP below, because bringing the interface up is what starts IPv6
    // on it. Where the kernel has no IPv6 the file is missing, the stream fails without throwing,
    // and the setup goes on.
    std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", ifname)) << "1\n";
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw RunError(fmt::format("socket: {}", errno_text(errno)));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
    ifr.ifr_mtu = 9100;
    ::ioctl(s, SIOCSIFMTU, &ifr);
    // ifr_mtu and ifr_flags share a union inside ifreq, so the flags are read only after the MTU
    // request. Reading them earlier would leave the MTU's bits where the flags belong.
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: {}", ifname, errno_text(errno)));
    }
    // The current flags are kept and IFF_UP is added; SIOCSIFFLAGS sets the whole word, so storing
    // IFF_UP alone would clear the others.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(s);
        throw RunError(fmt::format("{}: cannot bring it up: {}", ifname, errno_text(errno)));
    }
    // A veth end has carrier only when its peer is up too. The two device processes get here
    // independently, so the first one waits for the other.
    const bool carrier = wait_until([&] { return interface_running(s, ifname); }, 15000);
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
    // These are starting values that the modes adjust after the call. needed_mtu fits a port that
    // sends only the trigger; generate raises the question of its own frame size instead, while
    // analyze and dut set 0.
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
    // Kilobits per second become bytes per second, then frames. For example, 1,000,000 kbps with a
    // total length of 1250 bytes is 125,000,000 bytes/s, or 100,000 frames/s. The arithmetic is in
    // double, so no integer product can overflow.
    po.rx_frames_per_second = double(cfg.kbps) * 1000.0 / 8.0 / double(cfg.total_length());
    // The device under test gets a fixed 1 MiB (1,048,576 bytes). The other size is widened to 64
    // bits before it is multiplied, so 4 GiB or more does not wrap.
    po.rx_ring_bytes = device_under_test ? (1u << 20) : uint64_t(cfg.rx_ring_kib) * 1024;
    return po;
}

// What a capture holds: its frames by their first link type.
std::string describe_capture(const std::vector<PcapRecord> &records)
{
    // The map sorts by name, so the text does not depend on the order of the frames: two IPv4
    // frames and three tagged ones give "3 802.1Q VLAN, 2 IPv4 on Ethernet".
    std::map<std::string, size_t> kinds;
    for (const PcapRecord &r : records) {
        // Two 6-byte addresses and the 2-byte type make 14 bytes; the check keeps the reads of
        // bytes 12 and 13 inside the record.
        if (r.data.size() < 14) {
            ++kinds["shorter than an Ethernet header"];
            continue;
        }
        // The type is in network byte order: bytes 0x08 and 0x00 give 0x0800. Nothing behind a tag
        // is looked at, so IPv4 inside a VLAN counts as VLAN.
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

// A device that runs in a network namespace of its own (demo --netns).
std::function<std::shared_ptr<Port>()> namespaced_port(const Config &cfg, Shared *sh, bool dut)
{
    // cfg is captured by reference and sh as a pointer, so both must outlive the callback.
    return [&cfg, sh, dut]() -> std::shared_ptr<Port> {
        // The namespace must exist before the netns flag is stored. The supervisor takes the flag
        // as leave to move a veth end into this process's namespace by its pid, and before
        // unshare() that would still be the original one.
        if (::unshare(CLONE_NEWNET) != 0)
            throw RunError(fmt::format("unshare(CLONE_NEWNET): {}", errno_text(errno)));
        (dut ? sh->dut : sh->tester).netns.store(1);
        // The interface appears in this namespace only once the supervisor has made the pair, so
        // the port is opened after this returns.
        configure_link(dut ? kDutIf : kTesterIf, *sh);
        return open_packet_port(dut ? kDutIf : kTesterIf, packet_options(cfg, dut));
    };
}

// The port opened before the run, handed to the device process.
std::function<std::shared_ptr<Port>()> opened_port(const Run &run)
{
    // The callback holds its own reference, so the port stays open even if run.port is reset.
    // Calling it again returns the same port, not a new one.
    std::shared_ptr<Port> port = run.port;
    return [port]() { return port; };
}

// Call this after plan(): the limit, copies and seconds are copied here, and later changes to the
// run do not reach the setup. Only cfg and shared are pointers to the live objects.
RoleSetup base_setup(const Run &run, Role role)
{
    RoleSetup s;
    s.role = role;
    s.cfg = &run.cfg;
    s.shared = run.shared;
    s.limit = run.limit;
    s.expected = run.cfg.copies;
    s.expected_seconds = run.plan.seconds;
    return s;
}

// Each mode's traits, in the order of Command.
constexpr ModeTraits kTraits[] = {
    {true, false, true, false},    // demo
    {true, false, false, false},   // generate
    {false, false, false, false},  // analyze
    {true, true, false, false},    // dut
    {true, false, false, true},    // measure
};
// This checks the number of rows only. Their order has to be kept by hand, because mode_traits()
// indexes the table with the command's value.
static_assert(sizeof kTraits / sizeof kTraits[0] == size_t(Command::Measure) + 1, "a mode without traits");

// ---------------------------------------------------------------- demo ----

class DemoMode : public Mode {
  public:
    void open(Run &run) override
    {
        // unshare() would otherwise fail later, inside a device process; testing here makes it a
        // usage error before one is started.
        if (run.cfg.netns && ::geteuid() != 0)
            throw UsageError("--netns: creating network namespaces and a veth pair needs root; "
                             "run as root, or leave --netns out for the in-memory wire");
    }
    std::string what(const Run &run) const override
    {
        return run.cfg.netns ? "two devices in two network namespaces, joined by a veth pair (AF_PACKET)"
                             : "two devices in two processes, joined by an in-memory wire (lossless, in order)";
    }
    std::vector<DeviceStart> devices(Run &run) override
    {
        const Config &cfg = run.cfg;
        // SOCK_SEQPACKET keeps message boundaries, so one frame written is one frame read; a
        // stream socket could join or split them. With --netns no socket pair is made and run.wire
        // stays at -1.
        if (!cfg.netns && ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, run.wire) != 0)
            throw RunError(fmt::format("socketpair: {}", errno_text(errno)));
        DeviceStart dut{base_setup(run, Role::DeviceUnderTest)};
        // The two triggers are a pair: the measuring device sends one into its port and the device
        // under test waits for it on the other end.
        dut.setup.trigger = Trigger::FromPort;
        DeviceStart tester{base_setup(run, Role::MeasuringDevice)};
        tester.setup.trigger = Trigger::ToPort;
        tester.setup.peer = true;
        tester.setup.expected = 0;  // what the device under test sends
        // The measuring device is allowed 30 seconds more, so it outlasts the sender: a run limit
        // of 40 s gives it 70 s.
        tester.setup.limit = run.limit + 30;
        if (cfg.netns) {
            dut.setup.open_port = namespaced_port(cfg, run.shared, true);
            tester.setup.open_port = namespaced_port(cfg, run.shared, false);
        } else {
            // Each end must be the same in own_fd and in open_port, since own_fd marks the
            // descriptor that the other process does not get.
            dut.own_fd = run.wire[1];
            tester.own_fd = run.wire[0];
            dut.setup.open_port = [fd = run.wire[1]]() -> std::shared_ptr<Port> { return open_wire_port(fd); };
            tester.setup.open_port = [fd = run.wire[0]]() -> std::shared_ptr<Port> { return open_wire_port(fd); };
        }
        // started() relies on this order: it takes pids[0] for the device under test and pids[1]
        // for the measuring device.
        return {dut, tester};
    }
    // The veth pair is made straight inside the two namespaces; it goes
    // away with them when the two processes end, whatever happens.
    void started(Run &run, const std::vector<pid_t> &pids, Outcome &o) const override
    {
        if (!run.cfg.netns)
            return;
        Shared *sh = run.shared;
        // Both devices must have left the original namespace first, or ip would put the ends of
        // the pair in the wrong one.
        bool ok = wait_until([&] { return sh->dut.netns.load() && sh->tester.netns.load(); }, 15000);
        if (ok)
            ok = run_program({"ip", "link", "add", kTesterIf, "netns", std::to_string(pids[1]), "type", "veth", "peer",
                              "name", kDutIf, "netns", std::to_string(pids[0])},
                             SpawnOptions{{}, {run.wire[0], run.wire[1]}, "", false}) == 0;
        // Failure is stored too. Without the -1 both devices would sit out their own 15 seconds in
        // configure_link() before giving up.
        sh->link.store(ok ? 1 : -1);
        if (!ok)
            o.fault = "the veth pair could not be made (is iproute2 installed?)";
        if (!run.cfg.json)
            o.notes.push_back("namespaces   both removed with their processes (the veth pair with them)");
    }
    std::string wire(const Run &run) const override { return run.cfg.netns ? "netns" : "embedded"; }
};

// ------------------------------------------------------------ generate ----

class GenerateMode : public Mode {
  public:
    void open(Run &run) override
    {
        const Config &cfg = run.cfg;
        if (cfg.output.kind != EndpointKind::Iface)
            return;
        // Only an interface is opened here. Starting from the device under test's options gives
        // the small ring and no filter; needed_mtu then becomes the frame size, because this port
        // sends the stream itself and not a trigger.
        PacketOptions po = packet_options(cfg, true);
        po.promiscuous = false;
        po.needed_mtu = cfg.frame_size;
        po.receives = false;  // its trigger is its own
        run.port = open_packet_port(cfg.output.name, po);
    }
    std::string what(const Run &run) const override
    {
        const Endpoint &out = run.cfg.output;
        if (out.kind == EndpointKind::Null)
            return "one device generating to null (frames counted only)";
        if (out.kind == EndpointKind::Pcap)
            return fmt::format("one device generating to {} (nanosecond pcap)",
                               out.name == "-" ? "standard output" : out.name);
        return fmt::format("one device generating on interface {} (AF_PACKET)", out.name);
    }
    std::vector<DeviceStart> devices(Run &run) override
    {
        DeviceStart d{base_setup(run, Role::DeviceUnderTest)};
        d.setup.trigger = Trigger::Local;
        // The order of the tests decides the port: an output file first, then an interface that
        // open() prepared, and the null port when neither is there.
        if (run.pcap_file) {
            d.own_fd = run.pcap_file->fd();
            const std::string shown = run.cfg.output.name;
            // dup() gives the writer a descriptor of its own, apart from the one run.pcap_file
            // still holds. Both share one file offset.
            d.setup.open_port = [fd = d.own_fd, shown]() -> std::shared_ptr<Port> {
                return open_pcap_writer(::dup(fd), shown);
            };
        } else if (run.port) {
            d.setup.open_port = opened_port(run);
        } else {
            d.setup.open_port = []() -> std::shared_ptr<Port> { return open_null_port(); };
        }
        return {d};
    }
    std::string wire(const Run &run) const override { return run.cfg.output.text(); }
};

// ------------------------------------------------------------- analyze ----

class AnalyzeMode : public Mode {
  public:
    void open(Run &run) override
    {
        const Config &cfg = run.cfg;
        // The whole capture is held in memory and run.port stays empty. what(), span_s() and
        // devices() all work from these records.
        if (cfg.input.kind == EndpointKind::Pcap) {
            run.records = read_pcap(cfg.input.name);
            return;
        }
        PacketOptions po = packet_options(cfg, false);
        po.needed_mtu = 0;
        po.sends = false;
        run.port = open_packet_port(cfg.input.name, po);
    }
    void plan(Run &run) const override
    {
        Config &cfg = run.cfg;
        // A length in seconds replaces any number of copies. It is written back to the
        // configuration, where base_setup() and what() read it.
        if (cfg.seconds > 0)
            cfg.copies = copies_for_seconds(cfg.kbps, cfg.total_length(), cfg.seconds);
        // Unlike Mode::plan(), this does not refuse a plan that cannot finish, since this mode
        // sends no stream. The plan counts for judging only if the user gave copies or seconds;
        // otherwise have_plan stays false.
        run.plan = make_plan(cfg.kbps, cfg.copies, cfg.total_length());
        run.have_plan = cfg.copies_given || cfg.seconds > 0;
        run.limit = cfg.input.kind == EndpointKind::Pcap ? time_limit(cfg, run.plan) : cfg.duration;
    }
    std::string what(const Run &run) const override
    {
        const Config &cfg = run.cfg;
        if (cfg.input.kind == EndpointKind::Pcap)
            return fmt::format("one device analyzing {}: {} frames over {:.3f} s of capture ({}); its timestamps "
                               "are the time of day",
                               cfg.input.name, run.records.size(), capture_span_s(run), describe_capture(run.records));
        return fmt::format("one device analyzing interface {} (promiscuous) for up to {:.1f} s{}", cfg.input.name,
                           cfg.duration, run.have_plan ? fmt::format(" or {} packets", cfg.copies) : "");
    }
    double span_s(const Run &run) const override
    {
        // No records means an interface or an empty capture, and the limit is used instead.
        // devices() moves the records away, so this and what() must be called before it to see the
        // capture.
        return run.records.empty() ? run.limit + 5 : capture_span_s(run) + 1;
    }
    std::vector<DeviceStart> devices(Run &run) override
    {
        DeviceStart d{base_setup(run, Role::MeasuringDevice)};
        d.setup.trigger = Trigger::None;
        d.setup.expected = run.have_plan ? run.cfg.copies : 0;
        // This has to happen before the move below empties run.records. The first record's time
        // becomes the zero of the series, and the distance to the last one its span.
        if (!run.records.empty()) {
            run.shared->series.epoch_ns = run.records.front().realtime_ns;
            run.shared->tester.span_ns = run.records.back().realtime_ns - run.records.front().realtime_ns;
        }
        if (run.cfg.input.kind == EndpointKind::Pcap) {
            d.setup.live = false;
            // std::function needs a callable that can be copied; the shared pointer makes that
            // cheap however large the capture is. The callback gives the records away, so it is
            // good for one call.
            auto records = std::make_shared<std::vector<PcapRecord>>(std::move(run.records));
            const std::string shown = run.cfg.input.name;
            d.setup.open_port = [records, shown]() -> std::shared_ptr<Port> {
                return open_pcap_reader(std::move(*records), shown);
            };
        } else {
            d.setup.limit_is_end = true;
            d.setup.open_port = opened_port(run);
        }
        return {d};
    }
    std::string wire(const Run &run) const override { return run.cfg.input.text(); }

  private:
    static double capture_span_s(const Run &run)
    {
        // The test guards front() and back(), which are undefined on an empty vector. A difference
        // of 2,500,000,000 ns gives 2.5 s, and a single record gives 0.
        return run.records.empty() ? 0 : double(run.records.back().realtime_ns - run.records.front().realtime_ns) / 1e9;
    }
};

// ----------------------------------------------------------------- dut ----

class DutMode : public Mode {
  public:
    void open(Run &run) override { run.port = open_packet_port(run.cfg.iface.name, options(run.cfg)); }
    void plan(Run &run) const override
    {
        // Copies, rate and length arrive with the trigger, so nothing can be planned or refused
        // yet; judged_plan() builds the plan afterwards.
        run.have_plan = false;
        run.limit = 0;
    }
    std::string what(const Run &run) const override
    {
        return fmt::format("the device under test on interface {} (promiscuous), armed; it waits {} for a STREAM "
                           "trigger{}",
                           run.cfg.iface.name,
                           run.cfg.wait > 0 ? fmt::format("up to {:g} s", run.cfg.wait) : "as long as it takes",
                           run.cfg.one_off ? "" : " and arms again after each run");
    }
    double span_s(const Run &run) const override
    {
        // Without a time limit the stream's length is unknown, so an hour is added to the wait,
        // taken as at least a minute: a wait of 10 s gives 3660 s, one of 120 s gives 3720 s.
        return run.cfg.time_limit > 0 ? run.cfg.time_limit : std::max(run.cfg.wait, 60.0) + 3600;
    }
    // The first run uses the port from open(). A later run that finds run.port empty opens the
    // interface again with the same options.
    std::vector<DeviceStart> devices(Run &run) override
    {
        // A run's rings are its own: the kernel's place in them goes on
        // from where the last run left it.
        if (!run.port)
            run.port = open_packet_port(run.cfg.iface.name, options(run.cfg));
        DeviceStart d{base_setup(run, Role::DeviceUnderTest)};
        d.setup.trigger = Trigger::FromPort;
        d.setup.wait = run.cfg.wait;
        d.setup.limit = run.cfg.time_limit;  // 0: from the trigger's plan
        d.setup.open_port = opened_port(run);
        return {d};
    }
    double watch_limit_s(const Run &run) const override
    {
        const Config &cfg = run.cfg;
        // 1e9 seconds, over 30 years, stands for waiting without end, and a day for a stream
        // without a time limit. A wait of 30 s alone gives 30 + 86400 + 60 = 86490 s.
        return (cfg.wait > 0 ? cfg.wait : 1e9) + (cfg.time_limit > 0 ? cfg.time_limit : 86400) + 60;
    }
    std::string wire(const Run &run) const override { return run.cfg.iface.text(); }
    bool judged_plan(const Run &run, Plan &plan) const override
    {
        const RoleState &d = run.shared->dut;
        // Without a trigger there is nothing to judge against, and plan is left as the caller
        // passed it.
        if (!d.trigger_taken)
            return false;
        // The device process recorded these values in shared memory; the supervisor repeats the
        // calculation from them.
        plan = make_plan(d.trigger_kbps, d.trigger_copies, d.trigger_length);
        return true;
    }
    // Until --one-off, or a --wait that passed without a trigger.
    bool again(const Run &run) const override { return !run.cfg.one_off && (run.triggered || run.runs == 0); }

  private:
    static PacketOptions options(const Config &cfg)
    {
        PacketOptions po = packet_options(cfg, true);
        po.needed_mtu = 0;  // what its trigger asks for, known only then
        return po;
    }
};

// ------------------------------------------------------------- measure ----

class MeasureMode : public Mode {
  public:
    void open(Run &run) override
    {
        PacketOptions po = packet_options(run.cfg, false);
        po.needed_mtu = run.cfg.trigger_length();
        run.port = open_packet_port(run.cfg.iface.name, po);
    }
    void plan(Run &run) const override
    {
        // The base plan comes first: it refuses a stream that cannot finish and sets
        // run.plan.seconds, which the limit below needs. A planned 100 s gives 4 * 100 + 30 = 430
        // s, and the result is capped at one day.
        Mode::plan(run);
        // Without --time-limit the count goes on while frames arrive: a
        // slower device is not cut off; this only bounds one that never stops.
        if (run.cfg.time_limit <= 0)
            run.limit = std::min(86400.0, 4 * run.plan.seconds + 30);
    }
    std::string what(const Run &run) const override
    {
        return fmt::format("the measuring device on interface {} (promiscuous): it sends the STREAM trigger and "
                           "counts the stream that comes back",
                           run.cfg.iface.name);
    }
    std::vector<DeviceStart> devices(Run &run) override
    {
        DeviceStart d{base_setup(run, Role::MeasuringDevice)};
        d.setup.trigger = Trigger::ToPort;
        d.setup.watch_answer = true;
        // A gap of four frames' time at the planned rate, a second at least.
        const Plan &p = run.plan;
        // Length divided by tokens per tick is the number of ticks a frame takes: 1500 bytes at 15
        // tokens is 100 ticks, which kTickUsec turns into seconds. With no tokens the division is
        // avoided and one second is assumed.
        const double frame_s = p.tokens > 0 ? double(p.total_length) / p.tokens * kTickUsec / 1e6 : 1;
        // A frame time of 0.1 s gives 0.4 s and is raised to 1 s; one of 0.5 s gives 2 s.
        d.setup.gap_s = std::max(1.0, 4 * frame_s);
        d.setup.open_port = opened_port(run);
        return {d};
    }
    std::string wire(const Run &run) const override { return run.cfg.iface.text(); }
};

}  // namespace

// Demo and generate use this as it is, measure extends it, and analyze and dut replace it. It
// changes the configuration as well as the run: a length in seconds becomes cfg.copies, which the
// device setups later take as the expected count.
void Mode::plan(Run &run) const
{
    Config &cfg = run.cfg;
    if (cfg.seconds > 0)
        cfg.copies = copies_for_seconds(cfg.kbps, cfg.total_length(), cfg.seconds);
    run.plan = make_plan(cfg.kbps, cfg.copies, cfg.total_length());
    run.have_plan = true;
    // The layer refuses to start a stream that cannot finish.
    if (!run.plan.finishes)
        throw UsageError("this stream cannot finish: " + run.plan.cannot_finish);
    // Reached only for a plan that finishes, so the limit is derived from a finite duration.
    run.limit = time_limit(cfg, run.plan);
}

const ModeTraits &mode_traits(const Config &cfg) { return kTraits[size_t(cfg.command)]; }

// Only analyze has builds_stream false, so a pcap input counts here for that mode alone.
bool counts_a_capture(const Config &cfg)
{
    return !mode_traits(cfg).builds_stream && cfg.input.kind == EndpointKind::Pcap;
}

// The switch has no default, so a compiler can warn when a new command lacks a case. A value
// outside the enumeration gives a null pointer.
std::unique_ptr<Mode> make_mode(const Config &cfg)
{
    switch (cfg.command) {
    case Command::Demo: return std::make_unique<DemoMode>();
    case Command::Generate: return std::make_unique<GenerateMode>();
    case Command::Analyze: return std::make_unique<AnalyzeMode>();
    case Command::Dut: return std::make_unique<DutMode>();
    case Command::Measure: return std::make_unique<MeasureMode>();
    }
    return nullptr;
}

}  // namespace sim
