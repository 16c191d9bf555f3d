// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Fuzz target: one received frame through tachyx_parser.
//
// The input is a small header that chooses what surrounds the call, then the
// frame's bytes:
//   byte 0   service state (0..4 mostly, sometimes larger values)
//   byte 1   bits 0-1 buffer kind (socket buffer, fast buffer tag 3, fast
//            buffer tag 1 or 2, fast-buffer clone), bit 2 a transmit device,
//            bit 3 registry levels from byte 4, bit 4 the hardware generator
//            fails, bit 5 skb_bypass_hw_features fails, bit 6 the socket
//            buffer is in a list, bit 7 the flow key comes from the input
//   byte 2   low nibble the type argument, high nibble the PHY overhead
//   bytes 3-4, 5-8  raw values for the choices above
//   [12 bytes of flow key]  the frame
// Buffers hold exactly the frame's bytes, so a read past its end is caught.
//
// After each input the model's expectations are checked: the result, whether
// the frame was released, kept as the template or left to the caller, the
// stored overhead (only for frames that match), the state and generator
// choice, the analyzer counters, the generator record, the log lines, and
// that buffers and device references are back to where they were.
//
// Fast buffers with tag 1 or 2 are kept out of the armed state: the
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

struct net_device *g_dev = nullptr;
size_t g_base_buffers = 0;
struct sk_buff g_dummy_next {};  // the "next buffer" of a socket buffer in a list; never read

