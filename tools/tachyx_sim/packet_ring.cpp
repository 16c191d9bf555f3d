// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: memory-mapped AF_PACKET rings and the flow's BPF filter.
// Runs in the device processes of tachyx-sim and in its tests; each ring
// is used by one thread at a time.
#include "tools/tachyx_sim/packet_ring.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::string errno_string(int e) { return std::strerror(e); }

// A socket of protocol 0 receives nothing until it is bound with a
// protocol: the filter and the ring are in place before the first frame.
int open_socket(const std::string &ifname, unsigned &index)
{
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
        throw RingError("iface:" + ifname + ": not a valid interface name", true);
    int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) {
        int e = errno;
        if (e == EPERM || e == EACCES)
            throw RingError("iface:" + ifname + ": raw sockets need root (CAP_NET_RAW); run as root", true);
        throw RingError("iface:" + ifname + ": socket: " + errno_string(e), false);
    }
    index = if_nametoindex(ifname.c_str());
    if (index == 0) {
        ::close(fd);
        throw RingError("iface:" + ifname + ": no such interface", true);
    }
    return fd;
}

[[noreturn]] void fail(int &fd, const std::string &what)
{
    int e = errno;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    throw RingError(what + ": " + errno_string(e), false);
}

void bind_to(int &fd, unsigned index, uint16_t protocol, const std::string &ifname)
{
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0)
        fail(fd, "iface:" + ifname + ": bind");
}

uint32_t load_status(const volatile uint32_t *status)
{
    return __atomic_load_n(const_cast<const uint32_t *>(status), __ATOMIC_ACQUIRE);
}

void store_status(volatile uint32_t *status, uint32_t value)
{
    __atomic_store_n(const_cast<uint32_t *>(status), value, __ATOMIC_RELEASE);
}

size_t page_size() { return size_t(::sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

// ------------------------------------------------------- filter assembly --

// Instructions with symbolic jump targets, resolved once the program is
// laid out. Every jump goes forward.
class Program {
  public:
    static constexpr int kNext = -1;
    int label()
    {
        targets_.push_back(-1);
        return int(targets_.size() - 1);
    }
    void place(int l) { targets_[size_t(l)] = int(code_.size()); }
    void stmt(uint16_t code, uint32_t k) { add(code, k, kNext, kNext); }
    void jump(uint16_t code, uint32_t k, int jt, int jf) { add(code, k, jt, jf); }
    std::vector<sock_filter> finish()
    {
        std::vector<sock_filter> out(code_.size());
        for (size_t i = 0; i < code_.size(); ++i) {
            out[i] = sock_filter{code_[i].code, 0, 0, code_[i].k};
            if (BPF_CLASS(code_[i].code) == BPF_JMP) {
                out[i].jt = offset(i, code_[i].jt);
                out[i].jf = offset(i, code_[i].jf);
            }
        }
        return out;
    }

  private:
    struct Insn {
        uint16_t code;
        uint32_t k;
        int jt, jf;
    };
    void add(uint16_t code, uint32_t k, int jt, int jf) { code_.push_back(Insn{code, k, jt, jf}); }
    uint8_t offset(size_t at, int l) const
    {
        if (l == kNext)
            return 0;
        int to = targets_[size_t(l)];
        int d = to - int(at) - 1;
        if (to < 0 || d < 0 || d > 255)
            throw std::logic_error("flow filter: a jump out of reach");
        return uint8_t(d);
    }
    std::vector<Insn> code_;
    std::vector<int> targets_;
};

constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthQinQ = 0x88A8;
constexpr uint16_t kEthQinQOld = 0x9100;
constexpr uint16_t kEthPppoeSession = 0x8864;
constexpr uint16_t kPppIpv4 = 0x0021;

// A PPPoE session header at `at`: version 1 type 1, code 0 (session data),
// PPP protocol IPv4; on to `ip`.
void match_pppoe(Program &p, uint32_t at, int ip, int reject)
{
    p.stmt(BPF_LD | BPF_B | BPF_ABS, at);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0x11, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, at + 1);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, at + 6);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, kPppIpv4, ip, reject);
}

