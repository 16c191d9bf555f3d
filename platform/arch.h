/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Selects the per-target privileged primitives: local interrupt save/restore
 * and the per-CPU add that the kernel's device reference count needs.
 *   arch_local_irq_save()            returns the flags to restore
 *   arch_local_irq_restore(flags)
 *   arch_this_cpu_add_int(pcpu, v)   adds v to this CPU's copy of a per-CPU int
 * The host platform (and the host builds run under qemu-user, where these
 * instructions are privileged) emulates them; kernel builds inline them. */
#ifndef TACHYX_PLATFORM_ARCH_H
#define TACHYX_PLATFORM_ARCH_H

#if defined(TACHYX_HOST)
#include "arch/host/arch.h"
#elif defined(__arm__)
#include "arch/arm/arch.h"
#elif defined(__mips__)
#include "arch/mips/arch.h"
#elif defined(__x86_64__) || defined(__i386__)
#include "arch/x86/arch.h"
#else
#error "no arch primitives for this target"
#endif

#endif
