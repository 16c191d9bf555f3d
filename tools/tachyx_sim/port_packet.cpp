// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: an AF_PACKET port on an interface, through memory-mapped
// rings: frames out through a transmit ring (a batch handed to the kernel
// with one send()), in through a receive ring behind the flow's BPF filter
// with the kernel's receive time, promiscuous reception through a
// packet-socket membership (dropped with the socket), the kernel's
// PACKET_STATISTICS. Opened in the supervisor or in a device process inside
// its network namespace; used by that device process (one sending thread,
// one receiving thread).
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tools/tachyx_sim/packet_ring.h"
#include "tools/tachyx_sim/port.h"
#include "tools/tachyx_sim/sequence.h"

namespace sim {

namespace {

[[noreturn]] void rethrow(const RingError &e)
{
    if (e.usage)
        throw UsageError(e.what());
    throw RunError(e.what());
}

// The interface's MTU, or 0 when it cannot be read.
int interface_mtu(const std::string &ifname)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname.c_str());
    int mtu = ::ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
    ::close(fd);
    return mtu;
}

class PacketPort : public Port {
  public:
    PacketPort(const std::string &ifname, const PacketOptions &opt) : ifname_(ifname)
    {
        if (ifname.empty() || ifname.size() >= IFNAMSIZ)
            throw UsageError(fmt::format("iface:{}: not a valid interface name", ifname));
        if (opt.needed_mtu > 0) {
            const int mtu = interface_mtu(ifname);
            // The MTU counts the bytes after the Ethernet header.
            const uint32_t fits = uint32_t(mtu) + 14;
            if (mtu > 0 && opt.needed_mtu > fits)
                throw UsageError(
                    fmt::format("iface:{}: MTU {} carries frames of up to {} bytes (with the 14-byte Ethernet header); "
                                "{}-byte frames do not fit (ip link set {} mtu {}, or a smaller --frame-size)",
                                ifname, mtu, fits, opt.needed_mtu, ifname, opt.needed_mtu - 14));
        }
        try {
            RxRingOptions ro;
            if (opt.rx_ring_bytes > 0)
                ro = rx_ring_of_size(RingFlow{}, size_t(opt.rx_ring_bytes));
            else
                ro = rx_ring_for_rate(RingFlow{}, opt.rx_frames_per_second, opt.rx_frame_length);
            ro.flow = RingFlow{opt.flow_src, opt.flow_dst, opt.flow_sport, opt.flow_dport};
            ro.filter = opt.filter;
            ro.promiscuous = opt.promiscuous;
            if (opt.receives)
                rx_ = std::make_unique<RxRing>(ifname, ro);
            if (opt.sends) {
                TxRingOptions to;
                // Slots for the frames to send, or for the largest the
                // interface takes when they are known only later.
                const int mtu = interface_mtu(ifname);
                to.max_frame = opt.needed_mtu > 0 ? opt.needed_mtu : mtu > 0 ? size_t(mtu) + 18 : 9018;
                to.qdisc_bypass = opt.qdisc_bypass;
                to.drop_refused = true;
                tx_ = std::make_unique<TxRing>(ifname, to);
            }
        } catch (const RingError &e) {
            rethrow(e);
        }
        ring_bytes_ = rx_ ? rx_->ring_bytes() : 0;
    }
    std::string name() const override { return ifname_; }
    size_t send_batch(const FrameView *frames, size_t count) override
    {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i)
            n += queue(frames[i].data, frames[i].length) ? 1 : 0;
        return n - std::min<size_t>(n, flush());
    }
    bool queue(const uint8_t *data, size_t length) override
    {
        if (!tx_ || !tx_->queue(data, length)) {
            failed_.fetch_add(1, std::memory_order_relaxed);
            last_errno_.store(tx_ ? EMSGSIZE : ENOTSUP);
            return false;
        }
        if (seq_payload_ && seq_payload_ + kSequenceEnd <= length)
            write_sequence(tx_->last_queued(), seq_payload_, seq_++);
        sent_.fetch_add(1, std::memory_order_relaxed);
        // Once the interface's queue has refused a frame, each frame is
        // handed over on its own, so that a refusal is the answer to the
        // frame refused.
        if (one_by_one_ && flush() > 0)
            return false;
        return true;
    }
    uint64_t flush() override
    {
        uint64_t refused = 0;
        if (tx_ && !tx_->flush(&refused))
            last_errno_.store(errno);
        if (refused > 0) {
            one_by_one_ = true;
            refused_.fetch_add(refused, std::memory_order_relaxed);
            failed_.fetch_add(refused, std::memory_order_relaxed);
            sent_.fetch_sub(refused, std::memory_order_relaxed);
            last_errno_.store(ENOBUFS);
        }
        return refused;
    }
    void stamp_sequence(size_t payload, size_t) override
    {
        seq_payload_ = payload;
        seq_ = 0;
    }
    bool stamps_sequence() const override { return seq_payload_ != 0; }
    int receive(RxFrame &frame, int timeout_ms) override
    {
        if (!rx_) {
            ::usleep(unsigned(std::max(timeout_ms, 0)) * 1000);
            return 0;
        }
        RxView v{};
        int r = rx_->next(v, timeout_ms);
        if (r != 1)
            return r;
        RxRing::copy_frame(v, frame.data);
        frame.realtime_ns = v.realtime_ns;
        frame.kernel_timestamp = true;
        received_.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }

  protected:
    void kernel_stats(PortStats &s) const override
    {
        if (!rx_)
            return;
        std::lock_guard<std::mutex> g(stats_lock_);
        const RxRingStats k = rx_->statistics();
        s.have_kernel = true;
        s.kernel_packets = k.packets;
        s.kernel_drops = k.drops;
        s.rx_ring_bytes = ring_bytes_;
    }

  public:
    void close() override
    {
        if (tx_ && !tx_->drain(2000))
            throw RunError(fmt::format("iface:{}: frames still in the transmit ring after 2 s", ifname_));
    }

  private:
    std::string ifname_;
    std::unique_ptr<RxRing> rx_;
    std::unique_ptr<TxRing> tx_;
    size_t ring_bytes_ = 0;
    size_t seq_payload_ = 0;  // the payload's offset in the stream's frames, 0: no sequence numbers
    uint32_t seq_ = 0;
    bool one_by_one_ = false;
    mutable std::mutex stats_lock_;
};

}  // namespace

std::unique_ptr<Port> open_packet_port(const std::string &ifname, const PacketOptions &options)
{
    return std::make_unique<PacketPort>(ifname, options);
}

}  // namespace sim
