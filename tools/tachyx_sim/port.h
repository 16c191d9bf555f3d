// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: ports, where a device's frames leave and arrive: the
// in-memory wire between two device processes, an AF_PACKET socket on an
// interface, a pcap file to write or to read, or nothing (null). Each port
// is used by the one device process that opened it (the supervisor may open
// it and hand it over at fork): a sending thread and a receiving thread at
// most, one of each.
#ifndef TACHYX_SIM_PORT_H
#define TACHYX_SIM_PORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/tachyx_sim/common.h"

namespace sim {

// A frame to send: its bytes stay the caller's.
struct FrameView {
    const uint8_t *data;
    size_t length;
};

// A received frame and its arrival time on the time-of-day clock (the
// kernel's receive timestamp where the port has one, else the time it was
// read; for a capture, its record's time).
struct RxFrame {
    Bytes data;
    int64_t realtime_ns = 0;
    bool kernel_timestamp = false;
};

struct PortStats {
    uint64_t sent = 0;            // frames the port took
    uint64_t send_failed = 0;     // frames it could not take
    uint64_t refused = 0;         // ... of them refused by the interface's queue, and dropped
    int last_errno = 0;           // why the latest of them could not be sent
    uint64_t received = 0;        // frames handed to the device
    bool have_kernel = false;     // the kernel's own counts below are known
    uint64_t kernel_packets = 0;  // PACKET_STATISTICS: packets the socket saw
    uint64_t kernel_drops = 0;    // ... and dropped (receive buffer full)
    uint64_t rx_ring_bytes = 0;   // the receive ring's size, where there is one
};

class Port {
  public:
    virtual ~Port() = default;
    virtual std::string name() const = 0;
    // Sends the frames in order; returns how many were taken (the rest
    // were not sent).
    virtual size_t send_batch(const FrameView *frames, size_t count) = 0;
    bool send(const uint8_t *data, size_t length)
    {
        FrameView v{data, length};
        return send_batch(&v, 1) == 1;
    }
    // Takes a frame to be sent with the next flush() (a port without a
    // batch sends it at once); false: not taken.
    virtual bool queue(const uint8_t *data, size_t length) { return send(data, length); }
    // Hands what queue() took to the link, in one go where the port can.
    // Returns how many of those frames the link refused (and dropped).
    virtual uint64_t flush() { return 0; }
    // From now on each frame sent carries a sequence number (0, 1, ...)
    // stamped at `offset` of the frame, the UDP checksum at
    // `checksum_offset` (0: none) amended. A port that cannot leaves the
    // frames as they are.
    virtual void stamp_sequence(size_t offset, size_t checksum_offset)
    {
        (void)offset;
        (void)checksum_offset;
    }
    virtual bool stamps_sequence() const { return false; }
    // 1: a frame in `frame`; 0: nothing within the timeout; -1: the port
    // is at its end (the wire closed, the capture read through).
    virtual int receive(RxFrame &frame, int timeout_ms) = 0;
    // The port's figures: the counts every port keeps, and the kernel's
    // where there is a socket.
    PortStats stats() const
    {
        PortStats s;
        s.sent = sent_.load();
        s.send_failed = failed_.load();
        s.refused = refused_.load();
        s.last_errno = last_errno_.load();
        s.received = received_.load();
        kernel_stats(s);
        return s;
    }
    // The frames sent and refused so far, cheap enough for every frame
    // (the thread that sends reads what it wrote).
    uint64_t sent_so_far() const { return sent_.load(std::memory_order_relaxed); }
    uint64_t refused_so_far() const { return refused_.load(std::memory_order_relaxed); }
    // Flushes and closes; throws RunError when written data was lost.
    virtual void close() {}

  protected:
    virtual void kernel_stats(PortStats &) const {}
    std::atomic<uint64_t> sent_{0}, failed_{0}, refused_{0}, received_{0};
    std::atomic<int> last_errno_{0};
};

// A port that only sends (the null device, a pcap being written): nothing
// ever arrives.
class SendOnlyPort : public Port {
  public:
    int receive(RxFrame &, int timeout_ms) override;
};

// One end of the in-memory wire (an AF_UNIX sequenced-packet socket):
// lossless and in order; a closed peer ends receive with -1.
std::unique_ptr<Port> open_wire_port(int fd);

struct PacketOptions {
    bool promiscuous = false;             // a PACKET_MR_PROMISC membership for the port's life
    uint32_t needed_mtu = 0;              // the largest frame to send, checked against the interface's MTU
    bool sends = true;                    // a transmit ring (frames of up to needed_mtu bytes)
    bool receives = true;                 // a receive ring
    bool qdisc_bypass = false;            // ... past the kernel's queueing layer
    bool filter = false;                  // receive only the flow's UDP frames (a BPF filter on the socket)
    uint32_t flow_src = 0, flow_dst = 0;  // the flow, host byte order
    uint16_t flow_sport = 0, flow_dport = 0;
    double rx_frames_per_second = 0;  // the receive ring holds a quarter of a second of these
    uint32_t rx_frame_length = 0;
    uint64_t rx_ring_bytes = 0;  // or exactly this much
};
// An AF_PACKET port bound to an interface of this network namespace:
// memory-mapped transmit and receive rings, kernel receive timestamps; it
// does not see its own transmissions. Throws UsageError (no such
// interface, needs root, MTU too small) or RunError.
std::unique_ptr<Port> open_packet_port(const std::string &ifname, const PacketOptions &options);

// Counts frames and drops them.
std::unique_ptr<Port> open_null_port();

// A nanosecond pcap (Ethernet) written to `fd`, which the caller made (a
// temporary file beside the target); the port owns it.
std::unique_ptr<Port> open_pcap_writer(int fd, const std::string &shown_name);

struct PcapRecord {
    int64_t realtime_ns;
    Bytes data;
};
// Reads a whole pcap (micro- or nanosecond, either byte order, Ethernet
// only). Throws UsageError for an unreadable or unsuitable file.
std::vector<PcapRecord> read_pcap(const std::string &path);
// Hands the records out one by one, then -1.
std::unique_ptr<Port> open_pcap_reader(std::vector<PcapRecord> records, const std::string &shown_name);

}  // namespace sim

#endif
