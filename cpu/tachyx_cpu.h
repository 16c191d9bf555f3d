/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Tachyx CPU layer: the functions the service core calls, the functions and
 * the record the service core provides, and the records they exchange.
 *
 * One header for both sides: it compiles as kernel C (gnu11, in a Kbuild
 * module, with the kernel's headers before it or not) and as C++20 (the layer
 * itself, the host build). It depends on fixed-width types and forward
 * declarations only: u8/u16/u32 are the kernel's from <linux/types.h> in
 * kernel C, the compiler's fixed-width types elsewhere. Every record has
 * natural C alignment; its size and offsets are pinned below, so that a C
 * service core and the C++ layer cannot disagree. Every multi-byte field is
 * in host byte order unless its comment says otherwise.
 *
 * Contexts (docs/integration.md has the whole contract): tachyx_parser, and
 * the generator enable it calls, run in the receive path with bottom halves
 * off; tachyx_cpu_construct/destruct in module init/exit; the other functions
 * in the service core's control path, in process context, serialised by the
 * caller: the layer takes no lock. Failures are -1, never an errno. */
#ifndef TACHYX_CPU_H
#define TACHYX_CPU_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#elif !defined(TACHYX_FIXED_WIDTH_TYPES)
#define TACHYX_FIXED_WIDTH_TYPES
typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
#endif

#ifdef __cplusplus
#define TACHYX_STATIC_ASSERT(cond, what) static_assert(cond, what)
extern "C" {
#else
#define TACHYX_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif

struct net_device;

/* A network buffer reference: a socket buffer pointer (low two bits 0) or a
 * fast buffer descriptor's address with a non-zero tag in its low two bits
 * (3 for those the layer makes). */
typedef void *nbuff_t;

/* ------------------------------------------------ the service core's side */

/* The measured flow, every field in network byte order. */
typedef struct tachyx_flow_key {
    u32 src_addr;
    u32 dst_addr;
    u16 src_port;
    u16 dst_port;
} tachyx_flow_key_t;

/* Service states, tachyx_g.state. The service core sets them; the parser's
 * only change is ARMED to RUNNING, on the STREAM packet that starts a run. */
enum {
    TACHYX_STATE_IDLE = 0,        /* the parser takes no frame */
    TACHYX_STATE_GEN_ARMED = 1,   /* the next STREAM packet of the flow starts a generator */
    TACHYX_STATE_GEN_RUNNING = 2, /* the parser takes no frame */
    TACHYX_STATE_ANALYZER = 3,    /* the parser counts and releases STREAM packets */
};

/* The service record, defined by the service core. The layer reads and
 * writes only the named fields; the padding words between them belong to
 * the service core and the layer never touches them. */
typedef struct tachyx_service {
    u32 coreHead[4];            /* the service core's own */
    tachyx_flow_key_t flow_key; /* written by tachyx_cpu_analyzer_enable */
    u32 coreMid[2];             /* the service core's own */
    u32 state;                  /* TACHYX_STATE_*; 1 -> 2 by the parser */
    u32 overhead;               /* written by the parser for every frame of the flow */
    u32 cpu_generator;          /* written by the parser on a start: 1 CPU, 0 hardware */
    u32 coreTail[4];            /* the service core's own */
} tachyx_service_t;

extern tachyx_service_t tachyx_g;

/* Configuration of one generator run, built by the parser from a STREAM
 * packet; lives only for the enable call. */
typedef struct tachyx_generator_cfg {
    u32 kbps;         /* rate, kilobits per second */
    u32 burst_bytes;  /* added to one tick's tokens to size the bucket */
    u32 copies;       /* packets to send */
    u32 total_length; /* bytes each packet costs, PHY overhead included */
} tachyx_generator_cfg_t;

/* Starts the service core's hardware generator; 0 on success, anything else
 * a failure. Called by the parser in the receive path; the record lives only
 * for the call. */
int tachyx_hw_generator_enable(tachyx_generator_cfg_t *cfg);

/* ------------------------------------------------------ the layer's side */

/* Link-header kinds, passed as the parser's type instead of a type value. */
enum {
    TACHYX_L2_ETH = 0,        /* Ethernet: 14 bytes */
    TACHYX_L2_ETH_TAGGED = 1, /* Ethernet with a 4-byte switch tag: 18 bytes */
    TACHYX_L2_TYPE_ONLY = 2,  /* a bare 2-byte type field */
    TACHYX_L2_NONE = 3,       /* the data starts at the IPv4 header */
};

/* The most bytes the parser reads of a frame, counted from its data pointer:
 * the deepest walk (an Ethernet header with a switch tag, then 15 PPPoE
 * session headers of 8 bytes, the longest the walk passes, before the IPv4
 * header: 18 + 15 x 8 = 138), the IPv4 and UDP headers (28) and the STREAM
 * fields a generator start reads (24, through the rate). The parser reads no
 * byte at or beyond min(length, TACHYX_PARSER_MAX_READ), so a service core
 * whose frames keep only their first bytes in a linear head (page fragments
 * behind it) makes that many linear before it calls the parser, e.g. with
 * pskb_may_pull(skb, min(skb->len, TACHYX_PARSER_MAX_READ)). */
enum {
    TACHYX_PARSER_MAX_READ = 190,
};

enum {
    TACHYX_FAMILY_IPV4 = 0,
    TACHYX_FAMILY_IPV6 = 1,
};

typedef struct tachyx_endpoint {
    u32 family;  /* TACHYX_FAMILY_* */
    u8 addr[16]; /* IPv4: the first 32 bits hold the address as a host-order u32 */
    u16 port;    /* UDP port */
} tachyx_endpoint_t;

typedef struct tachyx_analyzer_cfg {
    tachyx_endpoint_t dst;
    tachyx_endpoint_t src;
} tachyx_analyzer_cfg_t;

typedef struct tachyx_cpu_result {
    u8 running; /* 1 while the CPU generator has copies left to send */
    u32 rx_packets;
    u32 rx_bytes;
    u32 rx_time_usec; /* first to latest counted packet; 0 below two packets */
    u32 tx_packets;   /* always 0 */
    u32 tx_discards;  /* transmissions refused since the last generator enable */
} tachyx_cpu_result_t;

TACHYX_STATIC_ASSERT(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4, "fixed-width types");
TACHYX_STATIC_ASSERT(sizeof(tachyx_flow_key_t) == 12, "flow key size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_flow_key_t, dst_addr) == 4, "flow key dst_addr");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_flow_key_t, src_port) == 8, "flow key src_port");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_flow_key_t, dst_port) == 10, "flow key dst_port");
TACHYX_STATIC_ASSERT(sizeof(tachyx_service_t) == 64, "service record size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_service_t, flow_key) == 16, "service flow_key");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_service_t, state) == 36, "service state");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_service_t, overhead) == 40, "service overhead");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_service_t, cpu_generator) == 44, "service cpu_generator");
TACHYX_STATIC_ASSERT(sizeof(tachyx_generator_cfg_t) == 16, "generator cfg size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_generator_cfg_t, burst_bytes) == 4, "generator cfg burst_bytes");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_generator_cfg_t, copies) == 8, "generator cfg copies");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_generator_cfg_t, total_length) == 12, "generator cfg total_length");
TACHYX_STATIC_ASSERT(sizeof(tachyx_endpoint_t) == 24, "endpoint size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_endpoint_t, addr) == 4, "endpoint addr");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_endpoint_t, port) == 20, "endpoint port");
TACHYX_STATIC_ASSERT(sizeof(tachyx_analyzer_cfg_t) == 48, "analyzer cfg size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_analyzer_cfg_t, src) == 24, "analyzer cfg src");
TACHYX_STATIC_ASSERT(sizeof(tachyx_cpu_result_t) == 24, "result size");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, running) == 0, "result running");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, rx_packets) == 4, "result rx_packets");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, rx_bytes) == 8, "result rx_bytes");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, rx_time_usec) == 12, "result rx_time_usec");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, tx_packets) == 16, "result tx_packets");
TACHYX_STATIC_ASSERT(__builtin_offsetof(tachyx_cpu_result_t, tx_discards) == 20, "result tx_discards");

