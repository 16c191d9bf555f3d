/* Tachyx CPU layer: the functions the service core calls and the records it
 * exchanges with the layer. All records have natural C alignment; every
 * multi-byte field is in host byte order unless its comment says otherwise.
 *
 * Contexts: tachyx_parser (and the generator enable it calls) runs in the
 * receive path; construct/destruct in module init/exit; the other functions in
 * the service core's control path. */
#ifndef TACHYX_CPU_H
#define TACHYX_CPU_H

#include "platform/nbuff.h"
#include "platform/tachyx_core.h"
#include "platform/types.h"

TACHYX_EXTERN_C_BEGIN

struct net_device;

/* Link-header kinds, passed as the parser's type instead of a type value. */
enum {
    TACHYX_L2_ETH = 0,        /* Ethernet: 14 bytes */
    TACHYX_L2_ETH_TAGGED = 1, /* Ethernet with a 4-byte switch tag: 18 bytes */
    TACHYX_L2_TYPE_ONLY = 2,  /* a bare 2-byte type field */
    TACHYX_L2_NONE = 3,       /* the data starts at the IPv4 header */
};

/* Configuration of one generator run, built by the parser from a STREAM
 * packet; lives only for the enable call. */
typedef struct tachyx_generator_cfg {
    u32 kbps;         /* rate, kilobits per second */
    u32 burst_bytes;  /* added to one tick's tokens to size the bucket */
    u32 copies;       /* packets to send */
    u32 total_length; /* bytes each packet costs, PHY overhead included */
} tachyx_generator_cfg_t;

enum {
    TACHYX_FAMILY_IPV4 = 0,
    TACHYX_FAMILY_IPV6 = 1,
};

typedef struct tachyx_endpoint {
    u32 family;   /* TACHYX_FAMILY_* */
    u8 addr[16];  /* IPv4: the first 32 bits hold the address as a host-order u32 */
    u16 port;     /* UDP port */
} tachyx_endpoint_t;

typedef struct tachyx_analyzer_cfg {
    tachyx_endpoint_t dst;
    tachyx_endpoint_t src;
} tachyx_analyzer_cfg_t;

typedef struct tachyx_cpu_result {
    u8 running;       /* 1 while the CPU generator has copies left to send */
    u32 rx_packets;
    u32 rx_bytes;
    u32 rx_time_usec; /* first to latest counted packet; 0 below two packets */
    u32 tx_packets;   /* always 0 */
    u32 tx_discards;  /* transmissions refused since the last generator enable */
} tachyx_cpu_result_t;

static_assert(sizeof(tachyx_generator_cfg_t) == 16, "generator cfg size");
static_assert(__builtin_offsetof(tachyx_generator_cfg_t, copies) == 8, "generator cfg copies");
static_assert(__builtin_offsetof(tachyx_generator_cfg_t, total_length) == 12, "generator cfg total_length");
static_assert(sizeof(tachyx_endpoint_t) == 24, "endpoint size");
static_assert(__builtin_offsetof(tachyx_endpoint_t, addr) == 4, "endpoint addr");
static_assert(__builtin_offsetof(tachyx_endpoint_t, port) == 20, "endpoint port");
static_assert(sizeof(tachyx_analyzer_cfg_t) == 48, "analyzer cfg size");
static_assert(__builtin_offsetof(tachyx_analyzer_cfg_t, src) == 24, "analyzer cfg src");
static_assert(sizeof(tachyx_cpu_result_t) == 24, "result size");
static_assert(__builtin_offsetof(tachyx_cpu_result_t, running) == 0, "result running");
static_assert(__builtin_offsetof(tachyx_cpu_result_t, rx_packets) == 4, "result rx_packets");
static_assert(__builtin_offsetof(tachyx_cpu_result_t, tx_discards) == 20, "result tx_discards");

/* Module init: 0, -1, or the timer service's own error code. */
int tachyx_cpu_construct(void);
/* Module exit: frees the timer, ends the generator thread, and gives back a
 * template and device reference that a never-finished run still holds. */
void tachyx_cpu_destruct(void);

/* Receive hook. type is a TACHYX_L2_* kind or a type value in network byte
 * order; dev is the CPU generator's transmit device, or NULL for the hardware
 * generator. Results:
 *    0  not taken: the frame stays the caller's;
 *    1  taken: released (analyzer state), kept as the CPU generator's template,
 *       or completed for the hardware generator;
 *   -1  a generator was started but completing the frame failed. After -1
 *       the caller never touches the frame again: it has been released, or it
 *       is the CPU generator's template. */
int tachyx_parser(nbuff_t nbuff, struct net_device *dev, u16 type, const tachyx_flow_key_t *key,
                  u32 phy_overhead);

int tachyx_cpu_generator_enable(tachyx_generator_cfg_t *cfg, nbuff_t nbuff, struct net_device *dev);
int tachyx_cpu_generator_disable(void);

int tachyx_cpu_analyzer_enable(tachyx_analyzer_cfg_t *cfg);
int tachyx_cpu_analyzer_disable(void);
int tachyx_cpu_get_result(tachyx_cpu_result_t *result);

TACHYX_EXTERN_C_END

#endif
