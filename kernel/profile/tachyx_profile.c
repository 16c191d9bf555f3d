// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * Layout profile of the kernel this file is compiled against. It is never
 * linked: kbuild compiles it to assembly with the kernel's own flags and
 * headers, and gen_profile.sh turns each "->NAME value" marker of that
 * assembly into "#define TACHYX_KP_NAME value" of tachyx_kernel_profile.h,
 * which the layer's kernel-profile build includes instead of the device
 * layouts. The values are those of tachyx_layout_kernel.h, which the module
 * build's layout guard compiles too. Only numbers leave this file.
 */
#include "tachyx_layout_kernel.h"

/* One marker line in the assembly; the value is a compile-time constant. */
#define TACHYX_MARK(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))
/* A field under its own name (stringified here, before it could expand). */
#define TACHYX_FIELD(name) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(TACHYX_KV_##name)))

void tachyx_profile(void);
void tachyx_profile(void)
{
    TACHYX_MARK(LINUX_VERSION_CODE, LINUX_VERSION_CODE);
    TACHYX_FIELD(POINTER_SIZE);

    TACHYX_FIELD(SKB_NEXT);
    TACHYX_FIELD(SKB_DATA);
    TACHYX_FIELD(SKB_LEN);
    TACHYX_FIELD(SKB_LEN_SIZE);

    TACHYX_FIELD(IFNAMSIZ);
    TACHYX_FIELD(NETDEV_NAME);
    TACHYX_FIELD(NETDEV_OPS);
    TACHYX_FIELD(NETDEV_OPS_START_XMIT);
    TACHYX_FIELD(PCPU_DEV_REFCNT);
    TACHYX_FIELD(DEV_REFCNT_TRACKER);
#ifdef TACHYX_KV_NETDEV_PCPU_REFCNT
    TACHYX_FIELD(NETDEV_PCPU_REFCNT);
#endif
    TACHYX_FIELD(NETDEV_TX_OK);
    TACHYX_FIELD(NETDEV_TX_BUSY);

    TACHYX_FIELD(WQH_SIZE);
    TACHYX_FIELD(WQH_LOCK);
    TACHYX_FIELD(WQH_HEAD);
    TACHYX_FIELD(WQE_SIZE);
    TACHYX_FIELD(WQE_FLAGS);
    TACHYX_FIELD(WQE_PRIVATE);
    TACHYX_FIELD(WQE_FUNC);
    TACHYX_FIELD(WQE_ENTRY);
    TACHYX_FIELD(WQ_FLAG_EXCLUSIVE);
    TACHYX_FIELD(WAIT_ENTRY_BY_OWNER);

    TACHYX_FIELD(GFP_ATOMIC);
    TACHYX_FIELD(TASK_RUNNING);
    TACHYX_FIELD(TASK_INTERRUPTIBLE);
    TACHYX_FIELD(NUMA_NO_NODE);
    TACHYX_FIELD(MAX_ERRNO);
    TACHYX_FIELD(ERESTARTSYS);

    TACHYX_FIELD(SMP);
    TACHYX_FIELD(CURRENT_IN_TPIDRURO);
    TACHYX_FIELD(CPU_V6);
    TACHYX_FIELD(BIG_ENDIAN);
    TACHYX_FIELD(THREAD_INFO_IN_TASK);
#ifdef TACHYX_KV_MIPS_TI_TASK
    TACHYX_FIELD(MIPS_TI_TASK);
    TACHYX_FIELD(MIPS_TI_CPU);
    TACHYX_FIELD(MIPS_TI_CPU_SIZE);
#endif
#ifdef TACHYX_KV_MIPS_R2
    TACHYX_FIELD(MIPS_R2);
#endif
#ifdef CONFIG_X86_64
    TACHYX_FIELD(X86_PCPU_HOT);
#ifdef TACHYX_KV_X86_PCPU_HOT_CURRENT_TASK
    TACHYX_FIELD(X86_PCPU_HOT_CURRENT_TASK);
#endif
    TACHYX_FIELD(X86_RETPOLINE);
    TACHYX_FIELD(X86_RETHUNK);
    TACHYX_FIELD(X86_KERNEL_IBT);
#endif
}
