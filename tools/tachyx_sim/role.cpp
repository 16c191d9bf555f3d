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
#include "tools/tachyx_sim/sequence.h"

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
    catch_stop_signals(on_signal);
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

// `frames` frames of `bytes` bytes in all, the first at `first`, the last at
// `last`: added at once, so that the shared counters are touched once per
// batch and not once per frame.
void note_frames(RoleState &s, int64_t first, int64_t last, uint64_t frames, uint64_t bytes)
{
    if (frames == 0)
        return;
    if (s.frames.load(std::memory_order_relaxed) == 0)
        s.first_ns.store(first, std::memory_order_relaxed);
    s.last_ns.store(last, std::memory_order_relaxed);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
    s.frames.fetch_add(frames, std::memory_order_release);
}

void note_frame(RoleState &s, int64_t t, size_t length) { note_frames(s, t, t, 1, length); }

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

// The device under test's run, shared by its threads: the receiving one
// takes the trigger (and a stop), the generator's sends.
// The frames of one tick, not yet handed to the link: the time of the
// first (-1: none yet) and their length (a stream's frames have one).
struct Batch {
    int64_t first_ns = -1;
    uint32_t length = 0;
};

struct DutRun {
    DutRun(const RoleSetup &setup, RoleState &state, Port &p) : s(setup), cfg(*setup.cfg), st(state), port(p) {}
    const RoleSetup &s;
    const Config &cfg;
    RoleState &st;
    Port &port;
    struct net_device *dev = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool trigger_seen = false;                       // under `lock`; written by the receiving thread only
    Bytes trigger;                                   // the frame that started the run, as it came
    size_t payload = 0;                              // its UDP payload's offset
    host::TxPolicy policy = host::TxPolicy::Accept;  // the generator's thread only
    // The generator's thread only: the tick's batch; the port's sent and
    // refused frames when the figures were last written; refusals of the
    // queue not yet answered to the layer.
    Batch batch;
    uint64_t sent_seen = 0;
    uint64_t refused_seen = 0;
    uint64_t unanswered = 0;
};

// Hands the batch to the link and adds what left to the shared figures:
// the port's own count of the frames that went, so that those the link
// refused are not among them.
void end_batch(DutRun &run)
{
    Batch &b = run.batch;
    if (b.first_ns < 0)
        return;
    const int64_t last = monotonic_ns();
    run.port.flush();
    const uint64_t sent = run.port.sent_so_far();
    const uint64_t frames = sent - std::min(sent, run.sent_seen);
    run.sent_seen = sent;
    run.s.shared->series.add_tx(b.first_ns, frames, frames * b.length);
    note_frames(run.st, b.first_ns, last, frames, frames * b.length);
    b = Batch{};
}

// A tick's frames leave in one batch: the generator thread sends while its
// bucket pays for another frame and copies are left, and has charged this
// one before handing it over, so its record tells the tick's last frame. A
// frame the interface's queue refuses is refused to the layer too, as a
// device refuses it: the layer counts it (tx_discards) and sends on. The
// queue's refusals in one batch are known only at its end: the batch's
// last frame answers one of them and the frames after it answer the rest,
// one each, so that the layer counts every frame the queue refused. The
// clock is read and the shared figures are written once per batch.
void install_transmit(DutRun &run)
{
    const tachyx_cpu_timer_t &timer = tachyx_cpu_record()->timer;
    host::device_on_xmit(run.dev, [&run, &timer](nbuff_t n) {
        const u8 *data = nullptr;
        u32 length = 0;
        nbuff_get_data_len(n, &data, &length);
        Batch &b = run.batch;
        if (b.first_ns < 0)
            b.first_ns = monotonic_ns();
        b.length = length;
        bool refused = !run.port.queue(data, length);
        if (READ_ONCE(timer.bucketLevel) < READ_ONCE(timer.totalLength) || READ_ONCE(timer.copies) == 0)
            end_batch(run);
        const uint64_t queue_refused = run.port.refused_so_far();
        run.unanswered += queue_refused - run.refused_seen;
        run.refused_seen = queue_refused;
        if (run.unanswered > 0) {
            --run.unanswered;
            refused = true;
        }
        const host::TxPolicy want = refused ? host::TxPolicy::Refuse : host::TxPolicy::Accept;
        if (want != run.policy) {
            host::device_set_policy(run.dev, want);
            run.policy = want;
        }
    });
}

// A stop: the trigger's frame, headers and length alike, with the stop's
// signature in place of the STREAM signature.
bool is_stop(const DutRun &run, const Bytes &frame)
{
    return run.payload != 0 && frame.size() == run.trigger.size() &&
           std::memcmp(&frame[run.payload], kStopSignature, TACHYX_STREAM_SIGNATURE_BYTES) == 0 &&
           std::memcmp(frame.data(), run.trigger.data(), run.payload - 2) == 0;
}

