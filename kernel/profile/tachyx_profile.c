// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * Layout profile of the kernel this file is compiled against. It is never
 * linked: kbuild compiles it to assembly with the kernel's own flags and
 * headers, and gen_profile.sh turns each "->NAME value" marker of that
 * assembly into "#define TACHYX_KP_NAME value" of tachyx_kernel_profile.h,
 * which the layer's kernel-profile build includes instead of the device
 * layouts. Only numbers leave this file.
 */
#include <linux/gfp.h>
#include <linux/kthread.h>
#include <linux/netdevice.h>
#include <linux/numa.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/stddef.h>
#include <linux/version.h>
#include <linux/wait.h>

/* One marker line in the assembly; the value is a compile-time constant. */
#define TACHYX_MARK(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))

#define TACHYX_OFFSET(name, type, member) TACHYX_MARK(name, offsetof(type, member))
#define TACHYX_SIZE(name, type) TACHYX_MARK(name, sizeof(type))

#ifdef CONFIG_SMP
#define TACHYX_HAS_SMP 1
#else
#define TACHYX_HAS_SMP 0
#endif
#ifdef CONFIG_CURRENT_POINTER_IN_TPIDRURO
#define TACHYX_HAS_CURRENT_TPIDRURO 1
#else
#define TACHYX_HAS_CURRENT_TPIDRURO 0
#endif
#ifdef CONFIG_CPU_V6
#define TACHYX_HAS_CPU_V6 1
#else
#define TACHYX_HAS_CPU_V6 0
#endif
#ifdef CONFIG_PCPU_DEV_REFCNT
#define TACHYX_HAS_PCPU_DEV_REFCNT 1
#else
#define TACHYX_HAS_PCPU_DEV_REFCNT 0
#endif
#ifdef CONFIG_NET_DEV_REFCNT_TRACKER
#define TACHYX_HAS_DEV_REFCNT_TRACKER 1
#else
#define TACHYX_HAS_DEV_REFCNT_TRACKER 0
#endif
#ifdef CONFIG_THREAD_INFO_IN_TASK
#define TACHYX_HAS_THREAD_INFO_IN_TASK 1
#else
#define TACHYX_HAS_THREAD_INFO_IN_TASK 0
#endif
#if defined(CONFIG_CPU_MIPSR2) || defined(CONFIG_CPU_MIPSR5) || defined(CONFIG_CPU_MIPSR6)
#define TACHYX_HAS_MIPS_R2 1
#else
#define TACHYX_HAS_MIPS_R2 0
#endif
/* The mitigations were renamed CONFIG_MITIGATION_* in 6.8. */
#if defined(CONFIG_RETPOLINE) || defined(CONFIG_MITIGATION_RETPOLINE)
#define TACHYX_HAS_RETPOLINE 1
#else
#define TACHYX_HAS_RETPOLINE 0
#endif
#if defined(CONFIG_RETHUNK) || defined(CONFIG_MITIGATION_RETHUNK)
#define TACHYX_HAS_RETHUNK 1
#else
#define TACHYX_HAS_RETHUNK 0
#endif
#ifdef CONFIG_X86_KERNEL_IBT
#define TACHYX_HAS_X86_KERNEL_IBT 1
#else
#define TACHYX_HAS_X86_KERNEL_IBT 0
#endif

