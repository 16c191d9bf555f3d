// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the Tachyx CPU layer at work on a PC. The supervisor: reads
// the command line, opens the mode's inputs and the outputs, announces the
// plan, forks a process per device (the layer keeps one record per
// process), watches them (a device that dies ends the run at once; SIGINT
// or SIGTERM ends all of them with a partial report), and reports. The
// same sequence for every command; what differs is the mode's (modes.h).
//
//   tachyx-sim demo [--netns]     two devices, two processes, one wire
//   tachyx-sim generate [OUTPUT]  the device under test: null, pcap:FILE, iface:NAME
//   tachyx-sim analyze INPUT      the measuring device: pcap:FILE, iface:NAME
//   tachyx-sim dut iface:NAME     the device under test on a real interface
//   tachyx-sim measure iface:NAME the measuring device against a real device
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/config.h"
#include "tools/tachyx_sim/console.h"
#include "tools/tachyx_sim/modes.h"
#include "tools/tachyx_sim/plot.h"
#include "tools/tachyx_sim/process.h"
#include "tools/tachyx_sim/report.h"

namespace sim {
namespace {

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

void on_signal(int sig)
{
    g_signalled = sig;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

// The report goes to standard output, unless the capture does (pcap:-).
FILE *g_report = stdout;

// Writes `text` to the report's stream and checks that it got there.
bool write_report(const std::string &text)
{
    const char *name = g_report == stdout ? "stdout" : "stderr";
    if (std::fputs(text.c_str(), g_report) < 0 || std::fflush(g_report) != 0 || std::ferror(g_report)) {
        std::fprintf(stderr, "tachyx-sim: failed: cannot write the report to %s: %s\n", name,
                     errno_text(errno).c_str());
        return false;
    }
    return true;
}

// Every output checked and made before the run.
void open_outputs(Run &run)
{
    const Config &cfg = run.cfg;
    const std::string pcap_out = cfg.output.kind == EndpointKind::Pcap ? cfg.output.name : "";
    const std::string pcap_in = cfg.input.kind == EndpointKind::Pcap ? cfg.input.name : "";
    check_distinct(
        {{"--series", cfg.series}, {"--plot", cfg.plot}, {"the output pcap", pcap_out}, {"the input pcap", pcap_in}});
    if (!cfg.series.empty())
        run.series_file.emplace("--series", cfg.series);
    if (!cfg.plot.empty())
        run.plot_file.emplace("--plot", cfg.plot);
    // A capture to standard output, by name or through a link to it
    // (/dev/stdout): the report goes to standard error.
    struct stat out {
    }, target{};
    const bool to_stdout = pcap_out == "-" || (!pcap_out.empty() && ::fstat(STDOUT_FILENO, &out) == 0 &&
                                               ::stat(pcap_out.c_str(), &target) == 0 && out.st_dev == target.st_dev &&
                                               out.st_ino == target.st_ino);
    if (!pcap_out.empty())
        run.pcap_file.emplace("pcap:", to_stdout ? "-" : pcap_out);
    if (to_stdout)
        g_report = stderr;
}

// The announcement: text, or on stderr beside a JSON report (stdout holds
// one object per run).
bool announce(const Run &run, const Mode &mode, nlohmann::json &start)
{
    const std::string what = mode.what(run);
    start = start_json(run.cfg, run.plan, run.have_plan, what, run.limit);
    const std::string text = plan_text(run.cfg, run.plan, run.have_plan, what, run.limit);
    if (run.cfg.json || g_report != stdout) {
        std::fputs(text.c_str(), stderr);
        return true;
    }
    return write_report(text);
}

struct Device {
    Child child;
    RoleState *state = nullptr;
    bool signalled = false;
};

// Starts the mode's device processes, each with its log pipe (--log).
std::vector<Device> start_devices(Run &run, Mode &mode, Console &console)
{
    const Config &cfg = run.cfg;
    std::vector<DeviceStart> starts = mode.devices(run);
    std::vector<int> parent_fds{run.wire[0], run.wire[1], g_signal_pipe[0], g_signal_pipe[1]};
    std::vector<int> log_ends;
    for (DeviceStart &d : starts) {
        if (!cfg.log)
            continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            throw RunError("pipe failed");
        const bool dut = d.setup.role == Role::DeviceUnderTest;
        console.add_log(p[0], starts.size() < 2 ? "" : dut ? "dut    | " : "tester | ");
        parent_fds.insert(parent_fds.end(), {p[0], p[1]});
        d.setup.log_fd = p[1];
        log_ends.push_back(p[1]);
    }
    std::vector<Device> devices;
    for (const DeviceStart &d : starts) {
        const RoleSetup setup = d.setup;
        const bool dut = setup.role == Role::DeviceUnderTest;
        SpawnOptions so;
        so.close_fds = parent_fds;
        so.keep_fds = {d.own_fd, setup.log_fd};
        Device dev;
        dev.state = dut ? &run.shared->dut : &run.shared->tester;
        dev.child = spawn(
            dut ? "the device under test" : "the measuring device", [setup]() { return role_main(setup); }, so);
        devices.push_back(dev);
    }
    for (int fd : log_ends)
        ::close(fd);
    for (int &fd : run.wire)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    run.port.reset();  // the device process has its own copy
    std::string pids = fmt::format("  processes  supervisor {}", ::getpid());
    for (const Device &d : devices)
        pids += fmt::format(", {} {}", d.child.name.substr(4), d.child.pid);
    std::fprintf(stderr, "%s\n", pids.c_str());
    return devices;
}

// Why a device that ended has ended the run, if it has.
void note_ended(Device &d, Outcome &o, bool &stop)
{
    const int phase = d.state->phase.load(std::memory_order_acquire);
    const bool reported = phase == kDone || phase == kFailed;
    const bool clean = WIFEXITED(d.child.status) && WEXITSTATUS(d.child.status) == 0 && reported;
    if (!clean && o.fault.empty() && !d.signalled)
        o.fault = fmt::format("{} ended: {}{}", d.child.name, status_text(d.child.status),
                              reported ? "" : " before it reported");
    if (!clean || d.state->interrupted.load())
        stop = true;
}

// Watches the devices until each has ended: a signal, a device that ends
// badly or is interrupted ends the others (SIGTERM, SIGKILL 2 s later).
void watch_devices(std::vector<Device> &devices, Console &console, Outcome &o, double limit_s)
{
    const int64_t watchdog = monotonic_ns() + int64_t(limit_s * 1e9);
    int64_t kill_at = 0;
    bool forwarded = false;
    auto stop_all = [&]() {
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
        bool stop = false;
        if (g_signalled && !forwarded) {
            forwarded = true;
            o.interrupted = true;
            stop = true;
        }
        bool all = true;
        for (Device &d : devices) {
            if (!d.child.ended && reap(d.child, false))
                note_ended(d, o, stop);
            stop = stop || (d.state->interrupted.load() && !d.signalled);
            all = all && d.child.ended;
        }
        if (stop)
            stop_all();
        if (all)
            break;
        const int64_t now = monotonic_ns();
        if (kill_at && now > kill_at)
            for (Device &d : devices)
                if (!d.child.ended)
                    ::kill(d.child.pid, SIGKILL);
        if (now > watchdog && kill_at == 0) {
            o.fault = "the devices did not end within their time limit and a minute more; stopped";
            stop_all();
        }
    }
}

bool run_complete(const Shared &sh, const Outcome &o)
{
    return o.fault.empty() && !o.interrupted && !sh.dut.interrupted.load() && !sh.tester.interrupted.load() &&
           !sh.dut.time_limit && !sh.tester.time_limit && !sh.dut.error[0] && !sh.tester.error[0] &&
           !sh.dut.stop_received.load();
}

void draw(Run &run, const Plan &plan, const std::string &csv, Outcome &o)
{
    const Config &cfg = run.cfg;
    PlotLines lines;
    lines.title =
        fmt::format("tachyx-sim {}: {} copies of {}-byte frames at {:.2f} Mbit/s configured", command_name(cfg.command),
                    plan.copies, plan.total_length - cfg.phy_overhead, plan.configured_mbps);
    const bool builds_stream = mode_traits(cfg).builds_stream;
    lines.configured_mbps = !builds_stream && !cfg.kbps_given ? 0 : plan.configured_mbps;
    lines.achievable_mbps = builds_stream ? plan.achievable_mbps : 0;
    lines.sent = cfg.generates();
    lines.received = cfg.analyzes();
    lines.phy_overhead = 0;  // the series' rates include it
    lines.bin_s = double(run.shared->series.bin_ns) / 1e9;
    std::string message;
    if (draw_plot(csv, lines, *run.plot_file, message) && run.plot_file->commit(message))
        o.notes.push_back(fmt::format("plot         {}", cfg.plot));
    else
        o.notes.push_back(message);
}

// Outputs: put in place only when the run ended as planned (one written in
// place keeps what it got).
void finish_outputs(Run &run, const Plan &plan, Outcome &o)
{
    const Config &cfg = run.cfg;
    const bool complete = run_complete(*run.shared, o);
    std::string error;
    if (run.pcap_file) {
        if (!complete && !run.pcap_file->in_place())
            o.notes.push_back(fmt::format("pcap         {} not written: the run did not complete", cfg.output.name));
        else if (!run.pcap_file->commit(error))
            o.problems.push_back(error);
    }
    const std::string csv = series_csv(run.shared->series, cfg.generates(), cfg.analyzes());
    if (run.series_file) {
        if (!complete)
            o.notes.push_back(fmt::format("series       {} not written: the run did not complete", cfg.series));
        else if (!run.series_file->write(csv, error) || !run.series_file->commit(error))
            o.problems.push_back(error);
        else
            o.notes.push_back(fmt::format("series       {} (sent and received per 10 ms)", cfg.series));
    }
    if (run.plot_file) {
        if (!complete)
            o.notes.push_back(fmt::format("plot         {} not drawn: the run did not complete", cfg.plot));
        else
            draw(run, plan, csv, o);
    }
}

// One run: the devices started, watched and reported. Returns its exit status.
int run_once(Run &run, Mode &mode, const nlohmann::json &start)
{
    Config &cfg = run.cfg;
    run.shared = make_shared_state(mode.span_s(run));
    run.shared->series.epoch_ns = monotonic_ns();
    run.shared->series.phy_overhead = cfg.phy_overhead;
    Console console(cfg, *run.shared);
    std::vector<Device> devices = start_devices(run, mode, console);
    Outcome o;
    o.wire = mode.wire(run);
    std::vector<pid_t> pids;
    for (const Device &d : devices)
        pids.push_back(d.child.pid);
    mode.started(run, pids, o);
    watch_devices(devices, console, o, mode.watch_limit_s(run));
    console.finish(1000);
    Plan plan;
    const bool have_plan = mode.judged_plan(run, plan);
    finish_outputs(run, have_plan ? plan : run.plan, o);
    const Result r = compute_result(cfg, have_plan ? plan : run.plan, have_plan, *run.shared, o);
    // A dut that arms again ends with a signal while it waits: not a run.
    const bool idle_end = mode.again(run) && o.interrupted && !run.shared->dut.trigger_taken;
    ++run.runs;
    run.triggered = run.shared->dut.trigger_taken;
    free_shared_state(run.shared);
    run.shared = nullptr;
    if (idle_end) {
        std::fprintf(stderr, "  stopped while armed, after %d run%s\n", run.runs - 1, run.runs == 2 ? "" : "s");
        return kExitOk;
    }
    const std::string text = cfg.json ? result_json(cfg, r, start).dump(2) + "\n" : result_text(cfg, r);
    if (!write_report(text))
        return kExitFailed;
    return r.exit_status;
}

int run(Config &cfg)
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RunError("pipe failed");
    catch_stop_signals(on_signal);
    if (cfg.realtime)
        cfg.realtime_cpus = idlest_cpus(100);
    std::unique_ptr<Mode> mode = make_mode(cfg);
    Run run(cfg);
    // Inputs first, then every output checked and made before the run.
    mode->open(run);
    open_outputs(run);
    mode->plan(run);
    nlohmann::json start;
    if (!announce(run, *mode, start))
        return kExitFailed;
    int status = kExitOk;
    for (;;) {
        const int rc = run_once(run, *mode, start);
        if (status == kExitOk || rc == kExitInterrupted)
            status = rc;
        if (g_signalled || !mode->again(run))
            break;
        std::fprintf(stderr, "  armed again\n");
    }
    return status;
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
            sim::write_report(sim::error_json(e.what(), sim::kExitUsage).dump(2) + "\n");
        std::fprintf(stderr, "tachyx-sim: error: %s\n", e.what());
        return sim::kExitUsage;
    } catch (const std::exception &e) {
        if (cfg.json)
            sim::write_report(sim::error_json(e.what(), sim::kExitFailed).dump(2) + "\n");
        std::fprintf(stderr, "tachyx-sim: failed: %s\n", e.what());
        return sim::kExitFailed;
    }
}
