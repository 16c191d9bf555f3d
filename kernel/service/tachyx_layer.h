/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The CPU layer's exported functions and the records the service core
 * exchanges with it, declared for kernel C code (the layer's own header is
 * written against the platform declarations, not the kernel's). The sizes and
 * offsets are checked against the values the layer's header fixes.
 */
#ifndef TACHYX_LAYER_H
#define TACHYX_LAYER_H

#include <linux/build_bug.h>
#include <linux/stddef.h>
#include <linux/types.h>

struct net_device;

struct tachyx_flow_key {
	u32 src_addr; /* network byte order, as are the others */
	u32 dst_addr;
	u16 src_port;
	u16 dst_port;
};

enum {
	TACHYX_STATE_IDLE = 0,
	TACHYX_STATE_GEN_ARMED = 1,
	TACHYX_STATE_GEN_RUNNING = 2,
	TACHYX_STATE_ANALYZER = 3,
};

/* The service record; the fields the layer does not use are the core's. */
struct tachyx_service {
	u32 coreHead[4];
	struct tachyx_flow_key flow_key;
	u32 coreMid[2];
	u32 state;
	u32 overhead;
	u32 cpu_generator;
	u32 coreTail[4];
};

struct tachyx_generator_cfg {
	u32 kbps;
	u32 burst_bytes;
	u32 copies;
	u32 total_length;
};

enum {
	TACHYX_FAMILY_IPV4 = 0,
	TACHYX_FAMILY_IPV6 = 1,
};

struct tachyx_endpoint {
	u32 family;
	u8 addr[16]; /* IPv4: a host-order u32 in the first four bytes */
	u16 port;
};

struct tachyx_analyzer_cfg {
	struct tachyx_endpoint dst;
	struct tachyx_endpoint src;
};

struct tachyx_cpu_result {
	u8 running;
	u32 rx_packets;
	u32 rx_bytes;
	u32 rx_time_usec;
	u32 tx_packets;
	u32 tx_discards;
};

/* Link-header kinds the parser takes instead of a type value. */
enum {
	TACHYX_L2_ETH = 0,
	TACHYX_L2_ETH_TAGGED = 1,
	TACHYX_L2_TYPE_ONLY = 2,
	TACHYX_L2_NONE = 3,
};

static_assert(sizeof(struct tachyx_flow_key) == 12);
static_assert(offsetof(struct tachyx_service, flow_key) == 16);
static_assert(offsetof(struct tachyx_service, state) == 36);
static_assert(offsetof(struct tachyx_service, overhead) == 40);
static_assert(offsetof(struct tachyx_service, cpu_generator) == 44);
static_assert(sizeof(struct tachyx_generator_cfg) == 16);
static_assert(sizeof(struct tachyx_endpoint) == 24);
static_assert(offsetof(struct tachyx_endpoint, port) == 20);
static_assert(sizeof(struct tachyx_analyzer_cfg) == 48);
static_assert(offsetof(struct tachyx_analyzer_cfg, src) == 24);
static_assert(sizeof(struct tachyx_cpu_result) == 24);
static_assert(offsetof(struct tachyx_cpu_result, tx_discards) == 20);

/* Defined by the service core, used by the layer. */
extern struct tachyx_service tachyx_g;
int tachyx_hw_generator_enable(struct tachyx_generator_cfg *cfg);

/* The layer. An nbuff is a socket buffer pointer, or a fast buffer's with
 * tag 3 in its two low bits. */
int tachyx_cpu_construct(void);
void tachyx_cpu_destruct(void);
int tachyx_parser(void *nbuff, struct net_device *dev, u16 type, const struct tachyx_flow_key *key,
		  u32 phy_overhead);
int tachyx_cpu_generator_enable(struct tachyx_generator_cfg *cfg, void *nbuff, struct net_device *dev);
int tachyx_cpu_generator_disable(void);
int tachyx_cpu_analyzer_enable(struct tachyx_analyzer_cfg *cfg);
int tachyx_cpu_analyzer_disable(void);
int tachyx_cpu_get_result(struct tachyx_cpu_result *result);

#endif
