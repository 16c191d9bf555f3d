// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: memory-mapped AF_PACKET rings on an interface. A transmit
// ring (TPACKET_V2, PACKET_TX_RING) takes a batch of frames into its slots
// and hands them to the kernel with one send(); a receive ring (TPACKET_V3,
// PACKET_RX_RING) behind a classic BPF filter that passes only one UDP flow
// (plain Ethernet, 802.1Q, 802.1ad or double 802.1Q, PPPoE session) gives
// frames with the kernel's receive time in nanoseconds, and the kernel's
// own counts of what the socket saw and dropped. User space only: used by
// the device processes of tachyx-sim (one sending thread per transmit ring,
// one reading thread per receive ring) and by its tests.
#ifndef TACHYX_SIM_PACKET_RING_H
#define TACHYX_SIM_PACKET_RING_H

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A ring that cannot be set up. `usage`: the user's to mend (no such
// interface, no permission for raw sockets); else a failure of the system.
struct RingError : std::runtime_error {
    RingError(const std::string &what, bool usage_fault) : std::runtime_error(what), usage(usage_fault) {}
    bool usage;
};

// ------------------------------------------------------------- filter ----
// One UDP flow, addresses and ports in host byte order.
struct RingFlow {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t sport = 0;
    uint16_t dport = 0;
};
// A classic BPF program passing the flow's IPv4/UDP frames (the first
// fragment or unfragmented, any IP header length) behind plain Ethernet,
// one or two VLAN tags (outer 0x8100, 0x88A8 or 0x9100, inner 0x8100) or a
// PPPoE session header (IPv4 over PPP), itself behind up to two tags. The
// kernel may have taken the outer tag out of the frame before the filter
// sees it (it tells the filter so): that tag counts as one of the two.
// Every other frame is refused.
std::vector<sock_filter> flow_filter(const RingFlow &flow);

// ------------------------------------------------------------ transmit ---
struct TxRingOptions {
    size_t max_frame = 1518;       // the largest frame to be sent
    size_t ring_bytes = 8u << 20;  // memory of the ring; its slots follow from max_frame
    bool qdisc_bypass = false;     // PACKET_QDISC_BYPASS: straight to the driver
    int stall_timeout_ms = 2000;   // a frame that finds no free slot for this long is not sent
    // A frame the interface's queue refuses (a full qdisc, a drop rule on
    // the way out) is dropped and counted, as a device that refuses a
    // transmission drops it, instead of staying in the ring to be offered
    // again; its slot needs room for a frame longer than the MTU.
    bool drop_refused = false;
};

struct TxRingStats {
    uint64_t queued = 0;    // frames copied into the ring
    uint64_t rejected = 0;  // frames refused (too long for the interface, the ring stalled)
    uint64_t kicks = 0;     // send() calls that handed slots to the kernel
    uint64_t busy = 0;      // kicks the kernel answered with EAGAIN (the frame stays queued)
    uint64_t refused = 0;   // frames the interface's queue refused (drop_refused: dropped; else offered again)
};

struct FrameRef {
    const uint8_t *data;
    size_t length;
};

class TxRing {
  public:
    // Opens a sending-only socket bound to `ifname` in the calling thread's
    // network namespace. Throws RingError.
    TxRing(const std::string &ifname, const TxRingOptions &options);
    ~TxRing();
    TxRing(const TxRing &) = delete;
    TxRing &operator=(const TxRing &) = delete;

    // Copies the frame into the next free slot without handing it to the
    // kernel yet (a full ring is handed over first). False: not queued.
    bool queue(const uint8_t *data, size_t length);
    // The bytes of the frame queue() just took, in its slot: it may be
    // amended until the next flush() (the kernel reads slots only then).
    uint8_t *last_queued() const { return last_; }
    // Hands every queued slot to the kernel with one send(). False on a
    // failure other than the kernel being busy. `refused`: frames the
    // interface's queue refused during this flush (drop_refused).
    bool flush(uint64_t *refused = nullptr);
    // queue() each frame, then flush(): returns how many were queued.
    size_t send_batch(const FrameRef *frames, size_t count);
    // Waits until the kernel has taken every queued frame (kicking again
    // while it is busy). False when some are still in the ring after
    // `timeout_ms`.
    bool drain(int timeout_ms);

    TxRingStats stats() const { return stats_; }
    size_t slots() const { return slots_; }
    size_t slot_size() const { return frame_size_; }
    unsigned mtu() const { return mtu_; }
    int fd() const { return fd_; }

