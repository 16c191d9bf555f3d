// tachyx-sim: options, frames and the token-bucket arithmetic.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tools/tachyx_sim/sim.h"

namespace sim {

namespace {

// A decimal number within [lo, hi], or UsageError naming `what`.
uint32_t parse_number(const std::string &text, uint32_t lo, uint32_t hi, const std::string &what)
{
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(fmt::format("{}: '{}' is not a number", what, text));
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        throw UsageError(fmt::format("{}: {} is out of range {}..{}", what, text, lo, hi));
    return static_cast<uint32_t>(v);
}

uint32_t parse_ipv4(const std::string &text, const std::string &what)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw UsageError(fmt::format("{}: '{}' is not an IPv4 address", what, text));
    return ntohl(a.s_addr);
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// The ones'-complement sum of 16-bit words, folded.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

constexpr uint8_t kDstMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr uint8_t kSrcMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// The 4-byte switch tag that a trigger of --encap tagged carries; the layer
// does not read it.
constexpr uint8_t kSwitchTag[4] = {0x00, 0x00, 0x10, 0x01};
const char kSignature[] = "STREAM.........";

}  // namespace

std::string ipv4_text(uint32_t a)
{
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string Flow::text() const
{
    return fmt::format("{}:{},{}:{}", ipv4_text(src), sport, ipv4_text(dst), dport);
}

Flow parse_flow(const std::string &text)
{
    const std::string what = "--flow";
    size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        throw UsageError(fmt::format("{}: expected SRC:PORT,DST:PORT, got '{}'", what, text));
    auto endpoint = [&](const std::string &part, uint32_t &addr, uint16_t &port) {
        size_t colon = part.rfind(':');
        if (colon == std::string::npos)
            throw UsageError(fmt::format("{}: '{}' has no :PORT (expected SRC:PORT,DST:PORT)", what, part));
        addr = parse_ipv4(part.substr(0, colon), what);
        port = static_cast<uint16_t>(parse_number(part.substr(colon + 1), 1, 65535, what + " port"));
    };
    Flow f;
    endpoint(text.substr(0, comma), f.src, f.sport);
    endpoint(text.substr(comma + 1), f.dst, f.dport);
    return f;
}

Encap parse_encap(const std::string &text)
{
    const std::string what = "--encap";
    Encap e;
    size_t colon = text.find(':');
    std::string kind = text.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool has_arg = colon != std::string::npos;
    if (kind == "eth" || kind == "tagged") {
        if (has_arg)
            throw UsageError(fmt::format("{}: '{}' takes no argument", what, kind));
        e.kind = kind == "eth" ? EncapKind::Eth : EncapKind::Tagged;
    } else if (kind == "vlan") {
        if (!has_arg)
            throw UsageError(what + ": vlan needs an ID (vlan:ID)");
        e.kind = EncapKind::Vlan;
        e.vid = static_cast<uint16_t>(parse_number(arg, 1, 4094, what + " vlan ID"));
    } else if (kind == "qinq") {
        size_t comma = arg.find(',');
        if (!has_arg || comma == std::string::npos)
            throw UsageError(what + ": qinq needs two IDs (qinq:SVID,CVID)");
        e.kind = EncapKind::QinQ;
        e.svid = static_cast<uint16_t>(parse_number(arg.substr(0, comma), 1, 4094, what + " qinq SVID"));
        e.cvid = static_cast<uint16_t>(parse_number(arg.substr(comma + 1), 1, 4094, what + " qinq CVID"));
    } else if (kind == "pppoe") {
        if (!has_arg)
            throw UsageError(what + ": pppoe needs a session ID (pppoe:SESSION)");
        e.kind = EncapKind::Pppoe;
        e.session = static_cast<uint16_t>(parse_number(arg, 1, 65534, what + " PPPoE session"));
    } else {
        throw UsageError(fmt::format(
            "{}: unknown encapsulation '{}' (eth, tagged, vlan:ID, qinq:SVID,CVID, pppoe:SESSION)", what, text));
    }
    return e;
}

std::string Encap::text() const
{
    switch (kind) {
    case EncapKind::Eth: return "eth";
    case EncapKind::Tagged: return "tagged";
    case EncapKind::Vlan: return fmt::format("vlan:{}", vid);
    case EncapKind::QinQ: return fmt::format("qinq:{},{}", svid, cvid);
    case EncapKind::Pppoe: return fmt::format("pppoe:{}", session);
    }
    return "?";
}

std::string Encap::describe() const
{
    switch (kind) {
    case EncapKind::Eth: return "Ethernet";
    case EncapKind::Tagged:
        return "Ethernet; the trigger carries a 4-byte switch tag (link kind 1), the stream leaves without it";
    case EncapKind::Vlan: return fmt::format("Ethernet, 802.1Q VLAN {}", vid);
    case EncapKind::QinQ: return fmt::format("Ethernet, 802.1ad S-VLAN {}, 802.1Q C-VLAN {}", svid, cvid);
    case EncapKind::Pppoe: return fmt::format("Ethernet, PPPoE session {}", session);
    }
    return "?";
}

size_t Encap::l2_length() const
{
    switch (kind) {
    case EncapKind::Eth:
    case EncapKind::Tagged: return 14;
    case EncapKind::Vlan: return 18;
    case EncapKind::QinQ: return 22;
    case EncapKind::Pppoe: return 22;  // Ethernet 14, PPPoE 6, PPP protocol 2
    }
    return 14;
}

size_t min_frame_size(const Encap &encap)
{
    return encap.l2_length() + 20 + 8 + kStreamFields;
}

uint32_t Config::trigger_length() const
{
    return frame_size + (encap.kind == EncapKind::Tagged ? 4 : 0);
}

uint16_t Config::trigger_kind() const
{
    return encap.kind == EncapKind::Tagged ? TACHYX_L2_ETH_TAGGED : TACHYX_L2_ETH;
}

void validate(const Config &cfg)
{
    size_t lo = min_frame_size(cfg.encap);
    if (cfg.frame_size < lo || cfg.frame_size > kMaxFrame)
        throw UsageError(fmt::format(
            "--frame-size: {} is out of range {}..{} for --encap {} (headers and the STREAM fields take {})",
            cfg.frame_size, lo, kMaxFrame, cfg.encap.text(), lo));
    if (cfg.time_limit < 0)
        throw UsageError("--time-limit: must not be negative");
    if (cfg.duration <= 0)
        throw UsageError("--duration: must be above 0");
}

tachyx_flow_key_t flow_key(const Flow &flow)
{
    tachyx_flow_key_t k{};
    k.src_addr = htonl(flow.src);
    k.dst_addr = htonl(flow.dst);
    k.src_port = htons(flow.sport);
    k.dst_port = htons(flow.dport);
    return k;
}

uint16_t ipv4_checksum(const uint8_t *header, size_t length)
{
    return fold(sum16(header, length, 0));
}

Bytes build_frame(const Config &cfg, bool trigger)
{
    Bytes b(kDstMac, kDstMac + 6);
    b.insert(b.end(), kSrcMac, kSrcMac + 6);
    if (trigger && cfg.encap.kind == EncapKind::Tagged)
        b.insert(b.end(), kSwitchTag, kSwitchTag + 4);
    const size_t ip_length = cfg.frame_size - cfg.encap.l2_length();
    switch (cfg.encap.kind) {
    case EncapKind::Eth:
    case EncapKind::Tagged: put16(b, 0x0800); break;
    case EncapKind::Vlan:
        put16(b, 0x8100);
        put16(b, cfg.encap.vid);
        put16(b, 0x0800);
        break;
    case EncapKind::QinQ:
        put16(b, 0x88A8);
        put16(b, cfg.encap.svid);
        put16(b, 0x8100);
        put16(b, cfg.encap.cvid);
        put16(b, 0x0800);
        break;
    case EncapKind::Pppoe:
        put16(b, 0x8864);
        b.push_back(0x11);  // version 1, type 1
        b.push_back(0x00);  // code: session data
        put16(b, cfg.encap.session);
        put16(b, uint16_t(ip_length + 2));  // the PPP protocol field and the IPv4 packet
        put16(b, 0x0021);                   // PPP: IPv4
        break;
    }
    const size_t ip = b.size();
    b.push_back(0x45);
    b.push_back(0x00);
    put16(b, uint16_t(ip_length));
    put16(b, 0x0001);  // identification
    put16(b, 0x4000);  // don't fragment
    b.push_back(64);   // time to live
    b.push_back(17);   // UDP
    put16(b, 0);       // checksum, below
    put32(b, cfg.flow.src);
    put32(b, cfg.flow.dst);
    set16(b, ip + 10, ipv4_checksum(&b[ip], 20));
    const size_t udp = b.size();
    const uint16_t udp_length = uint16_t(ip_length - 20);
    put16(b, cfg.flow.sport);
    put16(b, cfg.flow.dport);
    put16(b, udp_length);
    put16(b, 0);  // checksum, below
    b.insert(b.end(), kSignature, kSignature + 15);
    b.push_back(0x00);
    put32(b, cfg.copies);
    put32(b, cfg.kbps);
    b.resize(udp + udp_length, 0x00);
    // UDP checksum over the pseudo header, the header and the payload.
    uint8_t pseudo[12];
    std::memcpy(pseudo, &b[ip + 12], 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    pseudo[10] = uint8_t(udp_length >> 8);
    pseudo[11] = uint8_t(udp_length);
    uint16_t c = fold(sum16(&b[udp], udp_length, sum16(pseudo, 12, 0)));
    set16(b, udp + 6, c == 0 ? 0xFFFF : c);
    return b;
}

Pacing plan(const Config &cfg)
{
    Pacing p{};
    p.product = uint64_t(cfg.kbps) * 125;
    p.tokens = uint32_t(cfg.kbps * 125u) / kTicksPerSecond;
    uint32_t size = p.tokens + kBurstBytes;
    p.bucket_size = size < kBucketFloor ? kBucketFloor : size;
    p.total_length = cfg.total_length();
    const uint32_t total = p.total_length;
    const uint64_t paid = total == 0 ? cfg.copies : p.bucket_size / total;
    p.first_tick = uint32_t(std::min<uint64_t>(cfg.copies, paid));

    const std::string cost = fmt::format("total_length {} = frame {} + PHY overhead {}", total,
                                         cfg.frame_size, cfg.phy_overhead);
    if (cfg.copies == 0) {
        p.finishes = true;
        p.ticks = 1;
    } else if (total > p.bucket_size) {
        p.finishes = false;
        p.arithmetic = fmt::format(
            "a frame costs {} bytes, but the bucket holds only {} (tokens {} + burst {}, at least {}): "
            "no frame is ever sent",
            cost, p.bucket_size, p.tokens, kBurstBytes, kBucketFloor);
    } else if (p.tokens == 0 && p.first_tick < cfg.copies) {
        p.finishes = false;
        std::string tokens =
            p.product > 0xFFFFFFFFull
                ? fmt::format("{} x 125 = {} wraps at 2^32 to {}, and {} / {} = 0", cfg.kbps, p.product,
                              uint32_t(p.product), uint32_t(p.product), kTicksPerSecond)
                : fmt::format("{} x 125 / {} = 0", cfg.kbps, kTicksPerSecond);
        p.arithmetic = fmt::format(
            "--kbps {} gives tokens = {} bytes per tick, so only the first bucket of {} bytes is spent: "
            "it pays for {} of {} frames ({} bytes each, {})",
            cfg.kbps, tokens, p.bucket_size, p.first_tick, cfg.copies, total, cost);
    } else {
        p.finishes = true;
        // The thread's tick, repeated: refill, then send what the bucket pays for.
        uint64_t left = cfg.copies, level = p.bucket_size, ticks = 0;
        constexpr uint64_t kExact = 20'000'000;
        while (left > 0 && ticks < kExact) {
            ++ticks;
            level = std::min<uint64_t>(p.bucket_size, level + p.tokens);
            uint64_t n = total == 0 ? left : std::min<uint64_t>(left, level / total);
            level -= n * total;
            left -= n;
        }
        if (left > 0)  // a very long run: the average rate is close enough
            ticks += (left * total + p.tokens - 1) / p.tokens;
        p.ticks = ticks;
    }
    p.seconds = double(p.ticks) * kTickUsec / 1e6;
    return p;
}

double time_limit(const Config &cfg, const Pacing &p)
{
    if (cfg.time_limit > 0)
        return cfg.time_limit;
    if (!p.finishes)
        return 2.0;
    return std::max(5.0, 2 * p.seconds + 3);
}

}  // namespace sim
