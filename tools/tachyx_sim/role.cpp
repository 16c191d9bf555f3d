// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the device processes. Each hands every received frame to
// tachyx_parser and releases what it did not take; after a result of -1 a
// frame is never touched again. The device under test's generator is
// driven by the real-time clock (clock.h); its figures are read from the
// layer's record at the end.
#include "tools/tachyx_sim/role.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cpu/tachyx_cpu_record.h"
#include "cpu/tachyx_wire.h"
#include "host/tachyx_host.h"
#include "platform/nbuff.h"
#include "tools/tachyx_sim/clock.h"
#include "tools/tachyx_sim/frames.h"
#include "tools/tachyx_sim/logtap.h"
#include "tools/tachyx_sim/plan.h"
#include "tools/tachyx_sim/process.h"

namespace sim {

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// The device process ends with its parent, and ends its run on SIGINT or
// SIGTERM with a partial report. It starts with both blocked (spawn): one
// that came before this is delivered to its handler here.
// TACHYX_SIM_TEST_SIGTERM_AT_START=dut|tester in the environment has that
// device send itself SIGTERM before its handling is in place.
void device_signals(Role role)
{
    if (const char *env = std::getenv("TACHYX_SIM_TEST_SIGTERM_AT_START"))
        if (std::strcmp(env, role == Role::DeviceUnderTest ? "dut" : "tester") == 0)
            ::kill(::getpid(), SIGTERM);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    unblock_stop_signals();
}

// The platform as a fresh device: registry levels (debug only with --log),
// no per-call recording (long runs), the timer fired by our clock.
host::Snapshot fresh_platform(const Config &cfg)
{
    host::reset();
    host::clear_violations();
    host::calls_record(false);
    host::log_all_levels(true);
    if (!cfg.log)
        host::log_level_enable(3, false);
    host::timer_set_mode(host::TimerMode::Manual);
    return host::snapshot();
}

void check_platform(const host::Snapshot &before, RoleState &state)
{
    std::string left = host::compare(before);
    if (!left.empty()) {
        for (char &c : left)
            if (c == '\n')
                c = ';';
        std::snprintf(state.platform, sizeof state.platform, "%s", left.c_str());
    }
}

void note_frame(RoleState &s, int64_t t, size_t length)
{
    if (s.frames.load(std::memory_order_relaxed) == 0)
        s.first_ns.store(t, std::memory_order_relaxed);
    s.last_ns.store(t, std::memory_order_relaxed);
    s.bytes.fetch_add(length, std::memory_order_relaxed);
    s.frames.fetch_add(1, std::memory_order_release);
}

uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The copies and the rate a trigger asks for: the fields after its STREAM
// signature.
bool stream_fields(const Bytes &frame, uint32_t &copies, uint32_t &kbps)
{
    const char *sig = TACHYX_STREAM_SIGNATURE;
    for (size_t i = 0; i + TACHYX_STREAM_START_BYTES <= frame.size(); ++i) {
        if (std::memcmp(&frame[i], sig, TACHYX_STREAM_SIGNATURE_BYTES) == 0) {
            copies = load_be32(&frame[i + TACHYX_STREAM_COPIES_OFFSET]);
            kbps = load_be32(&frame[i + TACHYX_STREAM_KBPS_OFFSET]);
            return true;
        }
    }
    return false;
}

// Polls `ready` every millisecond until it holds, the device is stopped, or
// `timeout_ms` passes.
template <typename Pred> bool wait_for(Pred ready, int64_t timeout_ms)
{
    const int64_t deadline = monotonic_ns() + timeout_ms * 1'000'000;
    while (!ready()) {
        if (monotonic_ns() > deadline || g_stop.load())
            return false;
        ::usleep(1000);
    }
    return true;
}

// ---------------------------------------------------- device under test ----

void run_device_under_test(const RoleSetup &s, Port &port, const RealtimeSetup &rt)
{
    const Config &cfg = *s.cfg;
    RoleState &st = s.shared->dut;
    Series *series = &s.shared->series;
    const host::Snapshot before = fresh_platform(cfg);
    int rc = tachyx_cpu_construct();
    if (rc != 0) {
        st.set_error(fmt::format("tachyx_cpu_construct() = {}", rc));
        return;
    }
    TimerClock clock;
    clock.start(host::last_timer(), rt);
    struct net_device *dev = host::make_device("sim0");
    host::device_record_bytes(dev, false);
    std::mutex lock;
    std::condition_variable changed;
    bool trigger_seen = false;
    uint32_t trigger_cost = cfg.total_length();
    // A tick's frames leave in one batch: the generator thread sends while
    // its bucket pays for another frame and copies are left, and has
    // charged this one before handing it over, so its record tells the
    // tick's last frame.
    const tachyx_cpu_timer_t &timer = tachyx_cpu_record()->timer;
    host::device_on_xmit(dev, [&](nbuff_t n) {
        const u8 *data = nullptr;
        u32 length = 0;
        nbuff_get_data_len(n, &data, &length);
        const int64_t t = monotonic_ns();
        if (!port.queue(data, length))
            st.send_errors.fetch_add(1, std::memory_order_relaxed);
        if (READ_ONCE(timer.bucketLevel) < READ_ONCE(timer.totalLength) || READ_ONCE(timer.copies) == 0)
            port.flush();
        series->add_tx(t, length);
        note_frame(st, t, length);
    });
    // The service core passes the parser the key of the stream it expects.
    const tachyx_flow_key_t key = frames::key_of(cfg.flow);
    host::core_set_state(TACHYX_STATE_GEN_ARMED);

    // The device's receive path: every frame goes to the parser.
    auto receive = [&](const Bytes &frame) {
        uint32_t copies = 0, kbps = 0;
        const bool stream = stream_fields(frame, copies, kbps);
        nbuff_t n = host::make_skb(frame);
        const uint32_t state_before = host::core_state();
        const int64_t t = monotonic_ns();
        int r = tachyx_parser(n, dev, cfg.trigger_kind(), &key, cfg.phy_overhead);
        if (r == 0)
            host::release(n);  // not taken: still ours
        // r 1: the generator's template now; r -1: released or the template.
        const bool started = state_before == TACHYX_STATE_GEN_ARMED && host::core_state() != TACHYX_STATE_GEN_ARMED;
        if (r == 0 && !started)
            return;  // some other frame
        std::lock_guard<std::mutex> g(lock);
        if (trigger_seen)
            return;
        trigger_seen = true;
        st.trigger_rc = r;
        st.trigger_taken = r != 0;
        st.start_ns = t;
        if (stream) {
            st.trigger_copies = copies;
            st.trigger_kbps = kbps;
            trigger_cost =
                uint32_t(frame.size()) - (cfg.trigger_kind() == TACHYX_L2_ETH_TAGGED ? 4 : 0) + cfg.phy_overhead;
        }
        if (r == 0)
            st.set_error("the device under test did not start its generator from the trigger");
        else if (r < 0)
            st.set_error("tachyx_parser() = -1 for the trigger: the generator started, completing "
                         "the frame failed");
        if (r != 0)
            st.phase.store(kRunning);
        changed.notify_all();
    };

    std::atomic<bool> rx_stop{false};
    std::thread rx;
    st.phase.store(kReady);
    if (s.trigger == Trigger::Local) {
        receive(build_frame(cfg, true));
    } else {
        rx = std::thread([&] {
            RxFrame f;
            while (!rx_stop.load()) {
                int r = port.receive(f, 50);
                if (r < 0) {
                    st.wire_closed.store(1);
                    break;
                }
                if (r == 1)
                    receive(f.data);
            }
        });
    }
    {
        std::unique_lock<std::mutex> g(lock);
        const int64_t deadline = monotonic_ns() + int64_t(s.wait * 1e9);
        while (!trigger_seen && !g_stop.load() && !st.wire_closed.load() && monotonic_ns() < deadline) {
            changed.wait_for(g, std::chrono::milliseconds(20));
            log_tap_drain();
        }
    }
    if (!st.trigger_taken) {
        if (g_stop.load())
            st.interrupted.store(1);
        else if (st.wire_closed.load())
            st.set_error("the wire closed before a trigger came: the measuring device ended");
        else if (!trigger_seen)
            st.set_error(fmt::format("no trigger taken within {:.0f} s", s.wait));
    } else {
        // The run, to its end or its limit (dut: from what the trigger asked).
        double limit = s.limit;
        if (limit <= 0)
            limit = time_limit(cfg, make_plan(st.trigger_kbps, st.trigger_copies, trigger_cost));
        const int64_t deadline = st.start_ns + int64_t(limit * 1e9);
        for (unsigned n = 0;; ++n) {
            ::usleep(1000);
            if (n % 20 == 0)
                log_tap_drain();
            if (READ_ONCE(tachyx_cpu_record()->timer.copies) == 0) {
                st.finished = true;
                break;
            }
            if (g_stop.load()) {
                st.interrupted.store(1);
                break;
            }
            if (st.wire_closed.load()) {
                st.set_error("the wire closed: the measuring device ended");
                break;
            }
            if (monotonic_ns() >= deadline) {
                st.time_limit = true;
                break;
            }
        }
        if (st.finished) {
            rc = tachyx_cpu_generator_disable();
            if (rc != 0)
                st.set_error(fmt::format("tachyx_cpu_generator_disable() = {}", rc));
        }
        st.end_ns = monotonic_ns();
        log_tap_drain();
        const tachyx_cpu_t *rec = tachyx_cpu_record();
        st.hz_counter = READ_ONCE(rec->timer.hzCounter);
        st.tx_loss = READ_ONCE(rec->timer.txLoss);
        st.have_record = true;
        st.ticks_elapsed = uint64_t((std::max<int64_t>(0, st.end_ns - st.start_ns) + 399'999) / 400'000);
    }
    tachyx_cpu_get_result(&st.result);
    st.have_result = true;
    rx_stop.store(true);
    if (rx.joinable())
        rx.join();
    host::core_set_state(TACHYX_STATE_IDLE);
    tachyx_cpu_destruct();  // also gives back what an unfinished run holds
    clock.stop();
    st.callbacks = clock.callbacks();
    st.missed = clock.missed();
    st.dropped = clock.dropped();
    host::device_on_xmit(dev, nullptr);
    host::destroy_device(dev);
    log_tap_drain();
    check_platform(before, st);
}

// ----------------------------------------------------- measuring device ----

void run_measuring_device(const RoleSetup &s, Port &port)
{
    const Config &cfg = *s.cfg;
    RoleState &st = s.shared->tester;
    const RoleState &peer = s.shared->dut;
    Series *series = &s.shared->series;
    const host::Snapshot before = fresh_platform(cfg);
    int rc = tachyx_cpu_construct();
    if (rc != 0) {
        st.set_error(fmt::format("tachyx_cpu_construct() = {}", rc));
        return;
    }
    tachyx_analyzer_cfg_t a = frames::analyzer_cfg_of(cfg.flow);
    rc = tachyx_cpu_analyzer_enable(&a);
    if (rc != 0) {
        st.set_error(fmt::format("tachyx_cpu_analyzer_enable() = {}", rc));
        tachyx_cpu_destruct();
        return;
    }
    host::core_set_state(TACHYX_STATE_ANALYZER);
    st.phase.store(kReady);

    bool sent = true;
    if (s.trigger == Trigger::ToPort) {
        if (s.peer && !wait_for([&] { return peer.phase.load() != kStarting; }, 20000)) {
            if (!g_stop.load())
                st.set_error("the device under test did not come up within 20 s");
            sent = false;
        } else if (s.peer && peer.phase.load() != kReady) {
            sent = false;  // it failed; it says why
        } else {
            Bytes trigger = build_frame(cfg, true);
            if (!port.send(trigger.data(), trigger.size())) {
                st.set_error(fmt::format("the trigger could not be sent: {}", errno_text(port.stats().last_errno)));
                sent = false;
            }
        }
    }
    st.phase.store(kRunning);
    const int64_t t0 = monotonic_ns();
    const int64_t deadline = t0 + int64_t(s.limit * 1e9);
    const int64_t quiet_after = t0 + int64_t((s.expected_seconds + 1) * 1e9);
    int64_t peer_done_at = 0;
    int64_t first_capture_ns = -1;
    int64_t last_counted = 0;
    RxFrame f;
    uint64_t kernel_stamped = 0;  // frames that came with the kernel's receive time
    while (sent) {
        if (g_stop.load()) {
            st.interrupted.store(1);
            break;
        }
        const int64_t now = monotonic_ns();
        if (s.live && now >= deadline) {
            st.time_limit = !s.limit_is_end;
            break;
        }
        const uint64_t counted = st.counted.load();
        if (s.live && s.expected > 0 && counted >= s.expected)
            break;
        if (s.peer) {
            const int p = peer.phase.load(std::memory_order_acquire);
            if (p == kDone || p == kFailed) {
                if (peer_done_at == 0)
                    peer_done_at = now;
                // In order on the wire: what was sent arrives, then the end.
                if (counted >= peer.frames.load() || now - peer_done_at > 1'000'000'000)
                    break;
            }
        } else if (s.trigger == Trigger::ToPort && now > quiet_after) {
            // measure: the stream should be over; a second without a packet of it ends the run.
            if (now - std::max(last_counted, quiet_after - 1'000'000'000) > 1'000'000'000)
                break;
        }
        int r = port.receive(f, 20);
        if (r < 0) {
            if (s.live) {
                st.wire_closed.store(1);
                // A device under test that ended as planned says so before its
                // end of the wire closes.
                if (!(s.peer && peer.phase.load(std::memory_order_acquire) == kDone))
                    st.set_error("the wire closed: the device under test ended");
            }
            break;
        }
        if (r == 0) {
            log_tap_drain();
            continue;
        }
        const int64_t mono = s.live ? monotonic_ns() - (realtime_ns() - f.realtime_ns) : f.realtime_ns;
        if (!s.live) {
            if (first_capture_ns < 0)
                first_capture_ns = f.realtime_ns;
            st.position_ns.store(f.realtime_ns - first_capture_ns, std::memory_order_relaxed);
        }
        note_frame(st, s.live ? monotonic_ns() : mono, f.data.size());
        if (f.kernel_timestamp)
            ++kernel_stamped;
        const size_t length = f.data.size();
        nbuff_t n = host::make_skb(f.data);
        host::set_time(long(f.realtime_ns / 1'000'000'000), long(f.realtime_ns % 1'000'000'000 / 1000));
        // The flow key is the one that analyzer enable wrote.
        int pr = tachyx_parser(n, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, cfg.phy_overhead);
        if (pr == 0) {
            host::release(n);
        } else if (pr == 1) {  // counted and released by the parser
            const int64_t us = f.realtime_ns / 1'000'000'000 * 1'000'000 + f.realtime_ns % 1'000'000'000 / 1000;
            if (st.counted.load(std::memory_order_relaxed) == 0)
                st.counted_first_us.store(us, std::memory_order_relaxed);
            st.counted_last_us.store(us, std::memory_order_relaxed);
            st.counted_bytes.fetch_add(length, std::memory_order_relaxed);
            st.counted.fetch_add(1, std::memory_order_release);
            series->add_rx(mono, length);
            last_counted = monotonic_ns();
        }
    }
    st.kernel_stamped = kernel_stamped;
    tachyx_cpu_get_result(&st.result);
    st.have_result = true;
    if (tachyx_cpu_analyzer_disable() != 0)
        st.set_error("tachyx_cpu_analyzer_disable() failed");
    host::core_set_state(TACHYX_STATE_IDLE);
    tachyx_cpu_destruct();
    log_tap_drain();
    check_platform(before, st);
}

}  // namespace

int role_main(const RoleSetup &s)
{
    device_signals(s.role);
    const bool dut = s.role == Role::DeviceUnderTest;
    RoleState &st = dut ? s.shared->dut : s.shared->tester;
    // The port outlives the report: the other device takes the wire closing
    // as this device's end only once the phase says how it ended.
    std::shared_ptr<Port> port;
    try {
        const RealtimeSetup rt = apply_realtime(s.cfg->realtime, dut ? 0 : 1, s.cfg->realtime_cpus);
        st.realtime_requested = rt.requested;
        st.realtime_in_effect = rt.in_effect;
        st.set_realtime_note(rt.note);
        port = s.open_port();
        log_tap_install(s.log_fd);
        if (dut)
            run_device_under_test(s, *port, rt);
        else
            run_measuring_device(s, *port);
        const PortStats ps = port->stats();
        st.have_kernel = ps.have_kernel;
        st.kernel_packets = ps.kernel_packets;
        st.kernel_drops = ps.kernel_drops;
        st.rx_ring_bytes = ps.rx_ring_bytes;
        st.send_errno = ps.last_errno;
        port->close();
    } catch (const std::exception &e) {
        st.set_error(e.what());
    }
    if (g_stop.load())
        st.interrupted.store(1);
    st.phase.store(st.error[0] ? kFailed : kDone, std::memory_order_release);
    port.reset();
    return 0;
}

}  // namespace sim
