// tachyx-sim: kernel log lines, the progress line and the report.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "host/tachyx_host.h"
#include "tools/tachyx_sim/sim.h"

namespace sim {

// --------------------------------------------------------------- log tap --
//
// The host platform echoes every printk to stderr; here stderr becomes a
// stream of our own, so that each printk arrives as one write: kept when it
// is the generator's summary line, forwarded as a record (4-byte length,
// text) to the console when --log asks for the lines.

namespace {

std::mutex g_tap_lock;
std::string g_tap_summary;
int g_tap_fd = -1;
FILE *g_console = nullptr;
bool g_tap_forward = false;

ssize_t tap_write(void *, const char *buf, size_t size)
{
    std::string text(buf, size);
    std::lock_guard<std::mutex> g(g_tap_lock);
    if (text.rfind("CPU Generator: hzCounter", 0) == 0) {
        g_tap_summary = text;
        while (!g_tap_summary.empty() && g_tap_summary.back() == '\n')
            g_tap_summary.pop_back();
    }
    if (g_tap_forward && g_tap_fd >= 0) {
        if (text.size() > 4000)
            text.resize(4000);  // one record, one atomic pipe write
        std::string rec(4, '\0');
        uint32_t n = uint32_t(text.size());
        std::memcpy(rec.data(), &n, 4);
        rec += text;
        size_t off = 0;
        while (off < rec.size()) {
            ssize_t w = ::write(g_tap_fd, rec.data() + off, rec.size() - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            off += size_t(w);
        }
    }
    return ssize_t(size);
}

// The text of one kernel log line as it reads on a terminal (colours kept)
// or elsewhere (colours removed); a debug line's closing reset and line
// feed are folded into the line.
std::vector<std::string> display_lines(std::string text, bool colour)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i);
            if (end == std::string::npos)
                break;
            if (colour)
                out.append(text, i, end - i + 1);
            i = end;
            continue;
        }
        out += text[i];
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= out.size()) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        bool blank = line.find_first_not_of(' ') == std::string::npos ||
                     (colour && line == "\033[0m");
        if (!blank)
            lines.push_back(line);
        else if (colour && line == "\033[0m" && !lines.empty())
            lines.back() += line;
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

void log_tap_install(int fd, bool forward)
{
    cookie_io_functions_t io{};
    io.write = tap_write;
    FILE *tap = fopencookie(nullptr, "w", io);
    if (!tap)
        throw RunError("cannot capture the kernel log");
    std::setvbuf(tap, nullptr, _IOFBF, 1 << 16);
    {
        std::lock_guard<std::mutex> g(g_tap_lock);
        g_tap_fd = fd;
        g_tap_forward = forward;
    }
    if (!g_console)
        g_console = stderr;
    stderr = tap;  // the host platform's echo writes here
    host::log_echo(true);
}

FILE *console_err() { return g_console ? g_console : stderr; }

std::string log_tap_summary()
{
    std::lock_guard<std::mutex> g(g_tap_lock);
    return g_tap_summary;
}

void log_tap_close()
{
    host::log_echo(false);
    std::lock_guard<std::mutex> g(g_tap_lock);
    if (g_tap_fd >= 0)
        ::close(g_tap_fd);
    g_tap_fd = -1;
}

// --------------------------------------------------------------- console --

namespace {

struct Reader {
    ConsoleSource src;
    std::string buffer;
    bool open = true;
};

std::string progress_text(const Config &cfg, const Shared &s, double seconds, double rate_mbps)
{
    std::string out = "  ";
    if (cfg.command != "analyze")
        out += fmt::format("sent {}/{}", s.dut.frames.load(), cfg.copies);
    if (cfg.command != "generate") {
        if (cfg.command != "analyze")
            out += "  ";
        out += fmt::format("received {} (counted {})", s.tester.frames.load(), s.tester.counted.load());
    }
    out += fmt::format("  rate {:.1f} Mbit/s  {:.1f} s", rate_mbps, seconds);
    return out;
}

}  // namespace

