// tachyx-sim: frame ports and pcap files.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "tools/tachyx_sim/sim.h"

namespace sim {

namespace {

// Both receivers grow their buffer to this before reading, then shrink it to what arrived.
constexpr size_t kMaxRecv = 65536;

// Returns 1 when the descriptor has something to read, 0 on a timeout or an interrupting signal,
// -1 on a poll error. A hang-up or socket error also gives 1, so the receive call that follows is
// the one to report it.
int wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    return 1;
}

class WirePort : public Port {
public:
    // Takes ownership of the descriptor: the destructor closes it, so the caller must not.
    explicit WirePort(int fd) : fd_(fd)
    {
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~WirePort() override { ::close(fd_); }
    bool send(const uint8_t *data, size_t length) override
    {
        // The wire is lossless: a full buffer makes the sender wait.
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would by default end the process. An interrupted call is repeated, while a short
            // send or another error gives false.
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n == ssize_t(length))
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }
    int recv(Bytes &frame, int timeout_ms) override
    {
        int r = wait_readable(fd_, timeout_ms);
        if (r <= 0)
            return r;
        frame.resize(kMaxRecv);
        ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
        // A result of zero counts as the end of the wire and gives -1, like a real error. EINTR
        // and EAGAIN give 0, so the caller sees them as a timeout.
        if (n <= 0)
            return n < 0 && (errno == EINTR || errno == EAGAIN) ? 0 : -1;
        frame.resize(size_t(n));
        return 1;
    }
    std::string name() const override { return "wire"; }

private:
    int fd_;
};

class PacketPort : public Port {
public:
    explicit PacketPort(const std::string &ifname) : ifname_(ifname)
    {
        // IFNAMSIZ includes the terminating zero, so a name may be at most one character shorter.
        if (ifname.empty() || ifname.size() >= IFNAMSIZ)
            throw UsageError(fmt::format("iface:{}: not a valid interface name", ifname));
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (fd_ < 0) {
            if (errno == EPERM || errno == EACCES)
                throw UsageError(fmt::format(
                    "iface:{}: raw sockets need root (CAP_NET_RAW); run as root", ifname));
            throw RunError(fmt::format("iface:{}: socket: {}", ifname, std::strerror(errno)));
        }
        unsigned index = if_nametoindex(ifname.c_str());
        // The destructor does not run when a constructor throws, so each failure after the socket
        // is opened closes it by hand.
        if (index == 0) {
            ::close(fd_);
            throw UsageError(fmt::format("iface:{}: no such interface", ifname));
        }
        // Asks the kernel not to hand back frames sent from this host. The result is not checked
        // and the option may be missing from the headers, so recv() filters such frames too.
        int one = 1;
#ifdef PACKET_IGNORE_OUTGOING
        ::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
#endif
        (void)one;
        int size = 8 << 20;
        // The FORCE variant may exceed the system's buffer limit but needs CAP_NET_ADMIN; if it is
        // refused, the plain option asks for as much as the limit allows.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = int(index);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
            // Saved first because close() may overwrite errno before the message is built.
            int e = errno;
            ::close(fd_);
            throw RunError(fmt::format("iface:{}: bind: {}", ifname, std::strerror(e)));
        }
        index_ = int(index);
    }
    ~PacketPort() override { ::close(fd_); }
    bool send(const uint8_t *data, size_t length) override
    {
        // A full transmit queue is retried, not waited on: 100 attempts with 50 µs sleeps give up
        // after at least 5 ms and return false.
        for (int attempt = 0; attempt < 100; ++attempt) {
            ssize_t n = ::send(fd_, data, length, 0);
            if (n == ssize_t(length))
                return true;
            if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
                ::usleep(50);
                continue;
            }
            return false;
        }
        return false;
    }
    int recv(Bytes &frame, int timeout_ms) override
    {
        for (;;) {
            int r = wait_readable(fd_, timeout_ms);
            if (r <= 0)
                return r;
            frame.resize(kMaxRecv);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, frame.data(), frame.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0)
                return errno == EINTR || errno == EAGAIN ? 0 : -1;
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;  // our own transmission
            frame.resize(size_t(n));
            return 1;
        }
    }
    std::string name() const override { return ifname_; }

private:
    std::string ifname_;
    int fd_ = -1;
    int index_ = 0;
};

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }

}  // namespace

std::unique_ptr<Port> wire_port(int fd) { return std::make_unique<WirePort>(fd); }
std::unique_ptr<Port> packet_port(const std::string &ifname) { return std::make_unique<PacketPort>(ifname); }

// ------------------------------------------------------------------ pcap --

