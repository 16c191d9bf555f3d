// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the stream's frames, its flow key and the analyzer's view of
// the flow. Runs in the device processes.
#include "tools/tachyx_sim/frames.h"

#include <arpa/inet.h>

#include <cstring>

#include "cpu/tachyx_wire.h"

namespace sim {

namespace {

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

// The ones'-complement sum of 16-bit words.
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

// The 4-byte switch tag that a trigger of --encap tagged carries; the layer
// does not read it.
constexpr uint8_t kSwitchTag[TACHYX_SWITCH_TAG_BYTES] = {0x00, 0x00, 0x10, 0x01};

}  // namespace

tachyx_flow_key_t flow_key(const Flow &flow)
{
    tachyx_flow_key_t k{};
    k.src_addr = htonl(flow.src);
    k.dst_addr = htonl(flow.dst);
    k.src_port = htons(flow.sport);
    k.dst_port = htons(flow.dport);
    return k;
}

tachyx_analyzer_cfg_t analyzer_config(const Flow &flow)
{
    tachyx_analyzer_cfg_t a{};
    a.dst.family = TACHYX_FAMILY_IPV4;
    std::memcpy(a.dst.addr, &flow.dst, 4);
    a.dst.port = flow.dport;
    a.src.family = TACHYX_FAMILY_IPV4;
    std::memcpy(a.src.addr, &flow.src, 4);
    a.src.port = flow.sport;
    return a;
}

Bytes build_frame(const Config &cfg, bool trigger)
{
    Bytes b(cfg.dst_mac.begin(), cfg.dst_mac.end());
    b.insert(b.end(), cfg.src_mac.begin(), cfg.src_mac.end());
    if (trigger && cfg.encap.kind == EncapKind::Tagged)
        b.insert(b.end(), kSwitchTag, kSwitchTag + sizeof kSwitchTag);
    const size_t ip_length = cfg.frame_size - cfg.encap.l2_length();
    switch (cfg.encap.kind) {
    case EncapKind::Eth:
    case EncapKind::Tagged: put16(b, TACHYX_TYPE_IPV4); break;
    case EncapKind::Vlan:
        put16(b, TACHYX_TYPE_8021Q);
        put16(b, cfg.encap.vid);
        put16(b, TACHYX_TYPE_IPV4);
        break;
    case EncapKind::QinQ:
        put16(b, TACHYX_TYPE_8021AD);
        put16(b, cfg.encap.svid);
        put16(b, TACHYX_TYPE_8021Q);
        put16(b, cfg.encap.cvid);
        put16(b, TACHYX_TYPE_IPV4);
        break;
    case EncapKind::Pppoe:
        put16(b, TACHYX_TYPE_PPPOE_SESSION);
        b.push_back(0x11);  // version 1, type 1
        b.push_back(0x00);  // code: session data
        put16(b, cfg.encap.session);
        put16(b, uint16_t(ip_length + 2));  // the PPP protocol field and the IPv4 packet
        put16(b, TACHYX_TYPE_PPP_IPV4);
        break;
    }
    const size_t ip = b.size();
    b.push_back(0x45);
    b.push_back(0x00);
    put16(b, uint16_t(ip_length));
    put16(b, 0x0001);  // identification
    put16(b, 0x4000);  // don't fragment
    b.push_back(64);   // time to live
    b.push_back(TACHYX_IP_PROTO_UDP);
    put16(b, 0);  // checksum, below
    put32(b, cfg.flow.src);
    put32(b, cfg.flow.dst);
    set16(b, ip + 10, fold(sum16(&b[ip], TACHYX_IPV4_HEADER_BYTES, 0)));
    const size_t udp = b.size();
    const uint16_t udp_length = uint16_t(ip_length - TACHYX_IPV4_HEADER_BYTES);
    put16(b, cfg.flow.sport);
    put16(b, cfg.flow.dport);
    put16(b, udp_length);
    put16(b, 0);  // checksum, below
    const size_t payload = b.size();
    b.insert(b.end(), TACHYX_STREAM_SIGNATURE, TACHYX_STREAM_SIGNATURE + TACHYX_STREAM_SIGNATURE_BYTES);
    b.resize(payload + TACHYX_STREAM_COPIES_OFFSET, 0x00);
    put32(b, cfg.copies);
    put32(b, cfg.kbps);
    b.resize(udp + udp_length, 0x00);
    // UDP checksum over the pseudo header, the header and the payload.
    uint8_t pseudo[12];
    std::memcpy(pseudo, &b[ip + TACHYX_IPV4_SRC_OFFSET], 8);
    pseudo[8] = 0;
    pseudo[9] = TACHYX_IP_PROTO_UDP;
    pseudo[10] = uint8_t(udp_length >> 8);
    pseudo[11] = uint8_t(udp_length);
    uint16_t c = fold(sum16(&b[udp], udp_length, sum16(pseudo, 12, 0)));
    set16(b, udp + 6, c == 0 ? 0xFFFF : c);
    return b;
}

}  // namespace sim
