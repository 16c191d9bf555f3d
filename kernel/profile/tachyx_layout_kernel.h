/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/*
 * Each field of the layer's layout record (platform/tachyx_layout.h) as this
 * kernel has it: TACHYX_KV_NAME, a constant expression over the kernel's own
 * headers and configuration. Compiled only by kbuild against a kernel tree:
 * by tachyx_profile.c, which turns each value into a marker of the kernel's
 * profile, and by the module build's layout guard (tachyx_layout_guard.c),
 * which sets each value the linked object recorded against it. A field this
 * kernel does not have is left undefined.
 */
#ifndef TACHYX_LAYOUT_KERNEL_H
#define TACHYX_LAYOUT_KERNEL_H

#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/netdevice.h>
#include <linux/numa.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/stddef.h>
#include <linux/version.h>
#include <linux/wait.h>

#define TACHYX_KV_BIG_ENDIAN (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#define TACHYX_KV_POINTER_SIZE sizeof(void *)

/* Socket buffer: the next-buffer link, the data pointer, the length. */
#define TACHYX_KV_SKB_NEXT offsetof(struct sk_buff, next)
#define TACHYX_KV_SKB_DATA offsetof(struct sk_buff, data)
#define TACHYX_KV_SKB_LEN offsetof(struct sk_buff, len)
#define TACHYX_KV_SKB_LEN_SIZE sizeof(((struct sk_buff *)0)->len)

/* Network device: name, operations table, per-CPU reference count. */
#define TACHYX_KV_IFNAMSIZ IFNAMSIZ
#define TACHYX_KV_NETDEV_NAME offsetof(struct net_device, name)
#define TACHYX_KV_NETDEV_OPS offsetof(struct net_device, netdev_ops)
#define TACHYX_KV_NETDEV_OPS_START_XMIT offsetof(struct net_device_ops, ndo_start_xmit)
#define TACHYX_KV_PCPU_DEV_REFCNT IS_ENABLED(CONFIG_PCPU_DEV_REFCNT)
#define TACHYX_KV_DEV_REFCNT_TRACKER IS_ENABLED(CONFIG_NET_DEV_REFCNT_TRACKER)
#ifdef CONFIG_PCPU_DEV_REFCNT
#define TACHYX_KV_NETDEV_PCPU_REFCNT offsetof(struct net_device, pcpu_refcnt)
#endif
#define TACHYX_KV_NETDEV_TX_OK NETDEV_TX_OK
#define TACHYX_KV_NETDEV_TX_BUSY NETDEV_TX_BUSY

/* Wait queues: the head (lock, then list) and the entry. */
#define TACHYX_KV_WQH_SIZE sizeof(struct wait_queue_head)
#define TACHYX_KV_WQH_LOCK offsetof(struct wait_queue_head, lock)
#define TACHYX_KV_WQH_HEAD offsetof(struct wait_queue_head, head)
#define TACHYX_KV_WQE_SIZE sizeof(struct wait_queue_entry)
#define TACHYX_KV_WQE_FLAGS offsetof(struct wait_queue_entry, flags)
#define TACHYX_KV_WQE_PRIVATE offsetof(struct wait_queue_entry, private)
#define TACHYX_KV_WQE_FUNC offsetof(struct wait_queue_entry, func)
#define TACHYX_KV_WQE_ENTRY offsetof(struct wait_queue_entry, entry)
#define TACHYX_KV_WQ_FLAG_EXCLUSIVE WQ_FLAG_EXCLUSIVE
/* From 4.13 on prepare_to_wait_event no longer fills in a wait entry. */
#define TACHYX_KV_WAIT_ENTRY_BY_OWNER (LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0))

/* Constants the layer passes or tests. */
#define TACHYX_KV_GFP_ATOMIC GFP_ATOMIC
#define TACHYX_KV_TASK_RUNNING TASK_RUNNING
#define TACHYX_KV_TASK_INTERRUPTIBLE TASK_INTERRUPTIBLE
#define TACHYX_KV_NUMA_NO_NODE NUMA_NO_NODE
#define TACHYX_KV_MAX_ERRNO MAX_ERRNO
#define TACHYX_KV_ERESTARTSYS ERESTARTSYS

/* Where this kernel keeps the current task and the per-CPU offset. */
#define TACHYX_KV_SMP IS_ENABLED(CONFIG_SMP)
#define TACHYX_KV_CURRENT_IN_TPIDRURO IS_ENABLED(CONFIG_CURRENT_POINTER_IN_TPIDRURO)
#define TACHYX_KV_CPU_V6 IS_ENABLED(CONFIG_CPU_V6)
#define TACHYX_KV_THREAD_INFO_IN_TASK IS_ENABLED(CONFIG_THREAD_INFO_IN_TASK)
#if defined(CONFIG_MIPS) && !defined(CONFIG_THREAD_INFO_IN_TASK)
/* MIPS keeps the running task's thread_info in $28. */
#define TACHYX_KV_MIPS_TI_TASK offsetof(struct thread_info, task)
#define TACHYX_KV_MIPS_TI_CPU offsetof(struct thread_info, cpu)
#define TACHYX_KV_MIPS_TI_CPU_SIZE sizeof(((struct thread_info *)0)->cpu)
#endif
#ifdef CONFIG_MIPS
#define TACHYX_KV_MIPS_R2                                                                                              \
    (IS_ENABLED(CONFIG_CPU_MIPSR2) || IS_ENABLED(CONFIG_CPU_MIPSR5) || IS_ENABLED(CONFIG_CPU_MIPSR6))
#endif
#ifdef CONFIG_X86_64
/* The current task is per-CPU data: its own variable current_task up to
 * 6.1, a member of pcpu_hot from 6.2 on. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
#define TACHYX_KV_X86_PCPU_HOT 1
#define TACHYX_KV_X86_PCPU_HOT_CURRENT_TASK offsetof(struct pcpu_hot, current_task)
#else
#define TACHYX_KV_X86_PCPU_HOT 0
#endif
/* Mitigations that change the code the compiler must emit (renamed
 * CONFIG_MITIGATION_* in 6.8). */
#define TACHYX_KV_X86_RETPOLINE (IS_ENABLED(CONFIG_RETPOLINE) || IS_ENABLED(CONFIG_MITIGATION_RETPOLINE))
#define TACHYX_KV_X86_RETHUNK (IS_ENABLED(CONFIG_RETHUNK) || IS_ENABLED(CONFIG_MITIGATION_RETHUNK))
#define TACHYX_KV_X86_KERNEL_IBT IS_ENABLED(CONFIG_X86_KERNEL_IBT)
#endif

#endif