// An IPv4 header at `at`: UDP, the flow's addresses, no later fragment,
// then the ports behind a header of any length.
void match_ipv4(Program &p, uint32_t at, const RingFlow &flow, int accept, int reject)
{
    p.stmt(BPF_LD | BPF_B | BPF_ABS, at);
    p.stmt(BPF_ALU | BPF_AND | BPF_K, 0xF0);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0x40, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, at + 9);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 17, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_W | BPF_ABS, at + 12);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, flow.src, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_W | BPF_ABS, at + 16);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, flow.dst, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, at + 6);
    p.jump(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, reject, Program::kNext);
    p.stmt(BPF_LDX | BPF_B | BPF_MSH, at);
    p.stmt(BPF_LD | BPF_H | BPF_IND, at);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, flow.sport, Program::kNext, reject);
    p.stmt(BPF_LD | BPF_H | BPF_IND, at + 2);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, flow.dport, accept, reject);
}

}  // namespace

std::vector<sock_filter> flow_filter(const RingFlow &flow)
{
    Program p;
    const int accept = p.label(), reject = p.label();
    // Where the walk over the types is: the offset of the next type field
    // and how many tags are behind (two at most; a tag the kernel took out
    // of the frame counts). The network header follows the type, or the
    // PPPoE session header 8 bytes later.
    struct Walk {
        uint32_t at;
        int depth;
        int l;
    };
    std::vector<Walk> walks{
        {12, 0, p.label()}, {12, 1, p.label()}, {16, 1, p.label()}, {16, 2, p.label()}, {20, 2, p.label()}};
    auto walk = [&](uint32_t at, int depth) {
        for (const Walk &w : walks)
            if (w.at == at && w.depth == depth)
                return w.l;
        throw std::logic_error("flow filter: no such walk");
    };
    struct Block {
        uint32_t at;
        int l;
    };
    std::vector<Block> pppoe{{14, p.label()}, {18, p.label()}, {22, p.label()}};
    std::vector<Block> ips{{14, p.label()}, {18, p.label()}, {22, p.label()}, {26, p.label()}, {30, p.label()}};
    auto at = [](const std::vector<Block> &blocks, uint32_t offset) {
        for (const Block &b : blocks)
            if (b.at == offset)
                return b.l;
        throw std::logic_error("flow filter: no such block");
    };

    p.stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT));
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, walk(12, 0), walk(12, 1));
    for (const Walk &w : walks) {
        p.place(w.l);
        p.stmt(BPF_LD | BPF_H | BPF_ABS, w.at);
        p.jump(BPF_JMP | BPF_JEQ | BPF_K, kEthIpv4, at(ips, w.at + 2), Program::kNext);
        if (w.depth == 0) {
            for (uint16_t tpid : {kEthVlan, kEthQinQ, kEthQinQOld})
                p.jump(BPF_JMP | BPF_JEQ | BPF_K, tpid, walk(w.at + 4, 1), Program::kNext);
        } else if (w.depth == 1) {
            p.jump(BPF_JMP | BPF_JEQ | BPF_K, kEthVlan, walk(w.at + 4, 2), Program::kNext);
        }
        p.jump(BPF_JMP | BPF_JEQ | BPF_K, kEthPppoeSession, at(pppoe, w.at + 2), reject);
    }

    for (const Block &b : pppoe) {
        p.place(b.l);
        match_pppoe(p, b.at, at(ips, b.at + 8), reject);
    }

    for (const Block &b : ips) {
        p.place(b.l);
        match_ipv4(p, b.at, flow, accept, reject);
    }
    p.place(accept);
    p.stmt(BPF_RET | BPF_K, 0x40000);  // the whole frame
    p.place(reject);
    p.stmt(BPF_RET | BPF_K, 0);
    return p.finish();
}

// ------------------------------------------------------------ transmit ---

namespace {

// Where the frame's bytes go in a transmit slot (no PACKET_TX_HAS_OFF).
constexpr size_t kTxData = TPACKET_ALIGN(sizeof(tpacket2_hdr));
// A refused frame is made this much longer than the MTU: the Ethernet
// header, the allowance for a VLAN tag and 4 bytes more.
constexpr size_t kDropExcess = 14 + 4 + 4;

unsigned interface_mtu(int fd, const std::string &ifname)
{
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    if (::ioctl(fd, SIOCGIFMTU, &ifr) != 0)
        return 0;
    return unsigned(ifr.ifr_mtu);
}

}  // namespace