void console_run(const Config &cfg, const std::vector<ConsoleSource> &sources, const Shared &s,
                 const std::function<bool()> &done)
{
    FILE *out = console_err();
    const bool tty = ::isatty(STDERR_FILENO) != 0;
    std::vector<Reader> readers;
    for (const auto &src : sources)
        readers.push_back({src, {}, true});
    const int64_t t0 = monotonic_ns();
    int64_t last_progress = 0, window_t = t0;
    uint64_t window_bytes = 0;
    double rate = 0;
    bool progress_shown = false;
    bool finishing = false;
    int64_t finish_deadline = 0;

    auto bytes_now = [&] {
        return cfg.command == "generate" ? s.dut.bytes.load() : s.tester.bytes.load();
    };
    auto clear_progress = [&] {
        if (tty && progress_shown) {
            std::fputs("\r\033[K", out);
            progress_shown = false;
        }
    };

    for (;;) {
        std::vector<pollfd> fds;
        for (auto &r : readers)
            if (r.open)
                fds.push_back({r.src.fd, POLLIN, 0});
        if (!fds.empty())
            ::poll(fds.data(), fds.size(), 50);
        else
            ::usleep(50000);
        size_t k = 0;
        for (auto &r : readers) {
            if (!r.open)
                continue;
            pollfd &p = fds[k++];
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[8192];
            ssize_t n = ::read(r.src.fd, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    r.open = false;
                continue;
            }
            r.buffer.append(buf, size_t(n));
            while (r.buffer.size() >= 4) {
                uint32_t len;
                std::memcpy(&len, r.buffer.data(), 4);
                if (r.buffer.size() < 4 + size_t(len))
                    break;
                std::string text = r.buffer.substr(4, len);
                r.buffer.erase(0, 4 + size_t(len));
                clear_progress();
                for (const std::string &line : display_lines(text, tty))
                    std::fprintf(out, "%s%s\n", r.src.prefix.c_str(), line.c_str());
            }
        }
        const int64_t now = monotonic_ns();
        if (now > window_t) {
            uint64_t b = bytes_now();
            rate = double(b - window_bytes) * 8 / (double(now - window_t) / 1e9) / 1e6;
            if (now - window_t >= 500'000'000) {
                window_bytes = b;
                window_t = now;
            }
        }
        const int64_t every = tty ? 100'000'000 : 1'000'000'000;
        if (now - last_progress >= every && now - t0 >= 100'000'000) {
            last_progress = now;
            std::string line = progress_text(cfg, s, double(now - t0) / 1e9, rate);
            if (tty) {
                std::fprintf(out, "\r\033[K%s", line.c_str());
                progress_shown = true;
            } else {
                std::fprintf(out, "%s\n", line.c_str());
            }
            std::fflush(out);
        }
        if (!finishing && done()) {
            finishing = true;
            finish_deadline = now + 3'000'000'000;
        }
        bool open = false;
        for (auto &r : readers)
            open = open || r.open;
        if (finishing && (!open || now > finish_deadline))
            break;
    }
    // The final state of the counters, once.
    clear_progress();
    const RoleState &role = cfg.command == "generate" ? s.dut : s.tester;
    const int64_t span = role.last_ns.load() - role.first_ns.load();
    rate = span > 0 ? double(role.bytes.load()) * 8 / (double(span) / 1e9) / 1e6 : 0;
    std::string line = progress_text(cfg, s, double(monotonic_ns() - t0) / 1e9, rate);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// ---------------------------------------------------------------- report --

namespace {

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += char(c);
        }
    }
    return out + "\"";
}

std::string result_text(const tachyx_cpu_result_t &r)
{
    return fmt::format("running {}, rx_packets {}, rx_bytes {}, rx_time_usec {}, tx_packets {}, tx_discards {}",
                       unsigned(r.running), r.rx_packets, r.rx_bytes, r.rx_time_usec, r.tx_packets,
                       r.tx_discards);
}

std::string result_json(const tachyx_cpu_result_t &r)
{
    return fmt::format(
        "{{\"running\": {}, \"rx_packets\": {}, \"rx_bytes\": {}, \"rx_time_usec\": {}, \"tx_packets\": {}, "
        "\"tx_discards\": {}}}",
        unsigned(r.running), r.rx_packets, r.rx_bytes, r.rx_time_usec, r.tx_packets, r.tx_discards);
}

bool measurable(const tachyx_cpu_result_t &r) { return r.rx_packets >= 2 && r.rx_time_usec > 0; }

bool find_on_path(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return false;
}

// Writes the series as CSV; false when there is nothing or it cannot be written.
bool write_series(const Series &s, const std::string &path, std::string &error)
{
    size_t first = s.bins, last = 0;
    for (size_t i = 0; i < s.bins; ++i) {
        if (s.tx_packets[i].load() || s.rx_packets[i].load()) {
            first = std::min(first, i);
            last = i;
        }
    }
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = fmt::format("--series {}: cannot write: {}", path, std::strerror(errno));
        return false;
    }
    std::fprintf(f, "time_ms,sent_packets,sent_mbps,received_packets,received_mbps\n");
    if (first < s.bins) {
        for (size_t i = first; i <= last; ++i) {
            uint64_t tb = s.tx_bytes[i].load(), rb = s.rx_bytes[i].load();
            std::fprintf(f, "%zu,%u,%.3f,%u,%.3f\n", (i - first) * 10, s.tx_packets[i].load(),
                         double(tb) * 8 / 10000.0, s.rx_packets[i].load(), double(rb) * 8 / 10000.0);
        }
    }
    if (std::fclose(f) != 0) {
        error = fmt::format("--series {}: writing failed", path);
        return false;
    }
    return true;
}