void tachyx_profile(void);
void tachyx_profile(void)
{
    TACHYX_MARK(LINUX_VERSION_CODE, LINUX_VERSION_CODE);
    TACHYX_MARK(POINTER_SIZE, sizeof(void *));

    /* Socket buffer: the next-buffer link, the data pointer, the length. */
    TACHYX_OFFSET(SKB_NEXT, struct sk_buff, next);
    TACHYX_OFFSET(SKB_DATA, struct sk_buff, data);
    TACHYX_OFFSET(SKB_LEN, struct sk_buff, len);
    TACHYX_MARK(SKB_LEN_SIZE, sizeof(((struct sk_buff *)0)->len));

    /* Network device: name, operations table, per-CPU reference count. */
    TACHYX_MARK(IFNAMSIZ, IFNAMSIZ);
    TACHYX_OFFSET(NETDEV_NAME, struct net_device, name);
    TACHYX_OFFSET(NETDEV_OPS, struct net_device, netdev_ops);
    TACHYX_OFFSET(NETDEV_OPS_START_XMIT, struct net_device_ops, ndo_start_xmit);
    TACHYX_MARK(PCPU_DEV_REFCNT, TACHYX_HAS_PCPU_DEV_REFCNT);
    TACHYX_MARK(DEV_REFCNT_TRACKER, TACHYX_HAS_DEV_REFCNT_TRACKER);
#ifdef CONFIG_PCPU_DEV_REFCNT
    TACHYX_OFFSET(NETDEV_PCPU_REFCNT, struct net_device, pcpu_refcnt);
#endif
    TACHYX_MARK(NETDEV_TX_OK, NETDEV_TX_OK);
    TACHYX_MARK(NETDEV_TX_BUSY, NETDEV_TX_BUSY);

    /* Wait queues: the head (lock, then list) and the entry. */
    TACHYX_SIZE(WQH_SIZE, struct wait_queue_head);
    TACHYX_OFFSET(WQH_LOCK, struct wait_queue_head, lock);
    TACHYX_OFFSET(WQH_HEAD, struct wait_queue_head, head);
    TACHYX_SIZE(WQE_SIZE, struct wait_queue_entry);
    TACHYX_OFFSET(WQE_FLAGS, struct wait_queue_entry, flags);
    TACHYX_OFFSET(WQE_PRIVATE, struct wait_queue_entry, private);
    TACHYX_OFFSET(WQE_FUNC, struct wait_queue_entry, func);
    TACHYX_OFFSET(WQE_ENTRY, struct wait_queue_entry, entry);
    TACHYX_MARK(WQ_FLAG_EXCLUSIVE, WQ_FLAG_EXCLUSIVE);

    /* Constants the layer passes. */
    TACHYX_MARK(GFP_ATOMIC, GFP_ATOMIC);
    TACHYX_MARK(TASK_RUNNING, TASK_RUNNING);
    TACHYX_MARK(TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE);
    TACHYX_MARK(NUMA_NO_NODE, NUMA_NO_NODE);
    TACHYX_MARK(MAX_ERRNO, MAX_ERRNO);
    TACHYX_MARK(ERESTARTSYS, ERESTARTSYS);

    /* Where this kernel keeps the current task and the per-CPU offset. */
    TACHYX_MARK(SMP, TACHYX_HAS_SMP);
    TACHYX_MARK(CURRENT_IN_TPIDRURO, TACHYX_HAS_CURRENT_TPIDRURO);
    TACHYX_MARK(CPU_V6, TACHYX_HAS_CPU_V6);
    TACHYX_MARK(BIG_ENDIAN, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    TACHYX_MARK(THREAD_INFO_IN_TASK, TACHYX_HAS_THREAD_INFO_IN_TASK);
#if defined(CONFIG_MIPS) && !defined(CONFIG_THREAD_INFO_IN_TASK)
    /* MIPS keeps the running task's thread_info in $28. */
    TACHYX_OFFSET(MIPS_TI_TASK, struct thread_info, task);
    TACHYX_OFFSET(MIPS_TI_CPU, struct thread_info, cpu);
    TACHYX_MARK(MIPS_TI_CPU_SIZE, sizeof(((struct thread_info *)0)->cpu));
#endif
#ifdef CONFIG_MIPS
    TACHYX_MARK(MIPS_R2, TACHYX_HAS_MIPS_R2);
#endif
#ifdef CONFIG_X86_64
    /* The current task is per-CPU data: its own variable current_task up
     * to 6.1, a member of pcpu_hot from 6.2 on. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
    TACHYX_MARK(X86_PCPU_HOT, 1);
    TACHYX_OFFSET(X86_PCPU_HOT_CURRENT_TASK, struct pcpu_hot, current_task);
#else
    TACHYX_MARK(X86_PCPU_HOT, 0);
#endif
    /* Mitigations that change the code the compiler must emit. */
    TACHYX_MARK(X86_RETPOLINE, TACHYX_HAS_RETPOLINE);
    TACHYX_MARK(X86_RETHUNK, TACHYX_HAS_RETHUNK);
    TACHYX_MARK(X86_KERNEL_IBT, TACHYX_HAS_X86_KERNEL_IBT);
#endif
}