TxRing::TxRing(const std::string &ifname, const TxRingOptions &o)
    : drop_refused_(o.drop_refused), stall_timeout_ms_(o.stall_timeout_ms)
{
    unsigned index = 0;
    fd_ = open_socket(ifname, index);
    mtu_ = interface_mtu(fd_, ifname);
    int version = TPACKET_V2;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_VERSION");
    // A frame the kernel refuses as malformed is skipped rather than
    // stopping the ring; queue() refuses what it can tell is too long.
    int one = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_LOSS, &one, sizeof one) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_LOSS");
    if (o.qdisc_bypass && ::setsockopt(fd_, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_QDISC_BYPASS");
    // A refused frame is dropped by making it longer than the interface
    // takes (below): its slot needs room for that.
    const size_t longest = drop_refused_ && mtu_ ? std::max<size_t>(o.max_frame, mtu_ + kDropExcess) : o.max_frame;
    frame_size_ = round_up(kTxData + std::max<size_t>(longest, 64), TPACKET_ALIGNMENT);
    block_size_ = round_up(std::max<size_t>(frame_size_, 1u << 18), page_size());
    per_block_ = block_size_ / frame_size_;
    size_t blocks = std::max<size_t>(1, o.ring_bytes / block_size_);
    slots_ = per_block_ * blocks;
    tpacket_req req{};
    req.tp_block_size = unsigned(block_size_);
    req.tp_block_nr = unsigned(blocks);
    req.tp_frame_size = unsigned(frame_size_);
    req.tp_frame_nr = unsigned(slots_);
    if (::setsockopt(fd_, SOL_PACKET, PACKET_TX_RING, &req, sizeof req) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_TX_RING");
    // The frames in flight are charged to the socket's send buffer.
    int size = int(std::min<size_t>(block_size_ * blocks * 2, size_t(1) << 30));
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    map_size_ = block_size_ * blocks;
    void *m = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED)
        fail(fd_, "iface:" + ifname + ": mmap of the transmit ring");
    map_ = static_cast<uint8_t *>(m);
    // Protocol 0: the socket sends and receives nothing.
    bind_to(fd_, index, 0, ifname);
}

TxRing::~TxRing()
{
    if (map_) {
        drain(stall_timeout_ms_);
        ::munmap(map_, map_size_);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

uint8_t *TxRing::slot(size_t i) const { return map_ + (i / per_block_) * block_size_ + (i % per_block_) * frame_size_; }

bool TxRing::kick()
{
    pending_ = 0;
    refused_now_ = false;
    ++stats_.kicks;
    for (;;) {
        ssize_t n = ::send(fd_, nullptr, 0, MSG_DONTWAIT);
        if (n >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == ENOBUFS) {
            // The interface's queue refused the frame at the kernel's
            // place in the ring; the kernel leaves it there to be offered
            // again and stops.
            ++stats_.refused;
            refused_now_ = true;
            return true;
        }
        if (errno == EAGAIN) {
            // The socket's send buffer is full: the frame stays queued
            // and goes with the next kick.
            ++stats_.busy;
            return true;
        }
        return false;
    }
}

// The refused frame is the first slot still waiting for the kernel. Made
// longer than the interface takes, it is skipped by the kernel at the next
// kick without a word (PACKET_LOSS) and its slot given back: dropped. Its
// type is set to IPv4 so that no allowance for a VLAN tag lets it through.
bool TxRing::drop_first_refused()
{
    while (unsent_ > 0) {
        auto *h = reinterpret_cast<tpacket2_hdr *>(slot(tail_));
        if (load_status(&h->tp_status) == TP_STATUS_SEND_REQUEST) {
            if (frame_size_ - kTxData < mtu_ + kDropExcess)
                return false;
            uint8_t *data = slot(tail_) + kTxData;
            data[12] = 0x08;
            data[13] = 0x00;
            h->tp_len = uint32_t(mtu_ + kDropExcess);
            return true;
        }
        tail_ = tail_ + 1 == slots_ ? 0 : tail_ + 1;
        --unsent_;
    }
    return false;
}

// Waits until the slot is free again, handing the kernel what it has not
// taken yet while it waits.
bool TxRing::wait_slot(uint8_t *frame, int timeout_ms)
{
    auto *h = reinterpret_cast<tpacket2_hdr *>(frame);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned round = 0;; ++round) {
        uint32_t s = load_status(&h->tp_status);
        if (s == TP_STATUS_AVAILABLE || s == TP_STATUS_WRONG_FORMAT)
            return true;
        if (!kick())
            return false;
        s = load_status(&h->tp_status);
        if (s == TP_STATUS_AVAILABLE || s == TP_STATUS_WRONG_FORMAT)
            return true;
        pollfd pfd{fd_, POLLOUT, 0};
        if (round >= 4) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
            if (ms >= timeout_ms)
                return false;
            ::poll(&pfd, 1, 1);
        } else {
            ::sched_yield();
        }
    }
}

bool TxRing::queue(const uint8_t *data, size_t length)
{
    // The kernel's own limit: the MTU and the Ethernet header, 4 more for
    // a tagged frame.
    const bool tagged =
        length >= 14 && ((data[12] == 0x81 && data[13] == 0x00) || (data[12] == 0x88 && data[13] == 0xA8));
    const size_t room = frame_size_ - kTxData;
    const size_t limit = mtu_ ? std::min(room, size_t(mtu_) + 14 + (tagged ? 4 : 0)) : room;
    if (length < 14 || length > limit) {
        ++stats_.rejected;
        return false;
    }
    uint8_t *frame = slot(head_);
    auto *h = reinterpret_cast<tpacket2_hdr *>(frame);
    if (load_status(&h->tp_status) != TP_STATUS_AVAILABLE && !wait_slot(frame, stall_timeout_ms_)) {
        ++stats_.rejected;
        return false;
    }
    std::memcpy(frame + kTxData, data, length);
    last_ = frame + kTxData;
    h->tp_len = uint32_t(length);
    store_status(&h->tp_status, TP_STATUS_SEND_REQUEST);
    head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
    ++pending_;
    unsent_ = std::min(unsent_ + 1, slots_);
    ++stats_.queued;
    return true;
}

bool TxRing::flush(uint64_t *refused)
{
    if (pending_ == 0)
        return true;
    bool ok = kick();
    uint64_t dropped = 0;
    // Each refusal stops the kernel at the refused frame: drop it and hand
    // the rest over again.
    while (ok && refused_now_ && drop_refused_ && drop_first_refused()) {
        ++dropped;
        ok = kick();
    }
    if (refused)
        *refused = dropped;
    return ok;
}

size_t TxRing::send_batch(const FrameRef *frames, size_t count)
{
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
        n += queue(frames[i].data, frames[i].length) ? 1 : 0;
    flush();
    return n;
}

bool TxRing::drain(int timeout_ms)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool busy = false;
        for (size_t i = 0; i < slots_ && !busy; ++i) {
            uint32_t s = load_status(&reinterpret_cast<tpacket2_hdr *>(slot(i))->tp_status);
            busy = s == TP_STATUS_SEND_REQUEST || s == TP_STATUS_SENDING;
        }
        if (!busy)
            return true;
        if (!kick())
            return false;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (ms >= timeout_ms)
            return false;
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 1);
    }
}

