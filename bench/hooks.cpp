// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The wrappers of fkb_alloc, fkb_free and do_gettimeofday (GNU ld --wrap):
// each passes the call on to the host platform (__real_*) unless its cheap
// form is switched on. Used from the thread that runs a measured loop and,
// for the clone pool, from the generator thread; the switches are atomics.
#include "bench/hooks.h"

#include <atomic>
#include <cstddef>

#include "platform/arch.h"
#include "platform/kernel.h"
#include "platform/nbuff.h"

extern "C" {
FkBuff_t *__real_fkb_alloc(int pool);
void __real_fkb_free(FkBuff_t *fkb);
void __real_do_gettimeofday(struct kernel_timeval *tv);
FkBuff_t *__wrap_fkb_alloc(int pool);
void __wrap_fkb_free(FkBuff_t *fkb);
void __wrap_do_gettimeofday(struct kernel_timeval *tv);
}

namespace {

std::atomic<bool> g_counted{false};
std::atomic<bool> g_stub_clock{false};
std::atomic<bool> g_pool{false};
std::atomic<uint64_t> g_released{0};
std::atomic<uint64_t> g_reads{0};
std::atomic<uint64_t> g_pool_clones{0};
long g_stub_usec = 0;

// Clone descriptors of the pool: a stack of free slots behind the lock a
// kernel's pool takes when the receive path shares it: a spinlock taken with
// interrupts saved (spin_lock_irqsave / spin_unlock_irqrestore). On x86-64
// the flags are saved and restored as the kernel does (pushf / popf, popf
// being the expensive half); only cli, privileged in user space and a few
// cycles, is left out. Elsewhere the host's emulation of interrupts off
// stands in for the save and restore.
constexpr size_t kPoolSlots = 4096;
FkBuff_t g_slots[kPoolSlots];
FkBuff_t *g_free[kPoolSlots];
size_t g_free_count = 0;
bool g_pool_ready = false;
unsigned g_pool_lock = 0;

unsigned long pool_lock()
{
    unsigned long flags;
#if defined(__x86_64__)
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags) : : "memory");
#else
    flags = host_local_irq_save();
#endif
    while (__atomic_exchange_n(&g_pool_lock, 1u, __ATOMIC_ACQUIRE) != 0)
        while (__atomic_load_n(&g_pool_lock, __ATOMIC_RELAXED) != 0)
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            ;
#endif
    return flags;
}

void pool_unlock(unsigned long flags)
{
    __atomic_store_n(&g_pool_lock, 0u, __ATOMIC_RELEASE);
#if defined(__x86_64__)
    asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "memory", "cc");
#else
    host_local_irq_restore(flags);
#endif
}

// One thread counts at a time: a relaxed load and store, no locked add.
void bump(std::atomic<uint64_t> &c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

bool in_pool(const FkBuff_t *d) { return d >= g_slots && d < g_slots + kPoolSlots; }

}  // namespace

extern "C" FkBuff_t *__wrap_fkb_alloc(int pool)
{
    if (!g_pool.load(std::memory_order_relaxed))
        return __real_fkb_alloc(pool);
    unsigned long flags = pool_lock();
    FkBuff_t *d = g_free_count == 0 ? nullptr : g_free[--g_free_count];
    pool_unlock(flags);
    if (d != nullptr)
        bump(g_pool_clones);
    return d;
}

extern "C" void __wrap_fkb_free(FkBuff_t *fkb)
{
    if (in_pool(fkb)) {
        // A clone of the pool: drop the master's user count (the master is
        // the host's, and its count went up in the clone) and push the slot.
        auto *master = reinterpret_cast<FkBuff_t *>(fkb->users_or_master);
        __atomic_fetch_sub(&master->users_or_master, 1UL, __ATOMIC_ACQ_REL);
        unsigned long flags = pool_lock();
        g_free[g_free_count++] = fkb;
        pool_unlock(flags);
        return;
    }
    if (g_counted.load(std::memory_order_relaxed)) {
        bump(g_released);
        return;
    }
    __real_fkb_free(fkb);
}

extern "C" void __wrap_do_gettimeofday(struct kernel_timeval *tv)
{
    if (!g_stub_clock.load(std::memory_order_relaxed)) {
        __real_do_gettimeofday(tv);
        return;
    }
    bump(g_reads);
    ++g_stub_usec;
    tv->tv_sec = 2000 + g_stub_usec / 1000000;
    tv->tv_usec = g_stub_usec % 1000000;
}

namespace bench {

void counted_release(bool on) { g_counted.store(on); }
uint64_t releases_counted() { return g_released.load(); }

void stub_clock(bool on) { g_stub_clock.store(on); }
uint64_t clock_reads() { return g_reads.load(); }

void clone_pool(bool on)
{
    if (on && !g_pool_ready) {
        for (size_t i = 0; i < kPoolSlots; ++i)
            g_free[i] = &g_slots[kPoolSlots - 1 - i];
        g_free_count = kPoolSlots;
        g_pool_ready = true;
    }
    g_pool.store(on);
}
uint64_t pool_clones() { return g_pool_clones.load(); }

void release_for_real(nbuff_t n)
{
    if (nbuff_is_skb(n)) {
        nbuff_free(n);
        return;
    }
    __real_fkb_free(nbuff_fkb(n));
}

}  // namespace bench
