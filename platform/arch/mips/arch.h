/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* MIPS32 kernel primitives: interrupt save/restore (Status.IE via di/ei on
 * MIPS32r2). The device object is the reduced configuration, which takes no
 * device reference: without a kernel's layout profile no per-CPU add is
 * provided. With one, the running task's thread_info is in $28, as the MIPS
 * kernel keeps it; it gives the current task and this CPU's number, and the
 * per-CPU offset of an SMP kernel is __per_cpu_offset[cpu]. */
#ifndef TACHYX_ARCH_MIPS_H
#define TACHYX_ARCH_MIPS_H

#include "../../types.h"

static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags;
    __asm__ __volatile__(".set push\n\t.set mips32r2\n\tdi %0\n\tehb\n\t.set pop" : "=r"(flags) : : "memory");
    return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    if (flags & 1UL)
        __asm__ __volatile__(".set push\n\t.set mips32r2\n\tei\n\tehb\n\t.set pop" : : : "memory");
}

#ifdef TACHYX_KERNEL_PROFILE
#include "../../kernel_profile.h"
#if TACHYX_KP_THREAD_INFO_IN_TASK || !defined(TACHYX_KP_MIPS_TI_TASK)
#error "the profiled MIPS kernel does not keep the thread_info in $28"
#endif
#if !TACHYX_KP_MIPS_R2
#error "the profiled MIPS kernel is not built for MIPS32r2 or later (di/ei)"
#endif
#if TACHYX_KP_MIPS_TI_CPU_SIZE != 4
#error "the profiled MIPS kernel's thread_info cpu is not a 32-bit word"
#endif

static inline char *arch_mips_thread_info(void)
{
    char *ti;
    __asm__("move %0, $28" : "=r"(ti));
    return ti;
}

static inline void *arch_current_task(void) { return *(void **)(arch_mips_thread_info() + TACHYX_KP_MIPS_TI_TASK); }

#if TACHYX_KP_SMP
TACHYX_EXTERN_C_BEGIN
extern unsigned long __per_cpu_offset[];
TACHYX_EXTERN_C_END
#endif

/* Called with interrupts off: the CPU cannot change under it. */
static inline void arch_this_cpu_add_int(int *pcpu, int v)
{
#if TACHYX_KP_SMP
    u32 cpu = *(volatile u32 *)(arch_mips_thread_info() + TACHYX_KP_MIPS_TI_CPU);
    int *p = (int *)((char *)pcpu + __per_cpu_offset[cpu]);
#else
    int *p = pcpu;
#endif
    *(volatile int *)p = *(volatile int *)p + v;
}
#else
#define TACHYX_ARCH_NO_PERCPU 1
#endif

#endif