// What the trigger asks for, and the run started.
void note_trigger(DutRun &run, const Bytes &frame, int r, int64_t t)
{
    RoleState &st = run.st;
    const Config &cfg = run.cfg;
    st.trigger_rc = r;
    st.trigger_taken = r != 0;
    st.start_ns = t;
    const uint32_t tag = cfg.trigger_kind() == TACHYX_L2_ETH_TAGGED ? TACHYX_SWITCH_TAG_BYTES : 0;
    st.trigger_length = uint32_t(frame.size()) - tag + cfg.phy_overhead;
    uint32_t copies = 0, kbps = 0;
    if (stream_fields(frame, copies, kbps)) {
        st.trigger_copies = copies;
        st.trigger_kbps = kbps;
    }
    run.trigger = frame;
    run.payload = stream_payload_offset(frame.data(), frame.size(), TACHYX_STREAM_SIGNATURE);
    if (r == 0)
        st.set_error("the device under test did not start its generator from the trigger");
    else if (r < 0)
        st.set_error("tachyx_parser() = -1 for the trigger: the generator started, completing the frame failed");
    if (r != 0)
        st.phase.store(kRunning);
}

// The device's receive path: every frame goes to the parser until a
// trigger started the run; then only a stop is looked for.
void take_frame(DutRun &run, const Bytes &frame, const tachyx_flow_key_t &key)
{
    const Config &cfg = run.cfg;
    if (run.trigger_seen) {
        if (is_stop(run, frame) && !run.st.stop_received.load()) {
            run.st.stop_ns.store(monotonic_ns());
            run.st.stop_received.store(1);
        }
        return;
    }
    // The copies leave numbered: set before the parser starts the generator
    // (its enable orders this before the first send).
    const size_t payload = stream_payload_offset(frame.data(), frame.size(), TACHYX_STREAM_SIGNATURE);
    const size_t tag = cfg.trigger_kind() == TACHYX_L2_ETH_TAGGED ? TACHYX_SWITCH_TAG_BYTES : 0;
    if (payload > tag)
        run.port.stamp_sequence(payload - tag, 0);
    nbuff_t n = host::make_skb(frame);
    const uint32_t state_before = host::core_state();
    const int64_t t = monotonic_ns();
    int r = tachyx_parser(n, run.dev, cfg.trigger_kind(), &key, cfg.phy_overhead);
    if (r == 0)
        host::release(n);  // not taken: still ours
    // r 1: the generator's template now; r -1: released or the template.
    const bool started = state_before == TACHYX_STATE_GEN_ARMED && host::core_state() != TACHYX_STATE_GEN_ARMED;
    if (r == 0 && !started)
        return;  // some other frame
    std::lock_guard<std::mutex> g(run.lock);
    run.trigger_seen = true;
    note_trigger(run, frame, r, t);
    run.changed.notify_all();
}

void wait_for_trigger(DutRun &run)
{
    RoleState &st = run.st;
    std::unique_lock<std::mutex> g(run.lock);
    const int64_t deadline = run.s.wait > 0 ? monotonic_ns() + int64_t(run.s.wait * 1e9) : INT64_MAX;
    while (!run.trigger_seen && !g_stop.load() && !st.wire_closed.load() && monotonic_ns() < deadline) {
        run.changed.wait_for(g, std::chrono::milliseconds(20));
        log_tap_drain();
    }
    if (st.trigger_taken)
        return;
    if (g_stop.load())
        st.interrupted.store(1);
    else if (st.wire_closed.load())
        st.set_error("the wire closed before a trigger came: the measuring device ended");
    else if (!run.trigger_seen)
        st.set_error(fmt::format("no trigger taken within {:g} s", run.s.wait));
}

