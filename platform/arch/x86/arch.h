/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* x86 kernel primitives: EFLAGS.IF save/restore and a %gs-relative per-CPU
 * add, as the x86-64 kernel addresses its per-CPU data. Used for the
 * freestanding compile of the layer with the host compiler and, with a
 * kernel's layout profile, for an x86-64 kernel. */
#ifndef TACHYX_ARCH_X86_H
#define TACHYX_ARCH_X86_H

#include "../../types.h"

#ifdef TACHYX_KERNEL_PROFILE
#include "../../kernel_profile.h"
#if !defined(__x86_64__) || !TACHYX_KP_SMP
#error "the x86 kernel profile needs an SMP x86-64 kernel (per-CPU data through %gs)"
#endif
/* The per-CPU add below is one read-modify-write instruction on this CPU's
 * copy, which an interrupt cannot split, as the kernel's own this_cpu_add:
 * no interrupt masking is needed around it (and cli/popf would not do under a
 * paravirtualised kernel). */
static inline unsigned long arch_local_irq_save(void) { return 0; }
static inline void arch_local_irq_restore(unsigned long flags) { (void)flags; }

/* The current task: per-CPU data, the variable current_task up to 6.1, a
 * member of pcpu_hot from 6.2 on (the profile says which). */
static inline void *arch_current_task(void)
{
    void *task;
#if TACHYX_KP_X86_PCPU_HOT
    __asm__("movq %%gs:pcpu_hot+%c1, %0" : "=r"(task) : "i"(TACHYX_KP_X86_PCPU_HOT_CURRENT_TASK));
#else
    __asm__("movq %%gs:current_task, %0" : "=r"(task));
#endif
    return task;
}
#else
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
#endif

static inline void arch_this_cpu_add_int(int *pcpu, int v)
{
    __asm__ __volatile__("addl %1, %%gs:%0" : "+m"(*pcpu) : "ri"(v));
}

#endif
