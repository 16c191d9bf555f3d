/* The service core's side of the contract: its record tachyx_g (only the
 * fields the layer uses are named; the core's own lie around them), the
 * service states and the hardware generator entry. */
#ifndef TACHYX_PLATFORM_TACHYX_CORE_H
#define TACHYX_PLATFORM_TACHYX_CORE_H

#include "types.h"

TACHYX_EXTERN_C_BEGIN

/* The measured flow, every field in network byte order. */
typedef struct tachyx_flow_key {
    u32 src_addr;
    u32 dst_addr;
    u16 src_port;
    u16 dst_port;
} tachyx_flow_key_t;

static_assert(sizeof(tachyx_flow_key_t) == 12, "flow key size");
static_assert(__builtin_offsetof(tachyx_flow_key_t, src_port) == 8, "flow key ports follow the addresses");

enum {
    TACHYX_STATE_IDLE = 0,
    TACHYX_STATE_GEN_ARMED = 1,
    TACHYX_STATE_GEN_RUNNING = 2,
    TACHYX_STATE_ANALYZER = 3,
};

typedef struct tachyx_service {
    u32 coreHead[4]; /* the service core's own fields */
    tachyx_flow_key_t flow_key;
    u32 coreMid[2];  /* the service core's own fields */
    u32 state;
    u32 overhead;
    u32 cpu_generator;
    u32 coreTail[4]; /* the service core's own fields */
} tachyx_service_t;

static_assert(__builtin_offsetof(tachyx_service_t, flow_key) == 16, "flow_key offset");
static_assert(__builtin_offsetof(tachyx_service_t, state) == 36, "state offset");
static_assert(__builtin_offsetof(tachyx_service_t, overhead) == 40, "overhead offset");
static_assert(__builtin_offsetof(tachyx_service_t, cpu_generator) == 44, "cpu_generator offset");

extern tachyx_service_t tachyx_g;

struct tachyx_generator_cfg;
/* Starts the service core's hardware generator; 0 on success, else failure.
 * The record lives only for the call. */
int tachyx_hw_generator_enable(struct tachyx_generator_cfg *cfg);

TACHYX_EXTERN_C_END

#endif
