// Test frames built from annotated fragments: each piece of bytes names the
// header it stands for. Multi-byte fields are written in network byte order.
#ifndef TACHYX_TESTS_FRAMES_H
#define TACHYX_TESTS_FRAMES_H

#include <cstdint>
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

#endif
