// Test frames built from annotated fragments: each piece of bytes names the
// header it stands for. Multi-byte fields are written in network byte order.
#ifndef TACHYX_TESTS_FRAMES_H
#define TACHYX_TESTS_FRAMES_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"

namespace frames {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A type value as the parser's `type` argument: the 16-bit word exactly as
// it stands in a frame, whatever the host's byte order.
inline uint16_t wire16(uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t w;
    std::memcpy(&w, b, 2);
    return w;
}

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// The flow used by default: 10.0.0.1:5000 -> 10.0.0.2:6000.
struct Flow {
    uint32_t src = ip(10, 0, 0, 1);
    uint32_t dst = ip(10, 0, 0, 2);
    uint16_t sport = 5000;
    uint16_t dport = 6000;
};

// The flow key as the service core holds it: network byte order in memory.
inline tachyx_flow_key_t key_of(const Flow &f)
{
    Bytes b;
    put32(b, f.src);
    put32(b, f.dst);
    put16(b, f.sport);
    put16(b, f.dport);
    tachyx_flow_key_t k;
    std::memcpy(&k, b.data(), sizeof k);
    return k;
}

// The analyzer configuration naming the flow: IPv4 endpoints whose address is
// a host-order word at the start of addr, ports in host order.
inline tachyx_analyzer_cfg_t analyzer_cfg_of(const Flow &f, uint32_t dst_family = TACHYX_FAMILY_IPV4,
                                             uint32_t src_family = TACHYX_FAMILY_IPV4)
{
    tachyx_analyzer_cfg_t cfg{};
    cfg.dst.family = dst_family;
    std::memcpy(cfg.dst.addr, &f.dst, sizeof f.dst);
    cfg.dst.port = f.dport;
    cfg.src.family = src_family;
    std::memcpy(cfg.src.addr, &f.src, sizeof f.src);
    cfg.src.port = f.sport;
    return cfg;
}

inline Bytes eth(uint16_t type)  // destination, source, type
{
    Bytes b = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    put16(b, type);
    return b;
}
inline Bytes eth_switch_tagged(uint16_t type)  // addresses, 4-byte switch tag, type
{
    Bytes b = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    Bytes tag = {0xAA, 0xBB, 0xCC, 0xDD};
    b.insert(b.end(), tag.begin(), tag.end());
    put16(b, type);
    return b;
}
inline Bytes type_only(uint16_t type)
{
    Bytes b;
    put16(b, type);
    return b;
}
inline Bytes vlan(uint16_t next, uint16_t tci = 0x0064)  // 0x8100 / 0x88A8 / 0x888A body
{
    Bytes b;
    put16(b, tci);
    put16(b, next);
    return b;
}
inline Bytes pppoe(uint16_t ppp_proto)  // PPPoE session header (6) + PPP protocol (2)
{
    Bytes b = {0x11, 0x00, 0x12, 0x34};  // ver/type, code, session id
    put16(b, 0x0040);                    // length
    put16(b, ppp_proto);
    return b;
}
inline Bytes tag8874(uint16_t next)  // 4-byte tag, then the next type
{
    Bytes b = {0x01, 0x02, 0x03, 0x04};
    put16(b, next);
    return b;
}
// IPv4 (20 bytes) + UDP (8 bytes) headers.
inline Bytes ipv4_udp(const Flow &f, uint8_t proto = 17, uint16_t payload_len = 0)
{
    Bytes b = {0x45, 0x00};
    put16(b, uint16_t(28 + payload_len));
    put16(b, 0x1234);  // id
    put16(b, 0x0000);  // fragment
    b.push_back(64);   // ttl
    b.push_back(proto);
    put16(b, 0x0000);  // checksum, not checked
    put32(b, f.src);
    put32(b, f.dst);
    put16(b, f.sport);
    put16(b, f.dport);
    put16(b, uint16_t(8 + payload_len));
    put16(b, 0x0000);
    return b;
}
inline const char *kSignature = "STREAM.........";
// STREAM payload: signature, one free byte, copies, kbps, then `extra` bytes.
inline Bytes stream_payload(uint32_t copies, uint32_t kbps, size_t extra = 8)
{
    Bytes b(kSignature, kSignature + 15);
    b.push_back(0x00);
    put32(b, copies);
    put32(b, kbps);
    b.insert(b.end(), extra, 0x5A);
    return b;
}
inline Bytes plain_payload(size_t n = 32) { return Bytes(n, 0x42); }

// A full-size Ethernet STREAM frame of `total` bytes (padding after the rate).
inline Bytes eth_stream(const Flow &f, uint32_t copies, uint32_t kbps, size_t total = 64)
{
    Bytes head = cat({eth(0x0800), ipv4_udp(f, 17, 0), stream_payload(copies, kbps, 0)});
    if (head.size() < total)
        head.insert(head.end(), total - head.size(), 0x5A);
    return head;
}

}  // namespace frames

