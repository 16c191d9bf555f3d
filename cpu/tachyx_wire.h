/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Tachyx wire format: the frame headers the layer walks, the IPv4 and UDP
 * offsets its flow match reads and the STREAM payload, as named constants.
 * This is the one description of the format: the layer reads frames with
 * these names and the host-side frame builders, the simulator and the fuzz
 * model build and check frames with the same names.
 *
 * Plain constants only (no code, no types beyond the enumerations), for C
 * and C++, freestanding or hosted. Type values are given as numbers, in host
 * order: the layer converts them to the frame's byte order at compile time.
 * Offsets count bytes from the start of the header they belong to. */
#ifndef TACHYX_WIRE_H
#define TACHYX_WIRE_H

/* Ethernet. */
enum {
    TACHYX_ETH_ADDRS_BYTES = 12,  /* the destination and source addresses, 6 bytes each */
    TACHYX_ETH_HEADER_BYTES = 14, /* addresses, type */
    TACHYX_ETH_TYPE_OFFSET = 12,
    /* Ethernet with a switch tag between the source address and the type. */
    TACHYX_SWITCH_TAG_BYTES = 4,
    TACHYX_ETH_TAGGED_HEADER_BYTES = 18,
    TACHYX_ETH_TAGGED_TYPE_OFFSET = 16,
    /* A bare type field. */
    TACHYX_TYPE_ONLY_BYTES = 2,
    TACHYX_TYPE_ONLY_TYPE_OFFSET = 0,
};

/* Type values the walk knows, as numbers. */
enum {
    TACHYX_TYPE_IPV4 = 0x0800,
    TACHYX_TYPE_PPP_IPV4 = 0x0021,      /* PPP protocol field: IPv4 */
    TACHYX_TYPE_8021Q = 0x8100,         /* IEEE 802.1Q VLAN tag */
    TACHYX_TYPE_8021AD = 0x88A8,        /* IEEE 802.1ad service tag */
    TACHYX_TYPE_TAG_888A = 0x888A,      /* a 4-byte tag laid out as 802.1Q: TCI, next type */
    TACHYX_TYPE_PPPOE_SESSION = 0x8864, /* PPPoE session stage */
    TACHYX_TYPE_TAG_8874 = 0x8874,      /* 4 bytes of tag, then the next type */
};

/* Encapsulation headers: each one's length and where in it the next type
 * stands (the last two bytes of every header). */
enum {
    TACHYX_TYPE_FIELD_BYTES = 2,  /* a type field; every header, the link header too, ends with one */
    TACHYX_VLAN_HEADER_BYTES = 4, /* 802.1Q, 802.1ad and 0x888A: TCI, next type */
    TACHYX_VLAN_NEXT_OFFSET = 2,
    TACHYX_PPPOE_HEADER_BYTES = 8, /* version/type, code, session, length, PPP protocol */
    TACHYX_PPPOE_NEXT_OFFSET = 6,
    TACHYX_TAG_8874_HEADER_BYTES = 6, /* 4 bytes of tag, next type */
    TACHYX_TAG_8874_NEXT_OFFSET = 4,
    /* At most this many headers, the link header included, precede the IPv4
     * header; a frame of more is not taken. */
    TACHYX_MAX_HEADERS_BEFORE_IPV4 = 16,
};

/* IPv4 and UDP: the IPv4 header is taken as 20 bytes; the offsets the flow
 * match reads, from the start of the IPv4 header. */
enum {
    TACHYX_IPV4_HEADER_BYTES = 20,
    TACHYX_UDP_HEADER_BYTES = 8,
    TACHYX_IPV4_PROTOCOL_OFFSET = 9,
    TACHYX_IPV4_SRC_OFFSET = 12,
    TACHYX_IPV4_DST_OFFSET = 16,
    TACHYX_UDP_PORTS_OFFSET = 20, /* source port, then destination port */
    TACHYX_FLOW_MATCH_BYTES = 24, /* through the two ports */
    TACHYX_IPV4_TO_PAYLOAD = 28,  /* IPv4 and UDP headers */
    TACHYX_IP_PROTO_UDP = 17,
};

/* STREAM payload, from the start of the UDP payload: the signature, one byte
 * the layer does not read, then the copies and the rate, both 32-bit words
 * in network byte order. */
#define TACHYX_STREAM_SIGNATURE "STREAM........."
enum {
    TACHYX_STREAM_SIGNATURE_BYTES = 15,
    TACHYX_STREAM_COPIES_OFFSET = 16,
    TACHYX_STREAM_KBPS_OFFSET = 20,
    TACHYX_STREAM_START_BYTES = 24, /* what a generator start reads: through the rate */
};

#endif
