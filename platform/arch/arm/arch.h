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

#endif
