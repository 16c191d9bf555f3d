// tachyx-sim: the two device roles on the host platform.
//
// Each process holds one device: the layer keeps one record per process.
// The device under test runs its CPU generator with the host timer in real
// time; the measuring device counts the stream with its CPU analyzer. Both
// hand every received frame to tachyx_parser and release what it did not
// take; after a result of -1 a frame is never touched again.
#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "host/tachyx_host.h"
#include "platform/nbuff.h"
#include "tools/tachyx_sim/sim.h"

namespace sim {

// Implements the two device roles, the clocks they stamp frames with and the shared memory they
// report into. A generator is armed by start(), takes its trigger through receive(), and then its
// transmit hook counts each frame sent until run_to_end() sees the run stop. An analyzer is
// enabled by start() and passes each frame to the parser, separating frames read from frames
// counted. For both, finish() undoes the setup and compares the platform with the snapshot from
// start(). Results and errors travel through RoleState, and g_interrupted ends a running generator
// early.
std::atomic<bool> g_interrupted{false};

// Differences between these stamps are unaffected by changes to the wall clock. Widening the
// seconds before multiplying keeps the product in 64 bits.
int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wall-clock time since the Unix epoch; it can jump when the clock is set, so it does not suit
// measuring durations.
int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void RoleState::set_error(const std::string &text)
{
    if (error[0] != '\0')
        return;  // the first error is the one that counts
    std::snprintf(error, sizeof error, "%s", text.c_str());
}

// Times before the epoch or beyond the last bin are dropped, not clamped, so the edge bins hold
// only their own frames. Relaxed increments keep each counter exact, but a concurrent reader may
// see a packet before its bytes.
void Series::add_tx(int64_t t_ns, size_t length)
{
    if (bins == 0 || t_ns < epoch_ns)
        return;
    size_t i = size_t((t_ns - epoch_ns) / kBinNs);
    if (i >= bins)
        return;
    tx_packets[i].fetch_add(1, std::memory_order_relaxed);
    tx_bytes[i].fetch_add(length, std::memory_order_relaxed);
}

void Series::add_rx(int64_t t_ns, size_t length)
{
    if (bins == 0 || t_ns < epoch_ns)
        return;
    size_t i = size_t((t_ns - epoch_ns) / kBinNs);
    if (i >= bins)
        return;
    rx_packets[i].fetch_add(1, std::memory_order_relaxed);
    rx_bytes[i].fetch_add(length, std::memory_order_relaxed);
}

Shared *make_shared_state(size_t bins)
{
    // Rounds the header up to a multiple of 64 so the arrays start aligned: 130 bytes become 193 &
    // ~63 = 192.
    size_t head = (sizeof(Shared) + 63) & ~size_t(63);
    size_t size = head + bins * (2 * sizeof(std::atomic<uint32_t>) + 2 * sizeof(std::atomic<uint64_t>));
    // The mapping must exist before the device processes are forked; MAP_SHARED then lets them
    // update the same pages, and the pointers stored in it stay valid because a child inherits the
    // same addresses.
    void *mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        throw RunError("cannot map memory shared between the devices");
    Shared *s = new (mem) Shared;
    s->series.bins = bins;
    auto *p = static_cast<char *>(mem) + head;
    // The 64-bit arrays come before the 32-bit ones, so each array is aligned for its type
    // whatever the number of bins.
    s->series.tx_bytes = new (p) std::atomic<uint64_t>[bins];
    p += bins * sizeof(std::atomic<uint64_t>);
    s->series.rx_bytes = new (p) std::atomic<uint64_t>[bins];
    p += bins * sizeof(std::atomic<uint64_t>);
    s->series.tx_packets = new (p) std::atomic<uint32_t>[bins];
    p += bins * sizeof(std::atomic<uint32_t>);
    s->series.rx_packets = new (p) std::atomic<uint32_t>[bins];
    return s;
}

namespace {

// The platform as a fresh device: log capture for this process, registry
// levels (debug only with --log), no per-call recording (long runs).
host::Snapshot fresh_platform(const Config &cfg)
{
    // The reset must precede the snapshot; otherwise leftovers from earlier use would become part
    // of the state that finish() compares against.
    host::reset();
    host::clear_violations();
    host::calls_record(false);
    host::log_all_levels(true);
    if (!cfg.log)
        host::log_level_enable(3, false);
    return host::snapshot();
}

// An empty comparison leaves the field untouched. Differences are joined with semicolons to stay
// on one line and are cut to the field's size.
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

// The frame count is raised last, with release order, so a reader that sees the new count through
// an acquiring load also sees the times and bytes stored before it. The test for the first frame
// assumes one writer per role.
void note_frame(RoleState &s, int64_t t, size_t length)
{
    if (s.frames.load(std::memory_order_relaxed) == 0)
        s.first_ns.store(t, std::memory_order_relaxed);
    s.last_ns.store(t, std::memory_order_relaxed);
    s.bytes.fetch_add(length, std::memory_order_relaxed);
    s.frames.fetch_add(1, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------- generator ----

struct Generator::Impl {
    const Config &cfg;
    RoleState &state;
    Series *series;
    Output out;
    host::Snapshot before{};
    struct net_device *dev = nullptr;
    tachyx_flow_key_t key{};
    bool constructed = false;

    // Guards the two flags below; each change to them is followed by a notification, on which
    // wait_trigger() and run_to_end() wait.
    std::mutex lock;
    std::condition_variable changed;
    bool trigger_seen = false;  // taken, or refused after the state moved on
    bool all_sent = false;

    Impl(const Config &c, RoleState &s, Series *se, Output o) : cfg(c), state(s), series(se), out(std::move(o)) {}

    // The device's transmit entry hands each frame on here.
    void transmitted(nbuff_t n)
    {
        const u8 *data = nullptr;
        u32 length = 0;
        nbuff_get_data_len(n, &data, &length);
        // Stamped before the output call, so time spent writing the frame does not shift its place
        // in the series.
        const int64_t t = monotonic_ns();
        // A failed send still enters the byte and frame counts; send_errors alone tells them
        // apart.
        if (!out(data, length))
            state.send_errors.fetch_add(1, std::memory_order_relaxed);
        if (series)
            series->add_tx(t, length);
        note_frame(state, t, length);
        // Compared after note_frame(), so with 1000 copies it is the 1000th frame itself that
        // wakes run_to_end().
        if (state.frames.load(std::memory_order_relaxed) >= cfg.copies) {
            std::lock_guard<std::mutex> g(lock);
            all_sent = true;
            changed.notify_all();
        }
    }
};

Generator::Generator(const Config &cfg, RoleState &state, Series *series, Output out)
    : impl_(std::make_unique<Impl>(cfg, state, series, std::move(out)))
{
}

Generator::~Generator() = default;

void Generator::start()
{
    Impl &m = *impl_;
    m.before = fresh_platform(m.cfg);
    host::timer_set_mode(host::TimerMode::RealTime);
    int rc = tachyx_cpu_construct();
    if (rc != 0)
        throw RunError(fmt::format("tachyx_cpu_construct() = {}", rc));
    // Set as soon as construction succeeds, so finish() destructs only what was really built.
    m.constructed = true;
    m.dev = host::make_device("sim0");
    host::device_record_bytes(m.dev, false);
    // The hook holds a reference to this object's state, so finish() has to detach it before the
    // Generator goes away.
    host::device_on_xmit(m.dev, [&m](nbuff_t n) { m.transmitted(n); });
    // The service core passes the parser the key of the stream it expects.
    m.key = flow_key(m.cfg.flow);
    host::core_set_state(TACHYX_STATE_GEN_ARMED);
    // Published last: whoever sees kReady may rely on the device, the key and the armed state
    // being in place.
    m.state.phase.store(kReady);
}

void Generator::receive(const uint8_t *data, size_t length)
{
    Impl &m = *impl_;
    nbuff_t n = host::make_skb(Bytes(data, data + length));
    const uint32_t before = host::core_state();
    const int64_t t = monotonic_ns();
    int rc = tachyx_parser(n, m.dev, m.cfg.trigger_kind(), &m.key, m.cfg.phy_overhead);
    if (rc == 0)
        host::release(n);  // not taken: still ours
    // rc 1: the generator's template now; rc -1: released or the template.
    const bool started = before == TACHYX_STATE_GEN_ARMED && host::core_state() != TACHYX_STATE_GEN_ARMED;
    if (rc == 0 && !started)
        return;  // some other frame
    std::lock_guard<std::mutex> g(m.lock);
    if (m.trigger_seen)
        return;
    // Only the first trigger is recorded. A code of 1 or -1 counts as taken and moves the phase to
    // running, -1 with an error noted; 0 with a changed state is seen but not taken, so
    // wait_trigger() returns at once with false.
    m.trigger_seen = true;
    m.state.trigger_rc = rc;
    m.state.trigger_taken = rc != 0;
    m.state.start_ns = t;
    if (rc == 0)
        m.state.set_error("the device under test did not start its generator from the trigger");
    else if (rc < 0)
        m.state.set_error("tachyx_parser() = -1 for the trigger: the generator started, completing the frame failed");
    if (rc != 0)
        m.state.phase.store(kRunning);
    m.changed.notify_all();
}

bool Generator::wait_trigger(int timeout_ms)
{
    Impl &m = *impl_;
    std::unique_lock<std::mutex> g(m.lock);
    // The predicate also covers a trigger that arrived before this call. A false result means
    // either a timeout or a refused trigger.
    m.changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m.trigger_seen; });
    return m.trigger_seen && m.state.trigger_taken;
}

bool Generator::run_to_end(double limit_s)
{
    Impl &m = *impl_;
    // Counted from the trigger's arrival, not from this call, so receive() must have recorded a
    // trigger first. A limit of 2.5 s adds 2,500,000,000 ns.
    const int64_t deadline = m.state.start_ns + int64_t(limit_s * 1e9);
    bool finished = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m.lock);
            // Waking on the last frame only shortens the wait; the loop ends by the generator's
            // own running flag. The 20 ms bound keeps the deadline and the interrupt checked while
            // nothing is sent.
            m.changed.wait_for(g, std::chrono::milliseconds(20), [&] { return m.all_sent; });
        }
        host::log_clear();  // every line has gone through the tap already
        tachyx_cpu_result_t r{};
        tachyx_cpu_get_result(&r);
        // Tested before the deadline, so a run that has stopped by the time the limit passes still
        // counts as finished.
        if (r.running == 0) {
            finished = true;
            break;
        }
        if (monotonic_ns() >= deadline || g_interrupted.load())
            break;
    }
    if (finished) {
        int rc = tachyx_cpu_generator_disable();
        m.state.end_ns = monotonic_ns();
        if (rc != 0)
            m.state.set_error(fmt::format("tachyx_cpu_generator_disable() = {}", rc));
        std::string summary = log_tap_summary();
        std::snprintf(m.state.summary, sizeof m.state.summary, "%s", summary.c_str());
        unsigned hz = 0, per = 0, loss = 0;
        // All three numbers must match before the counter is accepted: "CPU Generator: hzCounter
        // 998/1000, txLoss 0" stores 998, while any other text leaves have_hz unset.
        if (std::sscanf(summary.c_str(), "CPU Generator: hzCounter %u/%u, txLoss %u", &hz, &per, &loss) == 3) {
            m.state.hz_counter = hz;
            m.state.have_hz = true;
        }
    } else {
        m.state.end_ns = monotonic_ns();
        m.state.set_error(fmt::format(
            "{}: {} of {} copies sent after {:.1f} s",
            g_interrupted.load() ? "interrupted" : "the run did not finish within its time limit",
            m.state.frames.load(), m.cfg.copies, double(m.state.end_ns - m.state.start_ns) / 1e9));
    }
    m.state.finished = finished;
    // Gathered for unfinished runs too, so the report has figures beside the error.
    m.state.timer_fired = host::timer_info(host::last_timer()).fired;
    tachyx_cpu_get_result(&m.state.result);
    m.state.have_result = true;
    return finished;
}

