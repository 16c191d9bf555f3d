// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Frame builders and checksums of the host-side kit (kit/frames.h); user
// space only.
#include "kit/frames.h"

#include <cstring>

namespace frames {

// Builds frames by appending fragments to byte vectors: link and encapsulation headers, then the
// IPv4 and UDP headers, then the payload. A link header carries the type of what follows it, so
// callers chain those values themselves or let encaps do it. stream_frame settles the payload size
// before the length fields are written, and checksums come last because they cover finished bytes.
static_assert(sizeof(TACHYX_STREAM_SIGNATURE) - 1 == TACHYX_STREAM_SIGNATURE_BYTES, "the signature's length");

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Going through memory keeps the byte order: 0x0800 becomes bytes 08 00, which a little-endian
// host reads back as 0x0008.
uint16_t wire16(uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t w;
    std::memcpy(&w, b, 2);
    return w;
}

Bytes eth(uint16_t type, const Mac &dst, const Mac &src)
{
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, type);
    return b;
}

Bytes eth_switch_tagged(uint16_t type, const SwitchTag &tag, const Mac &dst, const Mac &src)
{
    Bytes b = eth(type, dst, src);
    b.insert(b.begin() + TACHYX_ETH_ADDRS_BYTES, tag.begin(), tag.end());
    return b;
}

Bytes type_only(uint16_t type)
{
    Bytes b;
    put16(b, type);
    return b;
}

Bytes vlan(uint16_t next, uint16_t tci)
{
    Bytes b;
    put16(b, tci);
    put16(b, next);
    return b;
}

Bytes pppoe(uint16_t ppp_proto, uint16_t session, uint16_t length)
{
    Bytes b = {0x11, 0x00};  // version 1, type 1; code: session data
    put16(b, session);
    put16(b, length);
    put16(b, ppp_proto);
    return b;
}

Bytes tag8874(uint16_t next)
{
    Bytes b = {0x01, 0x02, 0x03, 0x04};
    put16(b, next);
    return b;
}

Bytes encap_body(uint16_t type, uint16_t next)
{
    if (type == TACHYX_TYPE_PPPOE_SESSION)
        return pppoe(next);
    if (type == TACHYX_TYPE_TAG_8874)
        return tag8874(next);
    return vlan(next);
}

