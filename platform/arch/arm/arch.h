/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* ARMv7 kernel primitives: CPSR I-bit save/restore and the per-CPU offset in
 * TPIDRPRW, as the ARM kernel keeps it on SMP builds. */
#ifndef TACHYX_ARCH_ARM_H
#define TACHYX_ARCH_ARM_H

#include "../../types.h"

static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags;
    __asm__ __volatile__("mrs %0, cpsr\n\tcpsid i" : "=r"(flags) : : "memory", "cc");
    return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("msr cpsr_c, %0" : : "r"(flags) : "memory", "cc");
}

static inline unsigned long arch_my_cpu_offset(void)
{
    unsigned long off;
    __asm__ __volatile__("mrc p15, 0, %0, c13, c0, 4" : "=r"(off) : : "memory");
    return off;
}

static inline void arch_this_cpu_add_int(int *pcpu, int v)
{
    int *p = (int *)((char *)pcpu + arch_my_cpu_offset());
    *(volatile int *)p = *(volatile int *)p + v;
}

#ifdef TACHYX_KERNEL_PROFILE
#include "../../kernel_profile.h"
/* The per-CPU offset above is in TPIDRPRW only on SMP kernels that carry no
 * ARMv6 fix-ups (those patch these reads on uniprocessor parts). */
#if !TACHYX_KP_SMP || TACHYX_KP_CPU_V6
#error "the ARM kernel profile needs an SMP ARMv7 kernel"
#endif
#if !TACHYX_KP_CURRENT_IN_TPIDRURO
#error "the profiled kernel does not keep the current task in TPIDRURO"
#endif
/* The current task, which such a kernel keeps in TPIDRURO while it runs. */
static inline void *arch_current_task(void)
{
    void *task;
    __asm__ __volatile__("mrc p15, 0, %0, c13, c0, 3" : "=r"(task));
    return task;
}
#endif

#endif
