/* MIPS32 kernel primitives. The MIPS object is the reduced configuration,
 * which takes no device reference; interrupt save/restore is given for
 * completeness (Status.IE via di/ei on MIPS32r2). A per-CPU add is not
 * provided: it would need the kernel's per-CPU offset table. */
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

#define TACHYX_ARCH_NO_PERCPU 1

#endif