// The run, to its end, a stop, or its limit (dut: from what the trigger
// asked). A stop ends it as an unload of the device would.
void run_stream(DutRun &run)
{
    RoleState &st = run.st;
    double limit = run.s.limit;
    if (limit <= 0)
        limit = time_limit(run.cfg, make_plan(st.trigger_kbps, st.trigger_copies, st.trigger_length));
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
        if (st.stop_received.load())
            break;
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
        const int rc = tachyx_cpu_generator_disable();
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

void run_device_under_test(const RoleSetup &s, Port &port, const RealtimeSetup &rt)
{
    const Config &cfg = *s.cfg;
    RoleState &st = s.shared->dut;
    const host::Snapshot before = fresh_platform(cfg);
    int rc = tachyx_cpu_construct();
    if (rc != 0) {
        st.set_error(fmt::format("tachyx_cpu_construct() = {}", rc));
        return;
    }
    TimerClock clock;
    clock.start(host::last_timer(), rt);
    DutRun run(s, st, port);
    run.dev = host::make_device("sim0");
    host::device_record_frames(run.dev, false);  // the port counts what it sends
    install_transmit(run);
    // The service core passes the parser the key of the stream it expects.
    const tachyx_flow_key_t key = frames::key_of(cfg.flow);
    host::core_set_state(TACHYX_STATE_GEN_ARMED);

    std::atomic<bool> rx_stop{false};
    std::thread rx;
    st.phase.store(kReady);
    if (s.trigger == Trigger::Local) {
        take_frame(run, build_frame(cfg, true), key);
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
                    take_frame(run, f.data, key);
            }
        });
    }
    wait_for_trigger(run);
    if (st.trigger_taken)
        run_stream(run);
    tachyx_cpu_get_result(&st.result);
    st.have_result = true;
    rx_stop.store(true);
    if (rx.joinable())
        rx.join();
    host::core_set_state(TACHYX_STATE_IDLE);
    tachyx_cpu_destruct();  // also gives back what an unfinished run holds
    clock.stop();
    end_batch(run);  // what a run ended within a tick left queued
    st.callbacks = clock.callbacks();
    st.missed = clock.missed();
    st.dropped = clock.dropped();
    host::device_on_xmit(run.dev, nullptr);
    host::destroy_device(run.dev);
    log_tap_drain();
    check_platform(before, st);
}

// ----------------------------------------------------- measuring device ----

// The sequence numbers of the counted frames: which came, which twice,
// which after a higher one.
class Numbers {
  public:
    explicit Numbers(uint64_t expected) : limit_(expected > 0 ? expected : uint64_t(1) << 24) {}
    void add(const Bytes &f, RoleState &st)
    {
        if (payload_ == 0 || payload_ + TACHYX_STREAM_SIGNATURE_BYTES > f.size() ||
            std::memcmp(&f[payload_], TACHYX_STREAM_SIGNATURE, TACHYX_STREAM_SIGNATURE_BYTES) != 0)
            payload_ = stream_payload_offset(f.data(), f.size(), TACHYX_STREAM_SIGNATURE);
        uint32_t n = 0;
        if (!read_sequence(f.data(), f.size(), payload_, n))
            return;
        ++st.numbered;
        if (n >= limit_) {
            ++st.beyond;
            return;
        }
        const size_t word = n / 64;
        if (word >= seen_.size())
            seen_.resize(std::max(word + 1, seen_.size() * 2), 0);
        const uint64_t bit = uint64_t(1) << (n % 64);
        if (seen_[word] & bit) {
            ++st.duplicates;
            return;
        }
        seen_[word] |= bit;
        ++st.distinct;
        if (uint64_t(n) + 1 == limit_)
            st.last_number_seen.store(1, std::memory_order_relaxed);
        if (any_ && n < highest_)
            ++st.reordered;
        highest_ = std::max(highest_, n);
        any_ = true;
    }

  private:
    uint64_t limit_;
    std::vector<uint64_t> seen_;
    size_t payload_ = 0;
    uint32_t highest_ = 0;
    bool any_ = false;
};

// Sends the trigger (measure, demo); false when there is none to send or
// it could not go.
bool send_trigger(const RoleSetup &s, Port &port, RoleState &st)
{
    const RoleState &peer = s.shared->dut;
    if (s.trigger != Trigger::ToPort)
        return true;
    if (s.peer && !wait_for([&] { return peer.phase.load() != kStarting; }, 20000)) {
        if (!g_stop.load())
            st.set_error("the device under test did not come up within 20 s");
        return false;
    }
    if (s.peer && peer.phase.load() != kReady)
        return false;  // it failed; it says why
    Bytes trigger = build_frame(*s.cfg, true);
    if (!port.send(trigger.data(), trigger.size())) {
        st.set_error(fmt::format("the trigger could not be sent: {}", errno_text(port.stats().last_errno)));
        return false;
    }
    return true;
}

// A stop to the device under test: the trigger's frame with the stop's
// signature, sent a few times in case one is lost.
void send_stop(const Config &cfg, Port &port, RoleState &st)
{
    Bytes frame = build_frame(cfg, true);
    const size_t payload = stream_payload_offset(frame.data(), frame.size(), TACHYX_STREAM_SIGNATURE);
    if (payload == 0)
        return;
    std::memcpy(&frame[payload], kStopSignature, TACHYX_STREAM_SIGNATURE_BYTES);
    frame[payload - 2] = 0;  // no UDP checksum
    frame[payload - 1] = 0;
    for (int i = 0; i < 3; ++i)
        st.stop_sent = port.send(frame.data(), frame.size()) || st.stop_sent;
}

