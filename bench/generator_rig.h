/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// A CPU generator run driven in manual ticks, for the generator benchmark
// and the callgrind driver: the layer constructed on the host platform, a
// template of `frame_bytes` (1514 unless given; a socket buffer or a fast
// buffer), and a device whose transmit entry only counts and releases the
// clone.
//
// The rate is chosen so that every tick after the first sends exactly
// `per_tick` packets: each packet costs the frame and 24 bytes of PHY
// overhead and a tick brings per_tick times that in tokens. The first tick
// finds the bucket full (one tick's tokens and the 2000-byte burst) and sends
// what that pays for; the constructor makes that tick, so every tick()
// afterwards is a steady one. With per_tick 0 the run is the one packet the
// first bucketful pays for (the layer refuses a run without tokens that the
// first bucketful cannot finish), and the later ticks send nothing: such a
// tick is the hand-over to the generator thread and back alone.
//
// The rate is a 32-bit kbps: 16384 packets of 1514 bytes a tick fit.
#ifndef TACHYX_BENCH_GENERATOR_RIG_H
#define TACHYX_BENCH_GENERATOR_RIG_H

#include <cstdint>
#include <string>

#include "bench/hooks.h"
#include "bench/paths.h"
#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "platform/compiler.h"
#include "platform/netdevice.h"
#include "tests/tachyx_cpu_peer.h"

namespace bench {

enum class Template { Skb, Fkb, FkbPool };

inline const char *template_name(Template t)
{
    switch (t) {
    case Template::Skb: return "skb";
    case Template::Fkb: return "fkb";
    default: return "fkb_pool";
    }
}

constexpr uint32_t kGenFrameBytes = 1514;
constexpr uint32_t kGenPacketCost = kGenFrameBytes + kPhyOverhead;

// The counting device's transmit entry (the generator thread calls it).
inline uint64_t g_transmits = 0;
inline int counting_xmit(nbuff_t nbuff, struct net_device *)
{
    g_transmits = g_transmits + 1;
    nbuff_free(nbuff);
    return NETDEV_TX_OK;
}

class GeneratorRig {
  public:
    GeneratorRig(Template t, uint32_t per_tick, uint32_t frame_bytes = kGenFrameBytes) : kind_(t), per_tick_(per_tick)
    {
        const uint64_t cost = uint64_t(frame_bytes) + kPhyOverhead;
        const uint64_t kbps = uint64_t(per_tick) * cost * 2500u / 125u;
        if (kbps > 0xFFFFFFFFu)
            fail("generator rig: " + std::to_string(per_tick) + " packets of " + std::to_string(frame_bytes) +
                 " bytes per tick exceed the 32-bit kbps");
        host::reset();
        host::log_all_levels(false);
        host::calls_record(false);
        host::timer_set_mode(host::TimerMode::Manual);
        before_ = host::snapshot();
        if (tachyx_cpu_construct() != 0)
            fail("tachyx_cpu_construct failed");
        dev_ = host::make_device("bench0");
        host_ops_ = dev_->netdev_ops;
        ops_ = *host_ops_;
        ops_.ndo_start_xmit = counting_xmit;
        dev_->netdev_ops = &ops_;

        frames::Bytes frame = frames::stream_frame(frames::eth(0x0800), frames::Flow{}, 1u << 30, 0, frame_bytes);
        nbuff_t tmpl = t == Template::Skb ? host::make_skb(frame) : host::make_fkb(frame);
        clone_pool(t == Template::FkbPool);

        tachyx_generator_cfg_t cfg{};
        cfg.kbps = uint32_t(kbps);
        cfg.burst_bytes = 2000;
        cfg.copies = per_tick == 0 ? 1u : 1u << 30;
        cfg.total_length = uint32_t(cost);
        if (tachyx_cpu_generator_enable(&cfg, tmpl, dev_) != 0)
            fail("tachyx_cpu_generator_enable failed");
        tick();  // the first tick: a full bucket
    }

    void tick()
    {
        if (!host::tick())
            fail("host::tick failed");
    }

    uint32_t per_tick() const { return per_tick_; }

    ~GeneratorRig()
    {
        // The thread is asleep between ticks: end the run by hand (the
        // copies are far from spent), then disable as the control path does.
        if (!host::wait_generator_idle())
            fail("the generator thread did not go to sleep");
        WRITE_ONCE(tachyx_cpu_record()->timer.copies, 0u);
        if (tachyx_cpu_generator_disable() != 0)
            fail("tachyx_cpu_generator_disable failed");
        clone_pool(false);
        dev_->netdev_ops = host_ops_;
        tachyx_cpu_destruct();
        host::destroy_device(dev_);
        std::string diff = host::compare(before_);
        if (!diff.empty())
            fail(std::string("generator run (") + template_name(kind_) + "): " + diff);
    }

    GeneratorRig(const GeneratorRig &) = delete;
    GeneratorRig &operator=(const GeneratorRig &) = delete;

  private:
    Template kind_;
    uint32_t per_tick_;
    host::Snapshot before_{};
    struct net_device *dev_ = nullptr;
    const struct net_device_ops *host_ops_ = nullptr;
    struct net_device_ops ops_ {};
};

}  // namespace bench

#endif