// ------------------------------------------------------------- receive ---

RxRingOptions rx_ring_for_rate(const RingFlow &flow, double frames_per_second, size_t frame_length, double hold_seconds)
{
    RxRingOptions o;
    o.flow = flow;
    // Each frame takes its header, the link address and alignment.
    const double per_frame = double(round_up(frame_length + 4, 16) + 80);
    double bytes = std::max(frames_per_second, 0.0) * per_frame * hold_seconds;
    bytes = std::clamp(bytes, double(32u << 20), double(512u << 20));
    o.block_size = 1u << 20;
    o.blocks = size_t(bytes / double(o.block_size) + 0.999);
    return o;
}

RxRingOptions rx_ring_of_size(const RingFlow &flow, size_t bytes)
{
    RxRingOptions o;
    o.flow = flow;
    o.block_size = 1u << 16;
    while (o.block_size < (1u << 20) && o.block_size * 8 <= bytes)
        o.block_size *= 2;
    o.blocks = std::max<size_t>(2, bytes / o.block_size);
    return o;
}

RxRing::RxRing(const std::string &ifname, const RxRingOptions &o)
{
    unsigned index = 0;
    fd_ = open_socket(ifname, index);
    if (o.filter) {
        std::vector<sock_filter> code = flow_filter(o.flow);
        sock_fprog prog{uint16_t(code.size()), code.data()};
        if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            fail(fd_, "iface:" + ifname + ": SO_ATTACH_FILTER");
    }
    int one = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_IGNORE_OUTGOING");
    // Stamped when the frame arrives, not when it is copied to the ring.
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
        fail(fd_, "iface:" + ifname + ": SO_TIMESTAMPNS");
    int version = TPACKET_V3;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_VERSION");
    block_size_ = round_up(std::max(o.block_size, size_t(1) << 16), page_size());
    blocks_ = std::max<size_t>(o.blocks, 2);
    tpacket_req3 req{};
    req.tp_block_size = unsigned(block_size_);
    req.tp_block_nr = unsigned(blocks_);
    req.tp_frame_size = 2048;  // only checked for alignment in TPACKET_V3
    req.tp_frame_nr = unsigned(block_size_ / 2048 * blocks_);
    req.tp_retire_blk_tov = unsigned(std::max(o.block_timeout_ms, 1));
    if (::setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        fail(fd_, "iface:" + ifname + ": PACKET_RX_RING");
    map_size_ = block_size_ * blocks_;
    void *m = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED)
        fail(fd_, "iface:" + ifname + ": mmap of the receive ring");
    map_ = static_cast<uint8_t *>(m);
    bind_to(fd_, index, ETH_P_ALL, ifname);
    if (o.promiscuous) {
        packet_mreq mr{};
        mr.mr_ifindex = int(index);
        mr.mr_type = PACKET_MR_PROMISC;
        if (::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
            ::munmap(map_, map_size_);
            map_ = nullptr;
            fail(fd_, "iface:" + ifname + ": promiscuous reception");
        }
    }
}

