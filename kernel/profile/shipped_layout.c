/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/*
 * The layouts the shipped device objects were built with, as the markers of
 * tachyx_profile.c name them: compiled to assembly (never linked) by the
 * target's C compiler against our own declarations in platform/, without a
 * kernel profile, for one TACHYX_NETDEV_LAYOUT. scripts/build_for_kernel.sh
 * sets these numbers against a kernel's profile to tell whether a shipped
 * object fits that kernel. Runs nowhere: only numbers leave this file.
 */
#include "platform/kernel.h"
#include "platform/nbuff.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/wait.h"

#define TACHYX_MARK(name, value) __asm__ volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))
#define TACHYX_OFFSET(name, type, member) TACHYX_MARK(name, __builtin_offsetof(type, member))

void tachyx_shipped_layout(void);
void tachyx_shipped_layout(void)
{
    TACHYX_MARK(POINTER_SIZE, sizeof(void *));
    TACHYX_OFFSET(SKB_NEXT, struct sk_buff, next);
    TACHYX_OFFSET(SKB_DATA, struct sk_buff, data);
    TACHYX_OFFSET(SKB_LEN, struct sk_buff, len);
    TACHYX_MARK(IFNAMSIZ, IFNAMSIZ);
    TACHYX_OFFSET(NETDEV_NAME, struct net_device, name);
    TACHYX_OFFSET(NETDEV_OPS, struct net_device, netdev_ops);
    TACHYX_OFFSET(NETDEV_OPS_START_XMIT, struct net_device_ops, ndo_start_xmit);
    TACHYX_OFFSET(NETDEV_PCPU_REFCNT, struct net_device, pcpu_refcnt);
    TACHYX_MARK(NETDEV_TX_OK, NETDEV_TX_OK);
    TACHYX_MARK(NETDEV_TX_BUSY, NETDEV_TX_BUSY);
    TACHYX_MARK(WQH_SIZE, sizeof(struct wait_queue_head));
    TACHYX_OFFSET(WQH_HEAD, struct wait_queue_head, head);
    TACHYX_MARK(WQE_SIZE, sizeof(struct wait_queue_entry));
    TACHYX_OFFSET(WQE_FLAGS, struct wait_queue_entry, flags);
    TACHYX_OFFSET(WQE_PRIVATE, struct wait_queue_entry, task);
    TACHYX_OFFSET(WQE_FUNC, struct wait_queue_entry, func);
    TACHYX_OFFSET(WQE_ENTRY, struct wait_queue_entry, entry);
    TACHYX_MARK(WQ_FLAG_EXCLUSIVE, WQ_FLAG_EXCLUSIVE);
    TACHYX_MARK(GFP_ATOMIC, GFP_ATOMIC);
    TACHYX_MARK(TASK_RUNNING, TASK_RUNNING);
    TACHYX_MARK(TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE);
    TACHYX_MARK(NUMA_NO_NODE, NUMA_NO_NODE);
}