// Draws the series with gnuplot; the message says what happened.
bool draw_plot(const std::string &csv, const std::string &png, std::string &message)
{
    if (!find_on_path("gnuplot")) {
        message = fmt::format("--plot {}: gnuplot is not installed, so no picture was drawn "
                              "(apt-get install gnuplot-nox); the series itself is in the CSV",
                              png);
        return false;
    }
    char script[] = "/tmp/tachyx-sim-plot-XXXXXX";
    int fd = ::mkstemp(script);
    if (fd < 0) {
        message = "--plot: cannot write the gnuplot script";
        return false;
    }
    std::string text = fmt::format(
        "set terminal png size 1000,500\nset output '{}'\nset datafile separator ','\n"
        "set key autotitle columnhead\nset xlabel 'time (ms)'\nset ylabel 'Mbit/s per 10 ms'\nset grid\n"
        "plot '{}' using 1:3 with steps lw 2 title 'sent', '' using 1:5 with steps lw 2 title 'received'\n",
        png, csv);
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (ok) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                ::dup2(devnull, STDOUT_FILENO);
            ::execlp("gnuplot", "gnuplot", script, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::unlink(script);
    message = ok ? fmt::format("plot: {}", png) : fmt::format("--plot {}: gnuplot failed", png);
    return ok;
}

}  // namespace

void print_plan(const Config &cfg, const Pacing &p, const std::string &what)
{
    FILE *out = cfg.json ? console_err() : stdout;
    std::fprintf(out, "tachyx-sim %s: %s\n", cfg.command.c_str(), what.c_str());
    std::fprintf(out, "  stream    %s UDP, %s\n", cfg.flow.text().c_str(), cfg.encap.describe().c_str());
    if (cfg.command != "analyze") {
        std::fprintf(out, "            %u copies of %u-byte frames%s at %u kbit/s\n", cfg.copies,
                     cfg.frame_size,
                     cfg.encap.kind == EncapKind::Tagged
                         ? fmt::format(" (trigger {} bytes with its switch tag)", cfg.trigger_length()).c_str()
                         : "",
                     cfg.kbps);
        std::fprintf(out, "  pacing    tokens %u bytes per 400 us tick, bucket %u bytes, total_length %u per frame\n",
                     p.tokens, p.bucket_size, p.total_length);
        if (p.finishes)
            std::fprintf(out, "  expected  %.3f s (%llu ticks); time limit %.1f s\n", p.seconds,
                         static_cast<unsigned long long>(p.ticks), time_limit(cfg, p));
        else
            std::fprintf(out, "  WARNING   this run cannot finish: %s\n            it is ended after %.1f s\n",
                         p.arithmetic.c_str(), time_limit(cfg, p));
    }
    std::fflush(out);
}