// The generator is destructed while its device still exists, and the hook is removed before the
// device is destroyed. The comparison comes last, since anything not yet given back would show up
// as a difference. After a start() that failed to construct, both teardown steps are skipped.
void Generator::finish()
{
    Impl &m = *impl_;
    host::core_set_state(TACHYX_STATE_IDLE);
    if (m.constructed)
        tachyx_cpu_destruct();  // also gives back what an unfinished run holds
    m.constructed = false;
    if (m.dev) {
        host::device_on_xmit(m.dev, nullptr);
        host::destroy_device(m.dev);
        m.dev = nullptr;
    }
    host::log_clear();
    check_platform(m.before, m.state);
}

// ----------------------------------------------------------- analyzer ----

struct Analyzer::Impl {
    const Config &cfg;
    RoleState &state;
    Series *series;
    host::Snapshot before{};
    bool constructed = false;
    // Separate from constructed because enabling can fail after construction succeeded; finish()
    // then destructs without disabling.
    bool enabled = false;
};

Analyzer::Analyzer(const Config &cfg, RoleState &state, Series *series)
    : impl_(std::make_unique<Impl>(Impl{cfg, state, series}))
{
}

Analyzer::~Analyzer() = default;

void Analyzer::start()
{
    Impl &m = *impl_;
    m.before = fresh_platform(m.cfg);
    int rc = tachyx_cpu_construct();
    if (rc != 0)
        throw RunError(fmt::format("tachyx_cpu_construct() = {}", rc));
    m.constructed = true;
    tachyx_analyzer_cfg_t a{};
    a.dst.family = TACHYX_FAMILY_IPV4;
    // The four address bytes and the ports are passed on exactly as the flow holds them, without
    // byte-order conversion.
    std::memcpy(a.dst.addr, &m.cfg.flow.dst, 4);
    a.dst.port = m.cfg.flow.dport;
    a.src.family = TACHYX_FAMILY_IPV4;
    std::memcpy(a.src.addr, &m.cfg.flow.src, 4);
    a.src.port = m.cfg.flow.sport;
    rc = tachyx_cpu_analyzer_enable(&a);
    if (rc != 0)
        throw RunError(fmt::format("tachyx_cpu_analyzer_enable() = {}", rc));
    m.enabled = true;
    host::core_set_state(TACHYX_STATE_ANALYZER);
    m.state.phase.store(kReady);
}

