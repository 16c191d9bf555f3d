/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Host emulation of the privileged primitives. Each thread runs on one of the
 * host platform's emulated CPUs; "interrupts off" holds that CPU exclusively
 * until they are restored, so a per-CPU update with interrupts off is as
 * private to its CPU as on the device. */
#ifndef TACHYX_ARCH_HOST_H
#define TACHYX_ARCH_HOST_H

#include "../../types.h"

TACHYX_EXTERN_C_BEGIN
unsigned long host_local_irq_save(void);
void host_local_irq_restore(unsigned long flags);
void host_this_cpu_add_int(int *pcpu, int v);
TACHYX_EXTERN_C_END

static inline unsigned long arch_local_irq_save(void) { return host_local_irq_save(); }
static inline void arch_local_irq_restore(unsigned long flags) { host_local_irq_restore(flags); }
static inline void arch_this_cpu_add_int(int *pcpu, int v) { host_this_cpu_add_int(pcpu, v); }

#endif
