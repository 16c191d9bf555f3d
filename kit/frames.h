// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Frames built from annotated fragments: each piece of bytes names the
// header it stands for, with the header lengths, type values and STREAM
// layout of cpu/tachyx_wire.h. Multi-byte fields are written in network
// byte order. Used by the tests, the benchmarks, the fuzz harnesses and the
// tools; user space only.
//
// The fields the layer does not read (addresses, the IPv4 identification,
// the padding, the checksums) have fixed defaults that a caller may change
// with FrameStyle.
#ifndef TACHYX_KIT_FRAMES_H
#define TACHYX_KIT_FRAMES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cpu/tachyx_wire.h"
#include "kit/flow.h"

namespace frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using SwitchTag = std::array<uint8_t, TACHYX_SWITCH_TAG_BYTES>;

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
Bytes cat(std::initializer_list<Bytes> parts);

// A type value as the parser's `type` argument: the 16-bit word exactly as
// it stands in a frame, whatever the host's byte order.
uint16_t wire16(uint16_t v);

// ------------------------------------------------------------ defaults ---
constexpr Mac kDstMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kSrcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr SwitchTag kSwitchTag = {0xAA, 0xBB, 0xCC, 0xDD};
constexpr uint16_t kPppoeSession = 0x1234;
constexpr uint16_t kPppoeLength = 0x0040;

// The fields of the IPv4 and UDP headers that the layer does not read, and
// the padding byte of a STREAM frame.
struct FrameStyle {
    uint16_t ip_id = 0x1234;
    uint16_t ip_frag = 0x0000;  // flags and fragment offset
    uint8_t ttl = 64;
    uint8_t pad = 0x5A;
    bool checksums = false;  // IPv4 header and UDP checksums filled in (else 0)
};

// -------------------------------------------------------------- headers ---
// Ethernet: destination, source, type.
Bytes eth(uint16_t type, const Mac &dst = kDstMac, const Mac &src = kSrcMac);
// Ethernet with a switch tag between the source address and the type.
Bytes eth_switch_tagged(uint16_t type, const SwitchTag &tag = kSwitchTag, const Mac &dst = kDstMac,
                        const Mac &src = kSrcMac);
// A bare type field.
Bytes type_only(uint16_t type);
// 802.1Q, 802.1ad and the 4-byte tag 0x888A: TCI, next type.
Bytes vlan(uint16_t next, uint16_t tci = 0x0064);
// PPPoE session header (version/type, code, session, length) and the PPP
// protocol field.
Bytes pppoe(uint16_t ppp_proto, uint16_t session = kPppoeSession, uint16_t length = kPppoeLength);
// The tag TACHYX_TYPE_TAG_8874: 4 bytes of tag, then the next type.
Bytes tag8874(uint16_t next);
// The body of one encapsulation header of type `type` whose type field
// names `next`: pppoe for TACHYX_TYPE_PPPOE_SESSION, tag8874 for
// TACHYX_TYPE_TAG_8874, vlan for any other type.
Bytes encap_body(uint16_t type, uint16_t next);
// The headers named by `types`, one after another, each naming the next one
// and the last naming `last`.
Bytes encaps(const std::vector<uint16_t> &types, uint16_t last);

// IPv4 (20 bytes) and UDP (8 bytes) headers of the flow, for a UDP payload
// of payload_len bytes. Checksums are left 0 here: see fill_checksums.
Bytes ipv4_udp(const Flow &f, uint8_t proto = TACHYX_IP_PROTO_UDP, uint16_t payload_len = 0,
               const FrameStyle &style = {});

// ------------------------------------------------------------- payloads ---
// STREAM payload: signature, one free byte, copies, kbps, then `extra`
// bytes of padding.
Bytes stream_payload(uint32_t copies, uint32_t kbps, size_t extra = 8, uint8_t pad = 0x5A);
inline Bytes plain_payload(size_t n = 32) { return Bytes(n, 0x42); }

// ---------------------------------------------------------------- frames ---
// A UDP frame of the flow: `headers` are the bytes before the IPv4 header.
Bytes udp_frame(const Bytes &headers, const Flow &f, const Bytes &payload, uint8_t proto = TACHYX_IP_PROTO_UDP);
// A STREAM frame: `link` (link and encapsulation headers, the last type
// naming IPv4), the IPv4 and UDP headers of `f`, the STREAM payload, then
// padding up to `total` bytes (no padding when the frame is longer).
Bytes stream_frame(const Bytes &link, const Flow &f, uint32_t copies, uint32_t kbps, size_t total = 0,
                   const FrameStyle &style = {});
// An Ethernet STREAM frame of `total` bytes (padding after the rate).
Bytes eth_stream(const Flow &f, uint32_t copies, uint32_t kbps, size_t total = 64);

// The first n bytes of a frame.
Bytes prefix(const Bytes &b, size_t n);
// A frame of kind TACHYX_L2_ETH_TAGGED without its switch tag: what the
// frame becomes when the tag is stripped.
Bytes without_switch_tag(const Bytes &b);

// ------------------------------------------------------------ checksums ---
// The ones' complement sum of the 16-bit words of `data`, folded and
// complemented: the IPv4 header checksum when run over a header whose
// checksum field is 0 (and 0 over a header whose checksum is right).
uint16_t ipv4_checksum(const uint8_t *data, size_t length);
// Fills in the IPv4 header checksum and the UDP checksum (over the pseudo
// header, the UDP header and the payload up to the UDP length) of the IPv4
// packet that starts at `ip_at`.
void fill_checksums(Bytes &frame, size_t ip_at);

}  // namespace frames

#endif