// Three clocks meet here: the monotonic stamp feeds the progress rate, sec and usec set the time
// the platform reports during parsing, and series_ns selects the bin.
void Analyzer::receive(const uint8_t *data, size_t length, long sec, long usec, int64_t series_ns)
{
    Impl &m = *impl_;
    // Noted before parsing, so frames covers everything read: of ten frames with seven accepted,
    // frames is 10 and counted is 7.
    note_frame(m.state, monotonic_ns(), length);
    nbuff_t n = host::make_skb(Bytes(data, data + length));
    host::set_time(sec, usec);
    // The flow key is the one that analyzer enable wrote.
    int rc = tachyx_parser(n, nullptr, TACHYX_L2_ETH, &tachyx_g.flow_key, m.cfg.phy_overhead);
    if (rc == 0) {
        host::release(n);
        return;
    }
    if (rc == 1) {  // counted and released by the parser
        m.state.counted.fetch_add(1, std::memory_order_relaxed);
        if (m.series)
            m.series->add_rx(series_ns, length);
    }
}

void Analyzer::finish()
{
    Impl &m = *impl_;
    if (m.constructed) {
        // Fetched before the analyzer is disabled and destructed, while the measurement is still
        // held.
        tachyx_cpu_get_result(&m.state.result);
        m.state.have_result = true;
    }
    if (m.enabled && tachyx_cpu_analyzer_disable() != 0)
        m.state.set_error("tachyx_cpu_analyzer_disable() failed");
    m.enabled = false;
    host::core_set_state(TACHYX_STATE_IDLE);
    if (m.constructed)
        tachyx_cpu_destruct();
    m.constructed = false;
    host::log_clear();
    check_platform(m.before, m.state);
}

}  // namespace sim