/* Module init, once, before any other call: 0; -1; or the timer service's
 * own error code when programming the timer fails. Reduced configuration: 0. */
int tachyx_cpu_construct(void);
/* Module exit, once, after the last other call has returned and no frame can
 * reach the parser any more: frees the timer, ends the generator thread, and
 * gives back a template and device reference that an unfinished run holds. */
void tachyx_cpu_destruct(void);

/* Receive hook, for every frame that may belong to a test. type is a
 * TACHYX_L2_* kind or the frame's first type value in network byte order;
 * dev is the CPU generator's transmit device, or NULL for the hardware
 * generator; key the flow to match (usually &tachyx_g.flow_key). Results:
 *    0  not taken: the frame stays the caller's;
 *    1  taken: released (analyzer state), kept as the CPU generator's
 *       template, or completed for the hardware generator, in which case the
 *       frame is the caller's again;
 *   -1  a generator was started but completing the frame failed. With a
 *       device the frame is the CPU generator's template; without one it has
 *       been released, unless skb_bypass_hw_features failed, which leaves
 *       it unreleased (docs/integration.md, "Who owns the frame"). */
int tachyx_parser(nbuff_t nbuff, struct net_device *dev, u16 type, const tachyx_flow_key_t *key, u32 phy_overhead);

/* Called by the parser; 0 started, -1 refused (already enabled, or the timer
 * did not start). Reduced configuration: always -1. */
int tachyx_cpu_generator_enable(tachyx_generator_cfg_t *cfg, nbuff_t nbuff, struct net_device *dev);
/* 0 disabled; -1 not enabled, or copies remain (the run goes on). May sleep:
 * it waits for the generator thread to finish with the template. */
int tachyx_cpu_generator_disable(void);

/* 0 enabled (the flow key written); -1 already enabled, or an address family
 * other than IPv4. Reduced configuration: 0, nothing written. */
int tachyx_cpu_analyzer_enable(tachyx_analyzer_cfg_t *cfg);
/* 0 disabled, and the counters zeroed: read the result first. -1 not
 * enabled. Reduced configuration: 0. */
int tachyx_cpu_analyzer_disable(void);
/* Always 0. Reduced configuration: a record of zeros. */
int tachyx_cpu_get_result(tachyx_cpu_result_t *result);

#ifdef __cplusplus
}
#endif

#endif