  private:
    uint8_t *slot(size_t i) const;
    bool kick();
    bool wait_slot(uint8_t *frame, int timeout_ms);
    bool drop_first_refused();

    int fd_ = -1;
    uint8_t *map_ = nullptr;
    size_t map_size_ = 0;
    size_t block_size_ = 0;
    size_t frame_size_ = 0;
    size_t per_block_ = 0;
    size_t slots_ = 0;
    size_t head_ = 0;     // next slot to fill
    size_t pending_ = 0;  // filled since the last kick
    uint8_t *last_ = nullptr;
    size_t tail_ = 0;    // the oldest slot the kernel may not have taken yet
    size_t unsent_ = 0;  // slots from tail_ that may still wait for the kernel
    bool drop_refused_ = false;
    bool refused_now_ = false;  // the latest kick was refused by the interface's queue
    unsigned mtu_ = 0;
    int stall_timeout_ms_ = 2000;
    TxRingStats stats_;
};

// ------------------------------------------------------------- receive ---
struct RxRingOptions {
    RingFlow flow;
    bool filter = true;            // attach flow_filter(flow); false: every frame
    size_t block_size = 1u << 20;  // a power of two pages
    size_t blocks = 8;
    int block_timeout_ms = 8;  // a part-filled block is handed over after this long
    bool promiscuous = false;  // a PACKET_MR_PROMISC membership for the ring's life
};

// The ring for a run: enough to hold `hold_seconds` of the traffic of
// `frames_per_second` frames of `frame_length` bytes (the kernel adds a
// header to each), within 32 MiB (a quarter of a second of 1514-byte
// frames at 1 Gbit/s) .. 512 MiB.
RxRingOptions rx_ring_for_rate(const RingFlow &flow, double frames_per_second, size_t frame_length,
                               double hold_seconds = 0.25);

// A ring of `bytes` (rounded to whole blocks of 64 KiB .. 1 MiB, at least
// two), whatever the rate: the user's own choice.
RxRingOptions rx_ring_of_size(const RingFlow &flow, size_t bytes);

// A received frame, valid until the next call of next().
struct RxView {
    const uint8_t *data;  // from the Ethernet header on
    size_t length;        // bytes captured
    size_t wire_length;   // the frame's length as received (without a tag the kernel took out)
    int64_t realtime_ns;  // the kernel's receive timestamp
    bool hardware_time;   // the timestamp is the interface's (else the kernel's software clock)
    bool vlan_valid;      // the kernel took the outer VLAN tag out of the frame:
    uint16_t vlan_tci;
    uint16_t vlan_tpid;  // its TPID (0x8100 when the kernel did not say)
};

struct RxRingStats {
    uint64_t packets = 0;  // frames that passed the filter (PACKET_STATISTICS)
    uint64_t drops = 0;    // ... and that the ring had no room for
    uint64_t freezes = 0;  // times the kernel found no free block
};

class RxRing {
  public:
    // Opens a receiving socket for `ifname` in the calling thread's network
    // namespace, filter attached before it is bound, and maps its ring. It
    // does not see the frames this host sends. Throws RingError.
    RxRing(const std::string &ifname, const RxRingOptions &options);
    ~RxRing();
    RxRing(const RxRing &) = delete;
    RxRing &operator=(const RxRing &) = delete;

    // 1: a frame in `view`; 0: none within `timeout_ms`; -1: a failure.
    int next(RxView &view, int timeout_ms);
    // The frame as it was on the wire: the taken-out tag put back.
    static void copy_frame(const RxView &view, std::vector<uint8_t> &out);
    // PACKET_STATISTICS, summed over the ring's life (the kernel resets
    // its counters at each read).
    RxRingStats statistics();
    // Which clock the timestamps come from, for reports.
    static const char *clock_description() { return "kernel receive time (CLOCK_REALTIME, ns)"; }
    size_t ring_bytes() const { return map_size_; }
    int fd() const { return fd_; }

  private:
    void release_block();

    int fd_ = -1;
    uint8_t *map_ = nullptr;
    size_t map_size_ = 0;
    size_t block_size_ = 0;
    size_t blocks_ = 0;
    size_t block_ = 0;           // the block being read
    uint8_t *packet_ = nullptr;  // the next packet in it, or nullptr
    uint32_t left_ = 0;          // packets left in it
    bool holding_ = false;       // block_ is the user's
    RxRingStats total_;
};

}  // namespace sim

#endif
