// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: an AF_PACKET socket on an interface: frames out with send(),
// in with recvmsg() and the kernel's receive timestamp, promiscuous
// reception through a packet-socket membership (dropped with the socket),
// the kernel's PACKET_STATISTICS. Opened in the supervisor or in a device
// process inside its network namespace; used by that device process.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/tachyx_sim/port.h"

namespace sim {

namespace {

constexpr size_t kMaxRecv = 65536;

class PacketPort : public Port {
public:
    PacketPort(const std::string &ifname, const PacketOptions &opt) : ifname_(ifname)
    {
        if (ifname.empty() || ifname.size() >= IFNAMSIZ)
            throw UsageError(fmt::format("iface:{}: not a valid interface name", ifname));
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (fd_ < 0) {
            if (errno == EPERM || errno == EACCES)
                throw UsageError(fmt::format("iface:{}: raw sockets need root (CAP_NET_RAW); run as root", ifname));
            throw RunError(fmt::format("iface:{}: socket: {}", ifname, errno_text(errno)));
        }
        index_ = int(if_nametoindex(ifname.c_str()));
        if (index_ == 0) {
            ::close(fd_);
            throw UsageError(fmt::format("iface:{}: no such interface", ifname));
        }
        if (opt.needed_mtu > 0) {
            ifreq ifr{};
            std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname.c_str());
            if (::ioctl(fd_, SIOCGIFMTU, &ifr) == 0) {
                // The MTU counts the bytes after the Ethernet header.
                const uint32_t fits = uint32_t(ifr.ifr_mtu) + 14;
                if (opt.needed_mtu > fits) {
                    ::close(fd_);
                    throw UsageError(fmt::format(
                        "iface:{}: MTU {} carries frames of up to {} bytes (with the 14-byte Ethernet header); "
                        "{}-byte frames do not fit (ip link set {} mtu {}, or a smaller --frame-size)",
                        ifname, ifr.ifr_mtu, fits, opt.needed_mtu, ifname, opt.needed_mtu - 14));
                }
            }
        }
        int one = 1;
#ifdef PACKET_IGNORE_OUTGOING
        ::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
#endif
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // The kernel takes a VLAN tag out of the frame into the packet's
        // metadata; the auxiliary data gives it back, and it is put back in
        // place, so that the device sees the frame as it was on the wire.
        ::setsockopt(fd_, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
        int size = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = index_;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
            int e = errno;
            ::close(fd_);
            throw RunError(fmt::format("iface:{}: bind: {}", ifname, errno_text(e)));
        }
        if (opt.promiscuous) {
            packet_mreq mr{};
            mr.mr_ifindex = index_;
            mr.mr_type = PACKET_MR_PROMISC;
            if (::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
                int e = errno;
                ::close(fd_);
                throw RunError(fmt::format("iface:{}: promiscuous reception: {}", ifname, errno_text(e)));
            }
        }
    }
    ~PacketPort() override { ::close(fd_); }  // the membership goes with the socket
    std::string name() const override { return ifname_; }
    size_t send_batch(const FrameView *frames, size_t count) override
    {
        for (size_t i = 0; i < count; ++i) {
            bool ok = false;
            for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
                ssize_t n = ::send(fd_, frames[i].data, frames[i].length, 0);
                if (n == ssize_t(frames[i].length)) {
                    ok = true;
                } else if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
                    ::usleep(50);
                } else {
                    last_errno_.store(errno);
                    break;
                }
            }
            if (!ok) {
                failed_.fetch_add(count - i, std::memory_order_relaxed);
                return i;
            }
            sent_.fetch_add(1, std::memory_order_relaxed);
        }
        return count;
    }
    int receive(RxFrame &frame, int timeout_ms) override
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, timeout_ms);
            if (r <= 0)
                return r < 0 && errno != EINTR ? -1 : 0;
            frame.data.resize(kMaxRecv);
            sockaddr_ll from{};
            iovec iov{frame.data.data(), frame.data.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(tpacket_auxdata))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0)
                return errno == EINTR || errno == EAGAIN ? 0 : -1;
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;  // our own transmission
            frame.data.resize(size_t(n));
            frame.kernel_timestamp = false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                    tpacket_auxdata aux;
                    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                    if ((aux.tp_status & TP_STATUS_VLAN_VALID) && frame.data.size() >= 12) {
                        const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
                        const uint8_t tag[4] = {uint8_t(tpid >> 8), uint8_t(tpid), uint8_t(aux.tp_vlan_tci >> 8),
                                                uint8_t(aux.tp_vlan_tci)};
                        frame.data.insert(frame.data.begin() + 12, tag, tag + 4);
                    }
                }
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    frame.realtime_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                    frame.kernel_timestamp = true;
                }
            }
            if (!frame.kernel_timestamp)
                frame.realtime_ns = realtime_ns();
            received_.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
    }
    PortStats stats() const override
    {
        PortStats s;
        s.sent = sent_.load();
        s.send_failed = failed_.load();
        s.last_errno = last_errno_.load();
        s.received = received_.load();
        tpacket_stats st{};
        socklen_t len = sizeof st;
        // The kernel's counts since the last call; they add up here.
        if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
            kernel_packets_ += st.tp_packets;
            kernel_drops_ += st.tp_drops;
            s.have_kernel = true;
        }
        s.kernel_packets = kernel_packets_;
        s.kernel_drops = kernel_drops_;
        return s;
    }

private:
    std::string ifname_;
    int fd_ = -1;
    int index_ = 0;
    std::atomic<int> last_errno_{0};
    std::atomic<uint64_t> sent_{0}, failed_{0}, received_{0};
    mutable uint64_t kernel_packets_ = 0, kernel_drops_ = 0;
};

}  // namespace

std::unique_ptr<Port> open_packet_port(const std::string &ifname, const PacketOptions &options)
{
    return std::make_unique<PacketPort>(ifname, options);
}

}  // namespace sim