int report(const Config &cfg, const Pacing &p, const Shared &sh, const Outcome &o)
{
    const RoleState &dut = sh.dut;
    const RoleState &tst = sh.tester;
    int status = kExitOk;
    std::vector<std::string> problems;
    if (!o.error.empty())
        problems.push_back(o.error);
    if (o.have_dut && dut.error[0])
        problems.push_back(std::string("device under test: ") + dut.error);
    if (o.have_tester && tst.error[0])
        problems.push_back(std::string("measuring device: ") + tst.error);
    if (o.have_dut && dut.platform[0])
        problems.push_back(std::string("device under test left behind: ") + dut.platform);
    if (o.have_tester && tst.platform[0])
        problems.push_back(std::string("measuring device left behind: ") + tst.platform);

    const uint64_t sent = dut.frames.load();
    const uint64_t received = tst.frames.load();
    const uint32_t counted = tst.result.rx_packets;
    int64_t lost = 0;
    bool expect_known = o.have_dut || cfg.copies_given;
    uint64_t expected = o.have_dut ? sent : cfg.copies;
    if (o.have_dut && dut.finished && sent != cfg.copies)
        problems.push_back(fmt::format("{} of {} copies left the device under test", sent, cfg.copies));
    if (o.have_dut && dut.send_errors.load())
        problems.push_back(fmt::format("{} frames could not be handed to the output", dut.send_errors.load()));
    if (o.have_tester && expect_known && tst.have_result) {
        lost = int64_t(expected) - int64_t(counted);
        if (lost != 0)
            problems.push_back(fmt::format("{} frames expected, {} counted", expected, counted));
    }
    if (o.unfinished)
        status = kExitUnfinished;
    else if (!problems.empty())
        status = kExitFailed;

    // The series, and its picture.
    std::string series_path = cfg.series, series_note, plot_note;
    bool temp_series = false;
    if (series_path.empty() && !cfg.plot.empty()) {
        series_path = fmt::format("/tmp/tachyx-sim-series-{}.csv", ::getpid());
        temp_series = true;
    }
    if (!series_path.empty()) {
        std::string err;
        if (!write_series(sh.series, series_path, err)) {
            problems.push_back(err);
            if (status == kExitOk)
                status = kExitFailed;
        } else if (!temp_series) {
            series_note = fmt::format("series: {} (sent and received per 10 ms)", series_path);
        }
        if (!cfg.plot.empty())
            draw_plot(series_path, cfg.plot, plot_note);
        if (temp_series)
            ::unlink(series_path.c_str());
    }

    const bool meas = o.have_tester && tst.have_result && measurable(tst.result);
    const double mbps = meas ? double(tst.result.rx_bytes) * 8 / tst.result.rx_time_usec : 0;
    const double mbps_phy =
        meas ? (double(tst.result.rx_bytes) + double(counted) * cfg.phy_overhead) * 8 / tst.result.rx_time_usec : 0;
    const double elapsed_s = double(dut.end_ns - dut.start_ns) / 1e9;
    const uint64_t ticks_elapsed = dut.end_ns > dut.start_ns ? uint64_t((dut.end_ns - dut.start_ns) / 400'000) : 0;
    const double tx_span = double(dut.last_ns.load() - dut.first_ns.load()) / 1e9;
    const bool tx_meas = o.have_dut && sent >= 2 && tx_span > 0;
    const double tx_mbps = tx_meas ? double(dut.bytes.load()) * 8 / tx_span / 1e6 : 0;

    if (cfg.json) {
        std::string j = "{";
        j += fmt::format("\"command\": {}, \"wire\": {}, ", json_string(cfg.command), json_string(o.wire));
        j += fmt::format(
            "\"config\": {{\"kbps\": {}, \"copies\": {}, \"frame_size\": {}, \"trigger_length\": {}, "
            "\"phy_overhead\": {}, \"flow\": {}, \"encap\": {}, \"total_length\": {}, \"tokens\": {}, "
            "\"bucket_size\": {}, \"finishes\": {}, \"expected_ticks\": {}}}, ",
            cfg.kbps, cfg.copies, cfg.frame_size, cfg.trigger_length(), cfg.phy_overhead,
            json_string(cfg.flow.text()), json_string(cfg.encap.text()), p.total_length, p.tokens,
            p.bucket_size, p.finishes ? "true" : "false", p.ticks);
        if (!p.finishes)
            j += fmt::format("\"cannot_finish\": {}, ", json_string(p.arithmetic));
        if (o.have_dut) {
            j += fmt::format(
                "\"generator\": {{\"trigger_rc\": {}, \"finished\": {}, \"summary\": {}, \"hz_counter\": {}, "
                "\"ticks_elapsed\": {}, \"timer_fired\": {}, \"elapsed_usec\": {}, \"frames_sent\": {}, "
                "\"bytes_sent\": {}, \"send_errors\": {}, \"sent_mbps\": {}, \"result\": {}}}, ",
                dut.trigger_rc, dut.finished ? "true" : "false", json_string(dut.summary),
                dut.have_hz ? std::to_string(dut.hz_counter) : "null", ticks_elapsed, dut.timer_fired,
                (dut.end_ns - dut.start_ns) / 1000, sent, dut.bytes.load(), dut.send_errors.load(),
                tx_meas ? fmt::format("{:.3f}", tx_mbps) : "null",
                dut.have_result ? result_json(dut.result) : "null");
        }
        if (o.have_tester) {
            j += fmt::format(
                "\"analyzer\": {{\"frames_received\": {}, \"bytes_received\": {}, \"counted\": {}, "
                "\"measurable\": {}, \"throughput_mbps\": {}, \"throughput_phy_mbps\": {}, \"result\": {}}}, ",
                received, tst.bytes.load(), tst.counted.load(), meas ? "true" : "false",
                meas ? fmt::format("{:.3f}", mbps) : "null", meas ? fmt::format("{:.3f}", mbps_phy) : "null",
                tst.have_result ? result_json(tst.result) : "null");
            j += fmt::format("\"lost\": {}, ", expect_known ? std::to_string(lost) : "null");
        }
        if (!plot_note.empty())
            j += fmt::format("\"plot\": {}, ", json_string(plot_note));
        std::string joined;
        for (const auto &pr : problems)
            joined += (joined.empty() ? "" : "; ") + pr;
        j += fmt::format("\"status\": {}, \"exit\": {}, \"problems\": {}}}",
                         json_string(status == kExitOk ? "ok" : status == kExitUnfinished ? "unfinished" : "failed"),
                         status, json_string(joined));
        std::printf("%s\n", j.c_str());
        if (!plot_note.empty())
            std::fprintf(console_err(), "%s\n", plot_note.c_str());
        std::fflush(stdout);
        return status;
    }

    FILE *out = stdout;
    std::fprintf(out, "\n");
    if (o.have_dut) {
        std::fprintf(out, "device under test (CPU generator)\n");
        std::fprintf(out, "  trigger    tachyx_parser() = %d\n", dut.trigger_rc);
        if (dut.summary[0])
            std::fprintf(out, "  summary    %s\n", dut.summary);
        if (dut.have_result)
            std::fprintf(out, "  result     %s\n", result_text(dut.result).c_str());
        if (dut.start_ns)
            std::fprintf(out, "  ticks      %s processed of %llu elapsed in %.3f s (%llu timer callbacks)\n",
                         dut.have_hz ? std::to_string(dut.hz_counter).c_str() : "?",
                         static_cast<unsigned long long>(ticks_elapsed), elapsed_s,
                         static_cast<unsigned long long>(dut.timer_fired));
        std::fprintf(out, "  sent       %llu frames, %llu bytes", static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(dut.bytes.load()));
        if (tx_meas)
            std::fprintf(out, ", %.2f Mbit/s from first to last", tx_mbps);
        std::fprintf(out, "\n");
    }
    if (o.have_tester) {
        std::fprintf(out, "measuring device (CPU analyzer)\n");
        if (tst.have_result)
            std::fprintf(out, "  result     %s\n", result_text(tst.result).c_str());
        std::fprintf(out, "  received   %llu frames, %llu counted as the flow's STREAM packets\n",
                     static_cast<unsigned long long>(received),
                     static_cast<unsigned long long>(tst.counted.load()));
        std::fprintf(out, "throughput\n");
        if (meas) {
            std::fprintf(out, "  measured   %.2f Mbit/s = rx_bytes %u x 8 / rx_time_usec %u\n", mbps,
                         tst.result.rx_bytes, tst.result.rx_time_usec);
            std::fprintf(out, "  with PHY   %.2f Mbit/s = (rx_bytes + %u x phy_overhead %u) x 8 / rx_time_usec\n",
                         mbps_phy, counted, cfg.phy_overhead);
        } else {
            std::fprintf(out, "  measured   not measurable: %u packet(s) counted, a duration needs two\n", counted);
        }
        if (cfg.command != "analyze" || cfg.kbps_given)
            std::fprintf(out, "  configured %.2f Mbit/s (--kbps %u)\n", cfg.kbps / 1000.0, cfg.kbps);
        std::fprintf(out, "  note       the rate counts total_length (frame + phy_overhead, without the switch tag);\n"
                          "             rx_bytes counts frame bytes as received\n");
        if (expect_known) {
            if (lost == 0)
                std::fprintf(out, "losses       none: %llu expected, %u counted\n",
                             static_cast<unsigned long long>(expected), counted);
            else
                std::fprintf(out, "losses       %lld: %llu expected, %u counted\n", static_cast<long long>(lost),
                             static_cast<unsigned long long>(expected), counted);
        }
    }
    if (o.have_dut && !o.have_tester) {
        std::fprintf(out, "losses       tx_discards %u (refused by the device), %llu not taken by the output\n",
                     dut.result.tx_discards, static_cast<unsigned long long>(dut.send_errors.load()));
    }
    if (!series_note.empty())
        std::fprintf(out, "%s\n", series_note.c_str());
    if (!plot_note.empty())
        std::fprintf(out, "%s\n", plot_note.c_str());
    for (const auto &pr : problems)
        std::fprintf(out, "problem      %s\n", pr.c_str());
    std::fprintf(out, "result       %s\n",
                 status == kExitOk ? "OK" : status == kExitUnfinished ? "UNFINISHED" : "FAILED");
    std::fflush(out);
    return status;
}

}  // namespace sim
