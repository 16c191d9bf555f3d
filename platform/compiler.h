/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Once-accessors and barriers for words shared between contexts.
 *
 * READ_ONCE/WRITE_ONCE are relaxed atomic loads and stores: a plain ldr/str or
 * lw/sw on the 32-bit targets, never cached or torn by the compiler, and seen
 * as intended by ThreadSanitizer on the host. smp_load_acquire/smp_store_release
 * hand data over from one context to another (dmb on ARMv7, sync on MIPS32), and
 * cmpxchg32 is an inline compare-and-exchange (ldrex/strex, ll/sc): none of them
 * calls a library helper. */
#ifndef TACHYX_PLATFORM_COMPILER_H
#define TACHYX_PLATFORM_COMPILER_H

#include "types.h"

#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define barrier() __asm__ __volatile__("" ::: "memory")

/* Compare-and-exchange of a 32-bit word: returns the value found; the store of
 * new happened when that value equals old. Full barrier on success. */
static inline u32 cmpxchg32(u32 *p, u32 old, u32 new_value)
{
    __atomic_compare_exchange_n(p, &old, new_value, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    return old;
}

/* Atomic add on a pointer-sized word (the fast buffer's user count). */
static inline void atomic_long_inc(unsigned long *p) { __atomic_fetch_add(p, 1UL, __ATOMIC_RELAXED); }

#endif