RxRing::~RxRing()
{
    if (map_)
        ::munmap(map_, map_size_);
    if (fd_ >= 0)
        ::close(fd_);
}

void RxRing::release_block()
{
    auto *bd = reinterpret_cast<tpacket_block_desc *>(map_ + block_ * block_size_);
    store_status(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL);
    holding_ = false;
    packet_ = nullptr;
    left_ = 0;
    block_ = block_ + 1 == blocks_ ? 0 : block_ + 1;
}

int RxRing::next(RxView &v, int timeout_ms)
{
    for (;;) {
        if (holding_ && left_ == 0)
            release_block();
        if (!holding_) {
            auto *bd = reinterpret_cast<tpacket_block_desc *>(map_ + block_ * block_size_);
            if ((load_status(&bd->hdr.bh1.block_status) & TP_STATUS_USER) == 0) {
                pollfd pfd{fd_, POLLIN | POLLERR, 0};
                int r = ::poll(&pfd, 1, timeout_ms);
                if (r < 0)
                    return errno == EINTR ? 0 : -1;
                if ((load_status(&bd->hdr.bh1.block_status) & TP_STATUS_USER) == 0)
                    return 0;
            }
            holding_ = true;
            left_ = bd->hdr.bh1.num_pkts;
            packet_ = left_ ? reinterpret_cast<uint8_t *>(bd) + bd->hdr.bh1.offset_to_first_pkt : nullptr;
            continue;
        }
        auto *h = reinterpret_cast<tpacket3_hdr *>(packet_);
        v.data = packet_ + h->tp_mac;
        v.length = h->tp_snaplen;
        v.wire_length = h->tp_len;
        v.realtime_ns = int64_t(h->tp_sec) * 1'000'000'000 + int64_t(h->tp_nsec);
        v.hardware_time = (h->tp_status & TP_STATUS_TS_RAW_HARDWARE) != 0;
        v.vlan_valid = (h->tp_status & TP_STATUS_VLAN_VALID) != 0;
        v.vlan_tci = uint16_t(h->hv1.tp_vlan_tci);
        v.vlan_tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) ? uint16_t(h->hv1.tp_vlan_tpid) : kEthVlan;
        --left_;
        packet_ = left_ ? packet_ + h->tp_next_offset : nullptr;
        return 1;
    }
}

void RxRing::copy_frame(const RxView &v, std::vector<uint8_t> &out)
{
    if (!v.vlan_valid || v.length < 12) {
        out.assign(v.data, v.data + v.length);
        return;
    }
    out.resize(v.length + 4);
    std::memcpy(out.data(), v.data, 12);
    out[12] = uint8_t(v.vlan_tpid >> 8);
    out[13] = uint8_t(v.vlan_tpid);
    out[14] = uint8_t(v.vlan_tci >> 8);
    out[15] = uint8_t(v.vlan_tci);
    std::memcpy(out.data() + 16, v.data + 12, v.length - 12);
}

RxRingStats RxRing::statistics()
{
    tpacket_stats_v3 st{};
    socklen_t len = sizeof st;
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
        // The kernel's packet count includes the dropped ones.
        total_.packets += st.tp_packets;
        total_.drops += st.tp_drops;
        total_.freezes += st.tp_freeze_q_cnt;
    }
    return total_;
}

}  // namespace sim