namespace {

struct FileHeader {
    uint32_t magic;
    uint16_t major;
    uint16_t minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
struct RecordHeader {
    uint32_t sec;
    uint32_t frac;
    uint32_t incl;
    uint32_t orig;
};
// The structs are written to and read from the file as raw bytes, so padding would break the
// format.
static_assert(sizeof(FileHeader) == 24 && sizeof(RecordHeader) == 16, "pcap headers");

constexpr uint32_t kMagicUsec = 0xA1B2C3D4;
constexpr uint32_t kMagicNsec = 0xA1B23C4D;
constexpr uint32_t kPcapNg = 0x0A0D0D0A;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kSnapLen = 262144;

}  // namespace

PcapWriter::PcapWriter(const std::string &path) : path_(path)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        throw UsageError(fmt::format("pcap:{}: cannot write: {}", path, std::strerror(errno)));
    // Fields go out in host byte order; a reader tells the order from the magic. The nanosecond
    // magic must match the fraction that write() stores.
    FileHeader h{kMagicNsec, 2, 4, 0, 0, kSnapLen, kLinkEthernet};
    failed_ = std::fwrite(&h, sizeof h, 1, file_) != 1;
}

PcapWriter::~PcapWriter()
{
    if (file_)
        std::fclose(file_);
}

// Splits the time into seconds and nanoseconds: 1,500,000,001 ns becomes 1 and 500,000,001. A
// failed write is only remembered in failed_, and close() reports it.
void PcapWriter::write(int64_t realtime_ns, const uint8_t *data, size_t length)
{
    if (!file_)
        return;
    RecordHeader r{uint32_t(realtime_ns / 1'000'000'000), uint32_t(realtime_ns % 1'000'000'000),
                   uint32_t(length), uint32_t(length)};
    if (std::fwrite(&r, sizeof r, 1, file_) != 1 || std::fwrite(data, 1, length, file_) != length)
        failed_ = true;
}

void PcapWriter::close()
{
    if (!file_)
        return;
    // fclose comes first in the expression so that the file is closed even after an earlier
    // failure; it also flushes, so a full disk may show only here.
    bool bad = std::fclose(file_) != 0 || failed_;
    // Cleared before the throw, so the destructor or a second close() does not close the file
    // again.
    file_ = nullptr;
    if (bad)
        throw RunError(fmt::format("pcap:{}: writing failed", path_));
}

// Loads the whole capture into memory, in file order. A malformed or cut-off file throws
// UsageError and yields no records; a file with only the header gives an empty vector.
std::vector<PcapRecord> read_pcap(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw UsageError(fmt::format("pcap:{}: cannot read: {}", path, std::strerror(errno)));
    std::unique_ptr<FILE, int (*)(FILE *)> guard(f, std::fclose);
    FileHeader h{};
    if (std::fread(&h, sizeof h, 1, f) != 1)
        throw UsageError(fmt::format("pcap:{}: not a pcap file (too short)", path));
    bool swapped = false, nano = false;
    // The magic gives both byte order and time unit. Read as 0xD4C3B2A1, it matches only after
    // swapping, to 0xA1B2C3D4: swapped is true and nano false, so fractions are microseconds.
    if (h.magic == kMagicUsec || h.magic == kMagicNsec) {
        nano = h.magic == kMagicNsec;
    } else if (swap32(h.magic) == kMagicUsec || swap32(h.magic) == kMagicNsec) {
        swapped = true;
        nano = swap32(h.magic) == kMagicNsec;
    } else if (h.magic == kPcapNg) {
        throw UsageError(fmt::format(
            "pcap:{}: a pcapng file; convert it first (editcap -F pcap IN OUT)", path));
    } else {
        throw UsageError(fmt::format("pcap:{}: not a pcap file (magic 0x{:08x})", path, h.magic));
    }
    uint32_t link = swapped ? swap32(h.linktype) : h.linktype;
    uint16_t major = swapped ? swap16(h.major) : h.major;
    if (major != 2)
        throw UsageError(fmt::format("pcap:{}: unsupported pcap version {}", path, major));
    // Only the low 16 bits hold the link type; the upper bits can carry other flags and are
    // ignored.
    if ((link & 0xFFFF) != kLinkEthernet)
        throw UsageError(fmt::format("pcap:{}: not an Ethernet capture (link type {})", path, link & 0xFFFF));
    std::vector<PcapRecord> out;
    for (;;) {
        RecordHeader r{};
        size_t got = std::fread(&r, 1, sizeof r, f);
        // Ending exactly between two records is the normal end; 1 to 15 bytes of a header are an
        // error.
        if (got == 0)
            break;
        if (got != sizeof r)
            throw UsageError(fmt::format("pcap:{}: truncated record header after {} frames", path, out.size()));
        // The original length stays unswapped because nothing below reads it.
        if (swapped) {
            r.sec = swap32(r.sec);
            r.frac = swap32(r.frac);
            r.incl = swap32(r.incl);
        }
        // Checked before the buffer is allocated, so a corrupt length cannot demand gigabytes.
        if (r.incl > kSnapLen)
            throw UsageError(fmt::format("pcap:{}: record {} claims {} bytes", path, out.size() + 1, r.incl));
        // Times are kept in nanoseconds whatever the file's unit: a fraction of 250 in a
        // microsecond file becomes 250,000.
        PcapRecord rec{int64_t(r.sec), nano ? int64_t(r.frac) : int64_t(r.frac) * 1000, Bytes(r.incl)};
        if (r.incl && std::fread(rec.data.data(), 1, r.incl, f) != r.incl)
            throw UsageError(fmt::format("pcap:{}: truncated frame {}", path, out.size() + 1));
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace sim