class Reader {
  public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    uint8_t u8() { return n_ ? (--n_, *p_++) : 0; }
    uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
    uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
    Bytes rest()
    {
        Bytes b(p_, p_ + n_);
        p_ += n_;
        n_ = 0;
        return b;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

void construct_layer()
{
    const int r = tachyx_cpu_construct();
    if (r != 0)
        fail("construction failed: " + std::to_string(r));
    // The thread has run and sleeps, so that destruction's stop finds it in
    // its wait and it prints its line.
    FUZZ_CHECK(kReduced || host::wait_generator_idle(), "the generator thread sleeps");
    host::log_clear();
}

// Destructs the layer (checking its lines), puts the host back to its start
// and constructs the layer again.
void rebuild_layer(Generator &gen)
{
    Faults none;
    std::vector<Line> lines;
    bool released = false;
    tachyx_cpu_destruct();
    gen.destruct(none, lines, &released);
    check_log(lines, 0xF, "destruct");
    host::reset();
    host::calls_record(false);
    construct_layer();
}

uint16_t type_of(unsigned sel, uint16_t raw)
{
    static const uint16_t types[] = {TACHYX_TYPE_IPV4,    TACHYX_TYPE_PPP_IPV4, TACHYX_TYPE_8021Q,
                                     TACHYX_TYPE_8021AD,  TACHYX_TYPE_TAG_888A, TACHYX_TYPE_PPPOE_SESSION,
                                     TACHYX_TYPE_TAG_8874};
    if (sel < 4)
        return uint16_t(sel);
    if (sel - 4 < sizeof types / sizeof types[0])
        return frames::wire16(types[sel - 4]);
    return raw;
}

uint32_t phy_of(unsigned sel, uint32_t raw)
{
    static const uint32_t phys[] = {0, 4, 20, 24, 8, 12, 38, 1, 2, 3, 100, 1500, 0xFFFFFFFFu, 0x80000000u};
    return sel < sizeof phys / sizeof phys[0] ? phys[sel] : raw;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    host::reset();
    host::calls_record(false);
    g_dev = host::make_device("eth0");
    construct_layer();
    g_base_buffers = host::live_buffers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader rd(data, size);
    const uint8_t b0 = rd.u8(), b1 = rd.u8(), b2 = rd.u8();
    const uint16_t raw16 = rd.u16();
    const uint32_t raw32 = rd.u32();

    ParseInput in;
    // Every state, one past the last, the two states that take a STREAM
    // packet once more, then states far beyond.
    static const uint32_t states[] = {TACHYX_STATE_IDLE,     TACHYX_STATE_GEN_ARMED,     TACHYX_STATE_GEN_RUNNING,
                                      TACHYX_STATE_ANALYZER, TACHYX_STATE_ANALYZER + 1u, TACHYX_STATE_GEN_ARMED,
                                      TACHYX_STATE_ANALYZER};
    const unsigned state_sel = b0 & 7u;
    in.state = state_sel < sizeof states / sizeof states[0] ? states[state_sel] : 5u + (b0 >> 3);
    const unsigned kind = b1 & 3u;
    in.dev = (b1 & 0x04) != 0;
    const unsigned levels = (b1 & 0x08) ? (raw16 >> 12) & 0xFu : 0xFu;
    in.hw_result = (b1 & 0x10) ? -5 : 0;
    const bool bypass_fault = (b1 & 0x20) != 0;
    in.type = type_of(b2 & 0x0Fu, raw16);
    in.phy = phy_of(b2 >> 4, raw32);
    if (b1 & 0x80) {
        for (auto &k : in.key)
            k = rd.u8();
    } else {
        const tachyx_flow_key_t key = frames::key_of(frames::Flow{});
        std::memcpy(in.key, &key, sizeof in.key);
    }
    const Bytes frame = rd.rest();
    in.frame = &frame;
    in.now_usec = usec_of(1000, 0);

    // The buffer.
    nbuff_t n = nullptr;
    size_t descriptors = 1;
    switch (kind) {
    case 0:
        n = host::make_skb(frame);
        in.tag = 0;
        in.skb_next = (b1 & 0x40) != 0;
        if (in.skb_next)
            host::set_skb_next(n, &g_dummy_next);
        break;
    case 1:
        n = host::make_fkb(frame, 3, uint8_t(raw16));
        in.tag = 3;
        break;
    case 2:
        in.tag = in.state == TACHYX_STATE_GEN_ARMED ? 3u : 1u + ((raw16 >> 8) & 1u);
        n = host::make_fkb(frame, in.tag, uint8_t(raw16));
        break;
    default: {
        // A fast-buffer clone whose master has already been released.
        nbuff_t master = host::make_fkb(frame, 3, uint8_t(raw16));
        n = __nbuff_clone(master);
        FUZZ_CHECK(n != nullptr, "clone of the frame");
        host::release(master);
        in.tag = 3;
        descriptors = 2;
        break;
    }
    }

    Faults faults;
    if (bypass_fault)
        faults.inject("skb_bypass_hw_features", -1, 0, 1);
    host::hw_generator_result(in.hw_result);
    host::log_all_levels(false);
    for (unsigned l = 0; l < 4; ++l)
        host::log_level_enable(l, (levels >> l) & 1u);

    // The service record, with marks that show what the parser wrote.
    constexpr uint32_t kOverheadMark = 0xA5A5A5A5u, kCpuGenMark = 7;
    host::core_set_state(in.state);
    tachyx_g.overhead = kOverheadMark;
    tachyx_g.cpu_generator = kCpuGenMark;

    Generator gen;
    {
        const tachyx_cpu_timer_t &g = tachyx_cpu_record()->timer;
        gen.enabled = g.enabled;
        gen.copies = g.copies;
        gen.tokens = g.tokens;
        gen.bucketSize = g.bucketSize;
        gen.bucketLevel = g.bucketLevel;
        gen.totalLength = g.totalLength;
        gen.txLoss = g.txLoss;
        gen.hzCounter = g.hzCounter;
        gen.sendAllowed = g.sendAllowed;
        gen.nbuff = g.nbuff;
    }
    FUZZ_CHECK(gen.enabled == 0, "the generator is disabled between inputs");
    Analyzer an;
    an.load_from_record();

    const ParseOutcome want = parse(
        in,
        [&](const tachyx_generator_cfg_t &cfg, std::vector<Line> &lines) { return gen.enable(cfg, n, faults, lines); },
        [&] { return faults.consume("skb_bypass_hw_features"); });
    if (want.counted)
        an.count(in.now_usec, uint32_t(frame.size()));

    const int got = tachyx_parser(n, in.dev ? g_dev : nullptr, in.type,
                                  reinterpret_cast<const tachyx_flow_key_t *>(in.key), in.phy);

    // Result and what the parser wrote.
    FUZZ_CHECK(got == -1 || got == 0 || got == 1, "result " + std::to_string(got));
    check_eq(got, want.result, "parser result");
    check_eq(tachyx_g.overhead, want.matched ? want.overhead : kOverheadMark, "overhead");
    check_eq(host::core_state(), want.to_running ? uint32_t(TACHYX_STATE_GEN_RUNNING) : in.state, "state");
    check_eq(tachyx_g.cpu_generator, want.cpu_generator_set ? want.cpu_generator : kCpuGenMark, "cpu_generator");
    check_log(want.lines, levels, "parser");
    an.check_record("parser");
    gen.check_record("parser");
    check_eq(host::device_refcount(g_dev), gen.dev_refs, "device references");
    const auto hw = host::hw_generator_calls();
    check_eq(hw.size(), want.hw_called ? 1u : 0u, "hardware generator calls");
    if (want.hw_called) {
        check_eq(hw[0].kbps, want.cfg.kbps, "hw kbps");
        check_eq(hw[0].burst_bytes, 2000u, "hw burst_bytes");
        check_eq(hw[0].copies, want.cfg.copies, "hw copies");
        check_eq(hw[0].total_length, want.cfg.total_length, "hw total_length");
    }

    // The frame.
    const size_t live_frame = want.fate == Fate::Released ? 0 : descriptors;
    check_eq(host::live_buffers(), g_base_buffers + live_frame, "live buffers after the parser");
    if (want.fate != Fate::Released) {
        const Bytes now = host::nbuff_bytes(n);
        const Bytes expect = want.stripped ? frames::without_switch_tag(frame) : frame;
        FUZZ_CHECK(now == expect, want.stripped ? "the frame without its switch tag" : "the frame unchanged");
    }

    // Back to the start.
    host::log_all_levels(true);
    faults.clear();
    if (want.fate == Fate::Template) {
        FUZZ_CHECK(tachyx_cpu_record()->timer.nbuff == n, "the template is the frame");
        if (gen.copies == 0) {
            std::vector<Line> lines;
            bool released = false;
            check_eq(tachyx_cpu_generator_disable(), gen.disable(faults, lines, &released), "disable");
            check_log(lines, 0xF, "disable");
        } else {
            rebuild_layer(gen);
        }
    } else if (want.fate == Fate::Caller) {
        host::release(n);
    }
    if (want.hw_called)
        rebuild_layer(gen);
    host::core_set_state(TACHYX_STATE_IDLE);
    check_eq(host::live_buffers(), g_base_buffers, "live buffers at the end");
    check_eq(host::device_refcount(g_dev), 0, "device references at the end");
    const auto v = host::violations();
    if (!v.empty())
        fail("platform violation: " + v.front());
    return 0;
}
