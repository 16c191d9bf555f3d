// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Fuzz target: a sequence of control operations over one constructed layer.
//
// The input is decoded into operations: frames handed to the parser (STREAM
// packets behind various link headers, of either buffer kind, with or without
// a device, in whatever state the service is in; or raw bytes), changes of
// the service state, manual timer ticks (also a tick that arrives while the
// thread is held inside a transmit), generator enable and disable, analyzer
// enable and disable, results, device policies, injected platform failures,
// the hardware generator's result, the time of day and the registry levels.
// The generator thread is driven in step: every tick is fired by the harness
// and waited for until the thread sleeps again, so every finding reproduces.
//
// After every operation the harness compares the layer with its model: the
// result, the log lines, the generator and analyzer records, the service
// record, the device's references and transmits, live buffers and violations.
// At the end the layer is destructed and everything must be back at its
// baseline: buffers, device references, threads.
//
// Byte 0 chooses the construction (a failing step ends the sequence after
// destruction) and whether the timer free fails at destruction.
//
// Fast buffers with tag 1 or 2 never reach the parser in the armed state: the
// completion step after a generator start tells a fast buffer by tag 3 only,
// as the layer's contract has it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/model.h"

namespace {

using namespace fuzzmodel;

constexpr unsigned kMaxOps = 64;
// Per input, so that no input runs long: ticks, and packets charged by them
// (a tick that would go past the budget is not fired).
constexpr unsigned kMaxTicks = 48;
constexpr uint64_t kMaxPackets = 1024;

struct sk_buff g_dummy_next {};

class Reader {
  public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() { return n_ ? (--n_, *p_++) : 0; }
    uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
    uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
    Bytes take(size_t n)
    {
        n = n < n_ ? n : n_;
        Bytes b(p_, p_ + n);
        p_ += n;
        n_ -= n;
        return b;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

struct Frame {
    nbuff_t n;
    size_t descriptors;
    Fate fate;
};

class Session {
  public:
    explicit Session(Reader &rd) : rd_(rd) {}

    void run();

  private:
    // ------------------------------------------------------------ checks --
    void check(const char *step)
    {
        check_log(lines_, levels_, step);
        lines_.clear();
        gen_.check_record(step);
        an_.check_record(step);
        check_eq(host::core_state(), state_, (std::string(step) + ": state").c_str());
        check_eq(host::device_refcount(dev_), gen_.dev_refs, (std::string(step) + ": device references").c_str());
        check_eq(host::device_frame_count(dev_), gen_.transmits, (std::string(step) + ": transmits").c_str());
        size_t live = base_buffers_;
        for (const Frame &f : frames_)
            if (f.fate != Fate::Released)
                live += f.descriptors;
        check_eq(host::live_buffers(), live, (std::string(step) + ": live buffers").c_str());
        const auto v = host::violations();
        if (!v.empty())
            fail(std::string(step) + ": platform violation: " + v.front());
    }

    // The template the generator gave back.
    void template_released()
    {
        for (Frame &f : frames_)
            if (f.fate == Fate::Template)
                f.fate = Fate::Released;
    }

    // ----------------------------------------------------------- buffers --
    // Kind 0 socket buffer, 1 fast buffer tag 3, 2 fast buffer tag 1 or 2
    // (3 when `armed`), 3 fast-buffer clone of a released master.
    Frame &make_frame(const Bytes &bytes, unsigned kind, bool armed, bool in_list, unsigned *tag)
    {
        Frame f{nullptr, 1, Fate::Caller};
        switch (kind & 3u) {
        case 0:
            f.n = host::make_skb(bytes);
            *tag = 0;
            if (in_list)
                host::set_skb_next(f.n, &g_dummy_next);
            break;
        case 1:
            f.n = host::make_fkb(bytes, 3);
            *tag = 3;
            break;
        case 2:
            *tag = armed ? 3u : 1u + (kind >> 2 & 1u);
            f.n = host::make_fkb(bytes, *tag, uint8_t(kind));
            break;
        default: {
            nbuff_t master = host::make_fkb(bytes, 3);
            const bool fails = faults_.consume("fkb_alloc");
            nbuff_t clone = __nbuff_clone(master);
            FUZZ_CHECK((clone == nullptr) == fails, "the harness's clone follows the injected faults");
            *tag = 3;
            if (clone == nullptr) {
                f.n = master;
            } else {
                host::release(master);
                f.n = clone;
                f.descriptors = 2;
            }
            break;
        }
        }
        frames_.push_back(f);
        return frames_.back();
    }

    // ------------------------------------------------------------ parser --
    void parse(Frame &f, const Bytes &bytes, unsigned tag, bool in_list, bool dev, uint16_t type, uint32_t phy,
               const tachyx_flow_key_t &key)
    {
        ParseInput in;
        in.state = state_;
        in.dev = dev;
        in.tag = tag;
        in.skb_next = in_list && tag == 0;
        in.type = type;
        in.phy = phy;
        std::memcpy(in.key, &key, sizeof in.key);
        in.frame = &bytes;
        in.now_usec = usec_of(sec_, usec_);
        in.hw_result = hw_result_;

        const uint32_t overhead_before = tachyx_g.overhead;
        const uint32_t cpu_gen_before = tachyx_g.cpu_generator;
        const size_t hw_before = host::hw_generator_calls().size();
        const ParseOutcome want = fuzzmodel::parse(
            in,
            [&](const tachyx_generator_cfg_t &cfg, std::vector<Line> &l) { return gen_.enable(cfg, f.n, faults_, l); },
            [&] { return faults_.consume("skb_bypass_hw_features"); });
        const int got = tachyx_parser(f.n, dev ? dev_ : nullptr, type, &key, phy);
        check_eq(got, want.result, "parser result");
        lines_.insert(lines_.end(), want.lines.begin(), want.lines.end());
        if (want.counted)
            an_.count(in.now_usec, uint32_t(bytes.size()));
        if (want.to_running)
            state_ = TACHYX_STATE_GEN_RUNNING;
        f.fate = want.fate;
        check_eq(tachyx_g.overhead, want.matched ? want.overhead : overhead_before, "overhead");
        check_eq(tachyx_g.cpu_generator, want.cpu_generator_set ? want.cpu_generator : cpu_gen_before, "cpu_generator");
        const auto hw = host::hw_generator_calls();
        check_eq(hw.size(), hw_before + (want.hw_called ? 1 : 0), "hardware generator calls");
        if (want.hw_called) {
            check_eq(hw.back().kbps, want.cfg.kbps, "hw kbps");
            check_eq(hw.back().copies, want.cfg.copies, "hw copies");
            check_eq(hw.back().total_length, want.cfg.total_length, "hw total_length");
        }
        if (want.fate != Fate::Released) {
            const Bytes expect = want.stripped ? frames::without_switch_tag(bytes) : bytes;
            FUZZ_CHECK(host::nbuff_bytes(f.n) == expect, "the frame's bytes after the parser");
        }
        check("parser");
    }

    void op_parse_stream()
    {
        const uint8_t link = rd_.u8(), flags = rd_.u8(), copies_sel = rd_.u8(), kbps_sel = rd_.u8(), pad = rd_.u8();
        static const uint32_t kbps_table[] = {100000, 1000000, 1000, 19, 20, 0, 34359739u, 0xFFFFFFFFu};
        static const uint32_t copies_table[] = {100, 1000, 0xFFFFFFFFu, 0};
        const uint32_t copies = copies_sel < 0xF0 ? copies_sel % 8u : copies_table[copies_sel & 3u];
        const uint32_t kbps = kbps_table[kbps_sel & 7u];

        frames::Flow flow;
        if (flags & 0x08)
            std::swap(flow.sport, flow.dport);
        Bytes headers;
        uint16_t type = 0;
        switch (link & 7u) {
        case 0:
            headers = frames::eth(TACHYX_TYPE_IPV4);
            type = TACHYX_L2_ETH;
            break;
        case 1:
            headers = frames::eth_switch_tagged(TACHYX_TYPE_IPV4);
            type = TACHYX_L2_ETH_TAGGED;
            break;
        case 2:
            headers = frames::type_only(TACHYX_TYPE_IPV4);
            type = TACHYX_L2_TYPE_ONLY;
            break;
        case 3: type = TACHYX_L2_NONE; break;
        case 4: type = frames::wire16(TACHYX_TYPE_IPV4); break;
        case 5:
            headers = frames::cat({frames::eth(TACHYX_TYPE_8021Q), frames::vlan(TACHYX_TYPE_IPV4)});
            type = TACHYX_L2_ETH;
            break;
        case 6:
            headers = frames::cat({frames::eth(TACHYX_TYPE_PPPOE_SESSION), frames::pppoe(TACHYX_TYPE_PPP_IPV4)});
            type = TACHYX_L2_ETH;
            break;
        default:
            headers = frames::cat({frames::eth_switch_tagged(TACHYX_TYPE_8021AD), frames::vlan(TACHYX_TYPE_TAG_8874),
                                   frames::tag8874(TACHYX_TYPE_IPV4)});
            type = TACHYX_L2_ETH_TAGGED;
            break;
        }
        Bytes bytes = (flags & 0x10) ? frames::udp_frame(headers, flow, frames::plain_payload(24 + pad % 40))
                                     : frames::stream_frame(headers, flow, copies, kbps, 64 + pad);
        if (flags & 0x20)
            bytes.resize(bytes.size() * (pad % 101) / 100);
        unsigned tag = 0;
        Frame &f =
            make_frame(bytes, (flags & 3u) | (pad & 4u), state_ == TACHYX_STATE_GEN_ARMED, (flags & 0x40) != 0, &tag);
        parse(f, bytes, tag, (flags & 0x40) != 0, (flags & 0x04) != 0, type, (flags & 0x80) ? 20u : 0u,
              frames::key_of(frames::Flow{}));
    }

    void op_parse_raw()
    {
        const uint8_t flags = rd_.u8();
        const uint16_t type = rd_.u16();
        const uint8_t len = rd_.u8();
        const Bytes bytes = rd_.take(len);
        unsigned tag = 0;
        Frame &f =
            make_frame(bytes, (flags & 3u) | (flags & 4u), state_ == TACHYX_STATE_GEN_ARMED, (flags & 0x40) != 0, &tag);
        parse(f, bytes, tag, (flags & 0x40) != 0, (flags & 0x08) != 0, type, flags >> 4,
              frames::key_of(frames::Flow{}));
    }

    // ------------------------------------------------------------- ticks --
    bool ticking() const { return !kReduced && gen_.timer_started; }
    bool within_budget()
    {
        const uint64_t next = gen_.packets_next_tick();
        if (packets_ + next > kMaxPackets)
            return false;
        packets_ += next;
        return true;
    }

    void op_ticks()
    {
        const unsigned n = 1 + rd_.u8() % 8u;
        for (unsigned i = 0; i < n && ticks_ < kMaxTicks && within_budget(); ++i, ++ticks_) {
            const bool want = ticking();
            const bool got = host::tick();
            check_eq(got, want, "tick fired");
            if (want)
                gen_.tick(faults_, lines_);
            check("tick");
        }
    }

    // A tick whose transmits are held inside the device; a second tick that
    // arrives meanwhile is dropped.
    void op_blocked_tick()
    {
        if (!ticking() || ticks_ + 2 > kMaxTicks || !within_budget())
            return;
        ticks_ += 2;
        struct task_struct *t = host::generator_task();
        FUZZ_CHECK(t != nullptr && host::wait_generator_idle(), "the generator thread sleeps");
        const uint64_t slept = host::task_sleep_count(t);
        const int id = host::last_timer();
        host::device_block(dev_, true);
        FUZZ_CHECK(host::timer_fire(id), "first tick fired");
        const size_t sent = gen_.tick(faults_, lines_);
        if (sent > 0) {
            FUZZ_CHECK(host::device_wait_blocked(dev_), "a transmit waits inside the device");
            FUZZ_CHECK(host::timer_fire(id), "second tick fired");
        }
        host::device_block(dev_, false);
        FUZZ_CHECK(host::wait_task_asleep(t, slept), "the generator thread sleeps again");
        check("blocked tick");
    }

    // --------------------------------------------------------- generator --
    void op_gen_enable()
    {
        static const uint32_t kbps_table[] = {100000, 1000000, 1000, 19, 20, 0, 34359739u, 0xFFFFFFFFu};
        static const uint32_t burst_table[] = {2000, 0, 1599, 0xFFFFFFD8u};
        static const uint32_t total_table[] = {128, 0, 1538, 7000, 7001, 1, 64, 0xFFFFFFFFu};
        const uint8_t a = rd_.u8(), b = rd_.u8(), kind = rd_.u8();
        tachyx_generator_cfg_t cfg{kbps_table[a & 7u], burst_table[a >> 3 & 3u],
                                   b < 0xF0 ? b % 8u : (b & 1u ? 1000u : 0xFFFFFFFFu), total_table[a >> 5]};
        unsigned tag = 0;
        Frame &f = make_frame(gen_template_bytes(), kind, false, false, &tag);
        const int want = gen_.enable(cfg, f.n, faults_, lines_);
        check_eq(tachyx_cpu_generator_enable(&cfg, f.n, dev_), want, "generator enable");
        if (want == 0)
            f.fate = Fate::Template;
        check("generator enable");
    }

    static Bytes gen_template_bytes() { return frames::eth_stream(frames::Flow{}, 100, 100000, 128); }

    void op_gen_disable()
    {
        bool released = false;
        const int want = gen_.disable(faults_, lines_, &released);
        check_eq(tachyx_cpu_generator_disable(), want, "generator disable");
        if (released)
            template_released();
        check("generator disable");
    }

    // ---------------------------------------------------------- analyzer --
    void op_an_enable()
    {
        const uint8_t fam = rd_.u8(), which = rd_.u8();
        const uint16_t raw = rd_.u16();
        frames::Flow flow;
        if (which & 1)
            flow.sport = raw;
        if (which & 2)
            flow.dst = frames::ip(192, 0, 2, uint8_t(raw));
        tachyx_analyzer_cfg_t cfg = frames::analyzer_cfg_of(flow, fam & 3u, fam >> 2 & 3u);
        std::memset(cfg.src.addr + 4, which, 12);  // not read
        tachyx_flow_key_t before = tachyx_g.flow_key;
        const int want = an_.enable(cfg, lines_);
        check_eq(tachyx_cpu_analyzer_enable(&cfg), want, "analyzer enable");
        const tachyx_flow_key_t expect = want == 0 && !kReduced ? frames::key_of(flow) : before;
        FUZZ_CHECK(std::memcmp(&tachyx_g.flow_key, &expect, sizeof expect) == 0, "flow key");
        check("analyzer enable");
    }

    void op_an_disable()
    {
        const int want = an_.disable(lines_);
        check_eq(tachyx_cpu_analyzer_disable(), want, "analyzer disable");
        check("analyzer disable");
    }

    void op_result()
    {
        tachyx_cpu_result_t got;
        std::memset(&got, 0xEE, sizeof got);
        check_eq(tachyx_cpu_get_result(&got), 0, "get_result");
        check_result(got, expected_result(gen_, an_, lines_), "get_result");
        check("get_result");
    }

    // ------------------------------------------------------ environment --
    void op_policy()
    {
        const unsigned p = rd_.u8() % 3u;
        gen_.policy = TxPolicy(p);
        host::device_set_policy(dev_, p == 0   ? host::TxPolicy::Accept
                                      : p == 1 ? host::TxPolicy::Refuse
                                               : host::TxPolicy::Busy);
    }

    void op_inject()
    {
        static const char *names[] = {"skb_clone", "fkb_alloc", "ext_timer_start", "ext_timer_stop",
                                      "skb_bypass_hw_features"};
        const uint8_t a = rd_.u8();
        faults_.inject(names[(a & 7u) % 5u], -1, a >> 3 & 3u, a >> 5 & 3u);
    }

    void op_hw_result()
    {
        const uint8_t v = rd_.u8();
        hw_result_ = v & 1u ? 0 : (v & 2u ? -1 : int(v));
        host::hw_generator_result(hw_result_);
    }

    void op_time()
    {
        const uint8_t how = rd_.u8();
        const uint32_t v = rd_.u32();
        if (how & 1u) {
            sec_ = long(v);
            usec_ = long(rd_.u32() % 1000000u);
            host::set_time(sec_, usec_);
        } else {
            const long step = long(v & 0xFFFFFFu);
            host::advance_time_usec(step);
            const long total = usec_ + step;
            sec_ += total / 1000000;
            usec_ = total % 1000000;
        }
    }

    void op_levels()
    {
        levels_ = rd_.u8() & 0xFu;
        for (unsigned l = 0; l < 4; ++l)
            host::log_level_enable(l, (levels_ >> l) & 1u);
    }

    void op_state()
    {
        const uint8_t v = rd_.u8();
        state_ = v < 0xF0 ? v % (TACHYX_STATE_ANALYZER + 2u) : v;  // every state, one past them, or any value
        host::core_set_state(state_);
    }

    Reader &rd_;
    struct net_device *dev_ = nullptr;
    Faults faults_;
    Generator gen_;
    Analyzer an_;
    std::vector<Frame> frames_;
    std::vector<Line> lines_;
    unsigned levels_ = 0xF;
    uint32_t state_ = TACHYX_STATE_IDLE;
    int hw_result_ = 0;
    long sec_ = 1000, usec_ = 0;
    size_t base_buffers_ = 0;
    unsigned ticks_ = 0;
    uint64_t packets_ = 0;
};

void Session::run()
{
    host::reset();
    host::calls_record(false);
    base_buffers_ = host::live_buffers();
    const size_t base_tasks = host::live_tasks();
    dev_ = host::make_device("eth0");
    host::device_record_bytes(dev_, false);

    // Construction, possibly failing at one of its steps.
    const uint8_t b0 = rd_.u8();
    const unsigned step = b0 & 15u;
    const bool free_fails = (b0 & 0x10) != 0;
    int want = 0;
    bool constructed = true;
    const char *fct = "tachyx_cpu_construct";
    if (!kReduced) {
        if (step == 12) {
            faults_.inject("ext_timer_alloc_only", -16, 0, 1);
            lines_.push_back(loglines::error(fct, "Could not ext_timer_alloc_only"));
            want = -1;
        } else {
            lines_.push_back(loglines::plain("Allocated EXT_TIMER number 0\n"));
            if (step == 13) {
                faults_.inject("ext_timer_set_period", -22, 0, 1);
                lines_.push_back(loglines::error(fct, "Could not ext_timer_set_period: 400 usec"));
                want = -22;
            } else if (step == 14) {
                faults_.inject("ext_timer_set_mode", -22, 0, 1);
                lines_.push_back(loglines::error(fct, "Could not ext_timer_set_mode: EXT_TIMER_MODE_PERIODIC"));
                want = -22;
            } else if (step == 15) {
                faults_.inject("kthread_create_on_node", -12, 0, 1);
                lines_.push_back(loglines::error(fct, "Could not kthread_create"));
                want = -1;
            } else {
                lines_.push_back(loglines::plain("Tachyx CPU Layer Initialized\n"));
            }
        }
        constructed = want == 0;
    }
    check_eq(tachyx_cpu_construct(), want, "construct");
    // The thread has run and sleeps, so that destruction's stop finds it in
    // its wait and it prints its line.
    if (constructed && !kReduced)
        FUZZ_CHECK(host::wait_generator_idle(), "the generator thread sleeps");
    // The reduced construction does not zero the record: its counters carry
    // over from the inputs before.
    if (kReduced)
        an_.load_from_record();
    faults_.clear();
    if (free_fails)
        faults_.inject("ext_timer_free", -1, 0, 1);
    check("construct");

    // A failed construction is followed by destruction only: the service
    // module calls nothing else after its initialisation failed.
    static const bool trace = std::getenv("TACHYX_FUZZ_TRACE") != nullptr;
    for (unsigned op = 0; constructed && op < kMaxOps && !rd_.empty(); ++op) {
        const unsigned code = rd_.u8() % 18u;
        if (trace)
            std::fprintf(stderr, "op %u: %u (state %u, enabled %u, copies %u, timer %d)\n", op, code, state_,
                         gen_.enabled, gen_.copies, int(gen_.timer_started));
        switch (code) {
        case 0:
        case 1:
        case 2: op_parse_stream(); break;
        case 3: op_parse_raw(); break;
        case 4:
        case 5: op_ticks(); break;
        case 6: op_blocked_tick(); break;
        case 7: op_state(); break;
        case 8: op_gen_enable(); break;
        case 9: op_gen_disable(); break;
        case 10: op_an_enable(); break;
        case 11: op_an_disable(); break;
        case 12: op_result(); break;
        case 13: op_policy(); break;
        case 14: op_inject(); break;
        case 15: op_hw_result(); break;
        case 16: op_time(); break;
        default: op_levels(); break;
        }
    }

    // Destruction.
    tachyx_cpu_destruct();
    if (constructed) {
        bool released = false;
        gen_.destruct(faults_, lines_, &released);
        if (released)
            template_released();
    } else {
        // The timer free is attempted whatever failed: after a failed
        // allocation it names no timer and fails too.
        if (step == 12 || free_fails)
            lines_.push_back(loglines::error("tachyx_cpu_destruct", "Could not ext_timer_free"));
    }
    check("destruct");

    for (Frame &f : frames_)
        if (f.fate == Fate::Caller) {
            host::release(f.n);
            f.fate = Fate::Released;
        }
    check("end");
    check_eq(host::live_buffers(), base_buffers_, "live buffers at the end");
    check_eq(host::device_refcount(dev_), 0, "device references at the end");
    check_eq(host::live_tasks(), base_tasks, "live threads at the end");
    host::destroy_device(dev_);
    const auto v = host::violations();
    if (!v.empty())
        fail("platform violation: " + v.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader rd(data, size);
    Session s(rd);
    s.run();
    return 0;
}