// Whether the count is over at `now` (ns from `t0`); `last`: the latest
// counted frame, -1 for none yet.
bool count_over(const RoleSetup &s, RoleState &st, int64_t now, int64_t last, int64_t &peer_done_at)
{
    const uint64_t counted = st.counted.load();
    if (s.live && s.limit > 0 && now >= int64_t(s.limit * 1e9)) {
        if (!s.limit_is_end) {
            st.time_limit = true;
            st.end_cause = kEndTimeLimit;
        }
        return true;
    }
    if (s.peer) {
        const RoleState &peer = s.shared->dut;
        const int p = peer.phase.load(std::memory_order_acquire);
        if (p != kDone && p != kFailed)
            return false;
        if (peer_done_at == 0)
            peer_done_at = now;
        // In order on the wire: what was sent arrives, then the end.
        return counted >= peer.frames.load() || now - peer_done_at > 1'000'000'000;
    }
    const int64_t quiet = now - std::max<int64_t>(last, 0);
    const bool whole = counted >= s.expected || st.last_number_seen.load(std::memory_order_relaxed);
    if (s.live && s.expected > 0 && whole && quiet > int64_t(s.settle_s * 1e9))
        return true;
    if (!s.watch_answer)
        return false;
    if (last < 0 && now > int64_t(s.answer_s * 1e9)) {
        st.end_cause = kEndNoAnswer;
        return true;
    }
    // A gap before the stream is whole: it stopped, if that was well before
    // its planned end; else it ended and its last frames were lost.
    if (last >= 0 && !whole && quiet > int64_t(s.gap_s * 1e9)) {
        if (double(last) / 1e9 + s.gap_s < s.expected_seconds)
            st.end_cause = kEndStreamStopped;
        return true;
    }
    return false;
}

// A frame received: to the parser, and counted when it takes it as the
// flow's STREAM packet.
bool count_frame(const RoleSetup &s, RoleState &st, RxFrame &f, Numbers &numbers, int64_t mono)
{
    const size_t length = f.data.size();
    nbuff_t n = host::make_skb(f.data);
    host::set_time(long(f.realtime_ns / 1'000'000'000), long(f.realtime_ns % 1'000'000'000 / 1000));
    // The flow key is the one that analyzer enable wrote.
    int pr = tachyx_parser(n, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, s.cfg->phy_overhead);
    if (pr == 0)
        host::release(n);
    if (pr != 1)
        return false;
    // Counted and released by the parser.
    const int64_t us = f.realtime_ns / 1'000'000'000 * 1'000'000 + f.realtime_ns % 1'000'000'000 / 1000;
    if (st.counted.load(std::memory_order_relaxed) == 0)
        st.counted_first_us.store(us, std::memory_order_relaxed);
    st.counted_last_us.store(us, std::memory_order_relaxed);
    st.counted_bytes.fetch_add(length, std::memory_order_relaxed);
    st.counted.fetch_add(1, std::memory_order_release);
    s.shared->series.add_rx(mono, length);
    numbers.add(f.data, st);
    return true;
}

// Receives and counts until the count is over.
void count_stream(const RoleSetup &s, Port &port, RoleState &st)
{
    const int64_t t0 = monotonic_ns();
    int64_t peer_done_at = 0, first_capture_ns = -1, last = -1;
    Numbers numbers(s.expected);
    RxFrame f;
    for (;;) {
        if (g_stop.load()) {
            st.interrupted.store(1);
            break;
        }
        if (count_over(s, st, monotonic_ns() - t0, last, peer_done_at))
            break;
        int r = port.receive(f, 20);
        if (r < 0) {
            if (s.live) {
                st.wire_closed.store(1);
                // A device under test that ended as planned says so before its
                // end of the wire closes.
                if (!(s.peer && s.shared->dut.phase.load(std::memory_order_acquire) == kDone))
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
            ++st.kernel_stamped;
        if (count_frame(s, st, f, numbers, mono))
            last = monotonic_ns() - t0;
    }
    st.last_counted_ns = last;
    st.ended_ns = monotonic_ns() - t0;
}

void run_measuring_device(const RoleSetup &s, Port &port)
{
    const Config &cfg = *s.cfg;
    RoleState &st = s.shared->tester;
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
    const bool sent = send_trigger(s, port, st);
    st.phase.store(kRunning);
    if (sent)
        count_stream(s, port, st);
    // Ended before the stream did: the device under test is told to stop.
    if (sent && s.watch_answer && (st.interrupted.load() || st.end_cause != kEndPlanned))
        send_stop(cfg, port, st);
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
        st.port_refused = ps.refused;
        st.port_failed = ps.send_failed;
        st.port_stamps = port->stamps_sequence();
        if (dut)
            st.frames.store(ps.sent);  // the port counts what it sent, as each batch did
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