// ------------------------------------------------------------------------
// STREAM frames behind any link header, and expected kernel log lines.
namespace frames {

// A STREAM frame: `link` (link and encapsulation headers, the last type
// naming IPv4), the IPv4 and UDP headers of `f`, the STREAM payload, then
// 0x5A padding up to `total` bytes (no padding when the frame is longer).
inline Bytes stream_frame(const Bytes &link, const Flow &f, uint32_t copies, uint32_t kbps,
                          size_t total = 0)
{
    Bytes payload = stream_payload(copies, kbps, 0);
    size_t head = link.size() + 28 + payload.size();
    if (total > head)
        payload.insert(payload.end(), total - head, 0x5A);
    return cat({link, ipv4_udp(f, 17, uint16_t(payload.size())), payload});
}

}  // namespace frames

// Expected kernel log lines. A line of the layer's log registry is named by
// its level, the reporting function and the message text between the
// function's field and the colour reset; the line number of an error line
// matches any decimal number. Plain lines are printk texts given whole.
namespace loglines {

enum : int { kPlain = -1, kError = 0, kInfo = 2, kDebug = 3 };

// printf-style formatting of an expected text.
inline std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

struct Line {
    int level;
    std::string func;
    std::string text;
};

inline Line error(const std::string &func, const std::string &text) { return {kError, func, text}; }
inline Line info(const std::string &func, const std::string &text) { return {kInfo, func, text}; }
inline Line debug(const std::string &func, const std::string &text) { return {kDebug, func, text}; }
inline Line plain(const std::string &text) { return {kPlain, "", text}; }

inline std::string padded10(const std::string &func)
{
    return func.size() >= 10 ? func : func + std::string(10 - func.size(), ' ');
}

inline bool matches(const std::string &got, const Line &want, const std::string &module = "TACHYX")
{
    const std::string reset = "\033[0m\n";
    std::string head;
    switch (want.level) {
    case kPlain:
        return got == want.text;
    case kError: {
        head = "\033[0;33;41m[ERROR " + module + "] " + padded10(want.func) + ",";
        if (got.compare(0, head.size(), head) != 0)
            return false;
        size_t pos = head.size(), digits = 0;
        while (pos < got.size() && got[pos] >= '0' && got[pos] <= '9')
            ++pos, ++digits;
        return digits > 0 && got.substr(pos) == ": " + want.text + reset;
    }
    case kInfo:
        head = "\033[0;32m[INF " + module + "] ";
        break;
    case kDebug:
        head = "\033[0;35m[DBG " + module + "] ";
        break;
    default:
        return false;
    }
    return got == head + padded10(want.func) + ": " + want.text + reset;
}

// The text with escape and line-feed characters made visible.
inline std::string printable(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\033')
            out += "\\e";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

inline std::string printable(const Line &l)
{
    static const char *names[] = {"error", "notice", "info", "debug"};
    if (l.level == kPlain)
        return "plain \"" + printable(l.text) + "\"";
    return std::string(l.level >= 0 && l.level <= 3 ? names[l.level] : "?") + " " + l.func +
           ": \"" + printable(l.text) + "\"";
}

// Empty when `got` holds exactly those lines of `want` whose level is on
// (bit n of `levels_on` for registry level n; plain lines always), in order;
// otherwise both lists, for the failure message.
inline std::string compare(const std::vector<std::string> &got, const std::vector<Line> &want,
                           unsigned levels_on = 0xFu)
{
    std::vector<Line> shown;
    for (const auto &l : want)
        if (l.level == kPlain || (levels_on >> l.level & 1u))
            shown.push_back(l);
    bool same = got.size() == shown.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = matches(got[i], shown[i]);
    if (same)
        return "";
    std::string out = "log lines differ\n  expected:\n";
    for (const auto &l : shown)
        out += "    " + printable(l) + "\n";
    out += "  got:\n";
    for (const auto &g : got)
        out += "    \"" + printable(g) + "\"\n";
    return out;
}

}  // namespace loglines

// ------------------------------------------------------------------------
// Encapsulation stacks, prefixes and the stripped switch tag.
namespace frames {

// A UDP frame of the flow: `headers` are the bytes before the IPv4 header.
inline Bytes udp_frame(const Bytes &headers, const Flow &f, const Bytes &payload, uint8_t proto = 17)
{
    return cat({headers, ipv4_udp(f, proto, uint16_t(payload.size())), payload});
}

// The body of one encapsulation header whose type field names `next`:
// 0x8100, 0x88A8 and 0x888A take 4 bytes, 0x8874 6 bytes, 0x8864 8 bytes
// (PPPoE session header and PPP protocol).
inline Bytes encap_body(uint16_t type, uint16_t next)
{
    if (type == 0x8864)
        return pppoe(next);
    if (type == 0x8874)
        return tag8874(next);
    return vlan(next);
}
// The headers named by `types`, one after another, each naming the next one
// and the last naming `last`.
inline Bytes encaps(const std::vector<uint16_t> &types, uint16_t last)
{
    Bytes out;
    for (size_t i = 0; i < types.size(); ++i) {
        Bytes body = encap_body(types[i], i + 1 < types.size() ? types[i + 1] : last);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The first n bytes of a frame.
inline Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// A frame of kind TACHYX_L2_ETH_TAGGED without its 4-byte switch tag (bytes
// 12 to 15): what the frame becomes when the tag is stripped.
inline Bytes without_switch_tag(const Bytes &b)
{
    Bytes out(b.begin(), b.begin() + 12);
    out.insert(out.end(), b.begin() + 16, b.end());
    return out;
}

}  // namespace frames

#endif
