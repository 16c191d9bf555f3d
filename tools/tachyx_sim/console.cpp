// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the console. Runs in the supervisor.
#include "tools/tachyx_sim/console.h"

#include "tools/tachyx_sim/clock.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "tools/tachyx_sim/logtap.h"
#include "tools/tachyx_sim/modes.h"

namespace sim {

// Merges the devices' log pipes and their shared counters into one display on stderr. step() polls
// the log descriptors together with the caller's, passes the results to read_logs() and then
// refreshes the progress line, while finish() drains the logs and prints the last state. The
// progress line has no newline while it is being rewritten, so other output first goes through
// clear_progress(), with shown_ telling whether there is a line to erase. The counters are only
// read here; the rate is derived from them and kept between calls.
Console::Console(const Config &cfg, const Shared &sh)
    : cfg_(cfg), sh_(sh), tty_(::isatty(STDERR_FILENO) != 0), t0_(monotonic_ns()), window_t_(t0_)
{
}

void Console::add_log(int fd, const std::string &prefix) { readers_.push_back({fd, prefix, {}}); }

// Capture analysis returns early with its position in the capture, because a rate against the wall
// clock is shown only for the other modes.
std::string Console::progress() const
{
    const double seconds = double(monotonic_ns() - t0_) / 1e9;
    std::string out = " ";
    if (counts_a_capture(cfg_)) {
        const RoleState &t = sh_.tester;
        return fmt::format("  capture at {:.3f} s of {:.3f} s: {} frames read, {} counted",
                           double(t.position_ns.load()) / 1e9, double(t.span_ns) / 1e9, t.frames.load(),
                           t.counted.load());
    }
    if (cfg_.generates()) {
        const bool from_trigger = mode_traits(cfg_).stream_from_trigger;
        if (from_trigger && !sh_.dut.trigger_taken)
            out += " waiting for a trigger";
        else
            out +=
                fmt::format(" sent {}/{}", sh_.dut.frames.load(), from_trigger ? sh_.dut.trigger_copies : cfg_.copies);
    }
    if (cfg_.analyzes())
        out += fmt::format(" received {} (counted {})", sh_.tester.frames.load(), sh_.tester.counted.load());
    out += fmt::format("  rate {:.1f} Mbit/s with PHY overhead  {:.1f} s", rate_, seconds);
    return out;
}

// Erases to the end of the line after returning to column one. shown_ is set only on a terminal,
// so redirected output receives no escape codes from here.
void Console::clear_progress()
{
    if (tty_ && shown_) {
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
}

void Console::show_progress(bool final)
{
    const int64_t now = monotonic_ns();
    const RoleState &role = cfg_.analyzes() ? sh_.tester : sh_.dut;
    // Frame bytes and each frame's PHY overhead, as every rate reported.
    auto bytes = [&] { return role.bytes.load() + role.frames.load() * cfg_.phy_overhead; };
    // The final rate spans first to last frame, so idle time before and after the stream does not
    // dilute it. With 24 bytes of overhead, 1000 frames of 1514 bytes count as 1,538,000 bytes;
    // over 0.1 s that gives 123.04 Mbit/s. A single frame has no span and yields 0.
    if (final) {
        const int64_t span = role.last_ns.load() - role.first_ns.load();
        rate_ = span > 0 ? double(bytes()) * 8 / (double(span) / 1e9) / 1e6 : 0;
    } else if (now == t0_ || (window_bytes_ == 0 && now - window_t_ < 500'000'000)) {
        const int64_t span = role.last_ns.load() - role.first_ns.load();
        rate_ = span > 0 ? double(bytes()) * 8 / (double(span) / 1e9) / 1e6 : 0;
    } else if (now - window_t_ >= 500'000'000) {
        // One reading closes this window and opens the next, so frames arriving meanwhile are
        // neither lost nor counted twice.
        const uint64_t b = bytes();
        rate_ = double(b - window_bytes_) * 8 / (double(now - window_t_) / 1e9) / 1e6;
        window_bytes_ = b;
        window_t_ = now;
    }
    const int64_t every = tty_ ? 100'000'000 : 1'000'000'000;
    // The rate above is updated even when nothing is drawn, which keeps its windows independent of
    // the drawing interval.
    if (!final && (now - last_shown_ < every || now - t0_ < 100'000'000))
        return;
    last_shown_ = now;
    const std::string line = progress();
    if (tty_ && !final) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        shown_ = true;
    } else {
        clear_progress();
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

void Console::read_logs(const std::vector<pollfd> &fds)
{
    // Relies on fds starting with one entry per reader in the same order; step() appends the
    // watched descriptors after them. Closed readers keep their slot with fd -1, which poll()
    // ignores.
    for (size_t i = 0; i < readers_.size(); ++i) {
        Reader &r = readers_[i];
        if (r.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[8192];
        ssize_t n = ::read(r.fd, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(r.fd);
                r.fd = -1;
            }
            continue;
        }
        r.buffer.append(buf, size_t(n));
        // Prints up to the last newline and keeps the rest for the next read: "ab\ncd" shows "ab"
        // and holds "cd".
        const size_t nl = r.buffer.rfind('\n');
        if (nl == std::string::npos)
            continue;
        const std::string text = r.buffer.substr(0, nl + 1);
        r.buffer.erase(0, nl + 1);
        clear_progress();
        for (const std::string &line : display_lines(text, tty_))
            std::fprintf(stderr, "%s%s\n", r.prefix.c_str(), line.c_str());
    }
}

void Console::step(const std::vector<int> &watch, int timeout_ms)
{
    std::vector<pollfd> fds;
    for (const Reader &r : readers_)
        fds.push_back({r.fd, POLLIN, 0});
    for (int fd : watch)
        fds.push_back({fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), timeout_ms);
    read_logs(fds);
    // Tests for kReady or beyond, so the notice still appears if the phase has moved on between
    // two steps.
    if (mode_traits(cfg_).stream_from_trigger && !armed_shown_ && sh_.dut.phase.load() >= kReady) {
        armed_shown_ = true;
        clear_progress();
        std::fprintf(stderr, "  armed: the device under test waits for a STREAM trigger\n");
    }
    show_progress(false);
}

void Console::finish(int timeout_ms)
{
    const int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1'000'000;
    for (;;) {
        bool open = false;
        for (const Reader &r : readers_)
            open = open || r.fd >= 0;
        if (!open || monotonic_ns() > deadline)
            break;
        // Polls in slices of 50 ms so that the deadline is checked even when a device keeps its
        // pipe open without writing.
        std::vector<pollfd> fds;
        for (const Reader &r : readers_)
            fds.push_back({r.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        read_logs(fds);
    }
    for (Reader &r : readers_)
        if (r.fd >= 0) {
            ::close(r.fd);
            r.fd = -1;
        }
    show_progress(true);
}

}  // namespace sim