Bytes encaps(const std::vector<uint16_t> &types, uint16_t last)
{
    Bytes out;
    for (size_t i = 0; i < types.size(); ++i) {
        // Types {A, B} with last L give the body of A naming B, then the body of B naming L. A
        // itself is not written, so the header placed before this result must name it. An empty
        // list gives no bytes.
        Bytes body = encap_body(types[i], i + 1 < types.size() ? types[i + 1] : last);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

Bytes ipv4_udp(const Flow &f, uint8_t proto, uint16_t payload_len, const FrameStyle &style)
{
    Bytes b = {0x45, 0x00};  // version 4, 5 words; no service class
    // The total length counts both headers: 16 payload bytes give 44 here and 24 in the UDP
    // length. Payloads above 65507 bytes would wrap this 16-bit field.
    put16(b, uint16_t(TACHYX_IPV4_TO_PAYLOAD + payload_len));
    put16(b, style.ip_id);
    put16(b, style.ip_frag);
    b.push_back(style.ttl);
    b.push_back(proto);
    put16(b, 0x0000);  // header checksum
    put32(b, f.src);
    put32(b, f.dst);
    put16(b, f.sport);
    put16(b, f.dport);
    put16(b, uint16_t(TACHYX_UDP_HEADER_BYTES + payload_len));
    put16(b, 0x0000);  // UDP checksum
    return b;
}

Bytes stream_payload(uint32_t copies, uint32_t kbps, size_t extra, uint8_t pad)
{
    const char *sig = TACHYX_STREAM_SIGNATURE;
    Bytes b(sig, sig + TACHYX_STREAM_SIGNATURE_BYTES);
    b.resize(TACHYX_STREAM_COPIES_OFFSET, 0x00);  // the byte the layer does not read
    put32(b, copies);
    put32(b, kbps);
    b.insert(b.end(), extra, pad);
    return b;
}

Bytes udp_frame(const Bytes &headers, const Flow &f, const Bytes &payload, uint8_t proto)
{
    return cat({headers, ipv4_udp(f, proto, uint16_t(payload.size())), payload});
}

Bytes stream_frame(const Bytes &link, const Flow &f, uint32_t copies, uint32_t kbps, size_t total,
                   const FrameStyle &style)
{
    Bytes payload = stream_payload(copies, kbps, 0);
    const size_t head = link.size() + TACHYX_IPV4_TO_PAYLOAD + payload.size();
    // Padding joins the payload before the headers are built, so the IPv4 and UDP lengths include
    // it. The comparison also keeps the unsigned subtraction from wrapping.
    if (total > head)
        payload.insert(payload.end(), total - head, style.pad);
    Bytes frame = cat({link, ipv4_udp(f, TACHYX_IP_PROTO_UDP, uint16_t(payload.size()), style), payload});
    if (style.checksums)
        fill_checksums(frame, link.size());
    return frame;
}

Bytes eth_stream(const Flow &f, uint32_t copies, uint32_t kbps, size_t total)
{
    Bytes head = cat({eth(TACHYX_TYPE_IPV4), ipv4_udp(f, TACHYX_IP_PROTO_UDP, 0), stream_payload(copies, kbps, 0)});
    if (head.size() < total)
        head.insert(head.end(), total - head.size(), 0x5A);
    return head;
}

// n must not exceed b.size(), as the range is not checked.
Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// Undoes the insertion made by eth_switch_tagged; the frame must be long enough to hold both
// addresses and the tag.
Bytes without_switch_tag(const Bytes &b)
{
    Bytes out(b.begin(), b.begin() + TACHYX_ETH_ADDRS_BYTES);
    out.insert(out.end(), b.begin() + TACHYX_ETH_ADDRS_BYTES + TACHYX_SWITCH_TAG_BYTES, b.end());
    return out;
}

namespace {

// Adds big-endian words to a running sum, so a second range can continue the first. An odd last
// byte counts as the high half of a zero-padded word, so only the final range may have odd length.
uint32_t sum16(const uint8_t *data, size_t length, uint32_t sum)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2 != 0)
        sum += uint32_t(data[length - 1]) << 8;
    return sum;
}

// Loops because adding the carry can carry again: 0x2FFFF becomes 0x10001, then 0x0002, and the
// complement is 0xFFFD.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void set16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

}  // namespace

uint16_t ipv4_checksum(const uint8_t *data, size_t length) { return fold(sum16(data, length, 0)); }

void fill_checksums(Bytes &frame, size_t ip_at)
{
    constexpr size_t kIpChecksum = 10, kUdpLength = 4, kUdpChecksum = 6;
    // Assumes an IPv4 header without options, as ipv4_udp writes it.
    const size_t udp = ip_at + TACHYX_IPV4_HEADER_BYTES;
    if (frame.size() < udp + TACHYX_UDP_HEADER_BYTES)
        return;  // no room for the headers: nothing to fill in
    // The old checksum must be cleared first, or it would enter its own sum.
    set16(frame, ip_at + kIpChecksum, 0);
    set16(frame, ip_at + kIpChecksum, ipv4_checksum(&frame[ip_at], TACHYX_IPV4_HEADER_BYTES));
    size_t udp_length = size_t(frame[udp + kUdpLength]) << 8 | frame[udp + kUdpLength + 1];
    if (udp_length > frame.size() - udp)
        udp_length = frame.size() - udp;  // a length past the frame's end: sum what is there
    set16(frame, udp + kUdpChecksum, 0);
    // Pseudo header: source and destination addresses, zero, protocol, UDP length.
    uint8_t pseudo[12];
    // One copy takes both addresses, since the destination directly follows the source.
    std::memcpy(pseudo, &frame[ip_at + TACHYX_IPV4_SRC_OFFSET], 8);
    pseudo[8] = 0;
    pseudo[9] = frame[ip_at + TACHYX_IPV4_PROTOCOL_OFFSET];
    pseudo[10] = uint8_t(udp_length >> 8);
    pseudo[11] = uint8_t(udp_length);
    const uint16_t c = fold(sum16(&frame[udp], udp_length, sum16(pseudo, sizeof pseudo, 0)));
    set16(frame, udp + kUdpChecksum, c == 0 ? 0xFFFF : c);  // 0 would mean "no checksum"
}

}  // namespace frames
