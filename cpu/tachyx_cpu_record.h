/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The layer's private record, tachyx_cpu_g. Only the layer's source and, in
 * host builds, the tests (through tests/tachyx_cpu_peer.h) see this header. */
#ifndef TACHYX_CPU_RECORD_H
#define TACHYX_CPU_RECORD_H

#include "platform/nbuff.h"
#include "platform/sched.h"
#include "platform/types.h"
#include "platform/wait.h"

TACHYX_EXTERN_C_BEGIN

struct net_device;

typedef struct tachyx_cpu_analyzer {
    u32 analyzerEnabled;
    u32 rxPackets;
    u32 rxBytes;
    u32 rxFirstUsec;
    u32 rxLastUsec;
} tachyx_cpu_analyzer_t;

typedef int (*tachyx_xmit_t)(nbuff_t nbuff, struct net_device *dev);

typedef struct tachyx_cpu_timer {
    s32 timerId;
    struct task_struct *thread;
    wait_queue_head_t threadWqh;
    u32 timerEvent;
    tachyx_xmit_t xmit;
    nbuff_t nbuff;
    struct net_device *dev;
    u32 enabled;
    u32 copies;
    u32 tokens;
    u32 bucketSize;
    u32 bucketLevel;
    u32 totalLength;
    u32 txLoss;
    u32 hzCounter;
    /* The layer's own flag, beyond the fields the timer record has to hold: */
    u32 sendAllowed; /* set once the timer has started, cleared by disable */
} tachyx_cpu_timer_t;

typedef struct tachyx_cpu {
    tachyx_cpu_analyzer_t analyzer;
    tachyx_cpu_timer_t timer;
} tachyx_cpu_t;

#ifdef TACHYX_HOST
/* Host builds only: the record, for tests to inspect. */
tachyx_cpu_t *tachyx_cpu_record(void);
#endif

TACHYX_EXTERN_C_END

#endif
