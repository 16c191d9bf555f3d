/* x86 kernel primitives, used only for the freestanding compile of the layer
 * with the host compiler: EFLAGS.IF save/restore and a %gs-relative per-CPU
 * add, as the x86 kernel addresses its per-CPU data. */
#ifndef TACHYX_ARCH_X86_H
#define TACHYX_ARCH_X86_H

#include "../../types.h"

static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags;
    __asm__ __volatile__("pushf\n\tpop %0\n\tcli" : "=rm"(flags) : : "memory");
    return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("push %0\n\tpopf" : : "g"(flags) : "memory", "cc");
}

static inline void arch_this_cpu_add_int(int *pcpu, int v)
{
    __asm__ __volatile__("addl %1, %%gs:%0" : "+m"(*pcpu) : "ri"(v));
}

#endif
