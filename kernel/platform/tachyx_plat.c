// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * The platform services that the CPU layer expects of the device's kernel,
 * for a stock kernel: the hardware timer service (on high-resolution timers
 * that expire in hard-interrupt context), fast buffers (a slab cache of
 * descriptors), dev_kfree_skb_thread, skb_bypass_hw_features, the log
 * registry (levels set through the log_levels parameter), and the two entry
 * points this kernel no longer has: a printk function (the kernel's printk
 * is a macro over _printk) and do_gettimeofday (on the real-time clock).
 */
#include <linux/atomic.h>
#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/printk.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>

#include "tachyx_plat.h"

/* ------------------------------------------------------------ log registry */

/* Bit n on: level n is logged (0 error, 1 notice, 2 info, 3 debug). */
static unsigned int log_levels = 0x5;
module_param(log_levels, uint, 0644);
MODULE_PARM_DESC(log_levels, "levels logged by the service, bit 0 error .. bit 3 debug");

#define TACHYX_LOG_MODULE_ID 28u

/* A registry entry: the module's name first, as its users print it. */
struct tachyx_zel_entry {
    const char *name;
    unsigned int levelMask;
};

static struct tachyx_zel_entry tachyx_log_entry = {.name = "tachyx"};

const struct tachyx_zel_entry *zelLog_logIsEnabled(unsigned int module_id, unsigned int level);
const struct tachyx_zel_entry *zelLog_logIsEnabled(unsigned int module_id, unsigned int level)
{
    unsigned int mask = READ_ONCE(log_levels);

    if (module_id != TACHYX_LOG_MODULE_ID || level > 3 || !(mask & (1u << level)))
        return NULL;
    return &tachyx_log_entry;
}
EXPORT_SYMBOL(zelLog_logIsEnabled);

/* ------------------------------------------------------ printk, time of day */

#undef printk
asmlinkage __visible __printf(1, 2) int printk(const char *fmt, ...);
asmlinkage __visible int printk(const char *fmt, ...)
{
    va_list args;
    int n;

    va_start(args, fmt);
    n = vprintk(fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(printk);

/* The old kernel timeval: two longs. */
struct tachyx_kernel_timeval {
    long tv_sec;
    long tv_usec;
};

void do_gettimeofday(struct tachyx_kernel_timeval *tv);
void do_gettimeofday(struct tachyx_kernel_timeval *tv)
{
    struct timespec64 ts;

    ktime_get_real_ts64(&ts);
    tv->tv_sec = (long)ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / NSEC_PER_USEC;
}
EXPORT_SYMBOL(do_gettimeofday);

/* --------------------------------------------------------- socket buffers */

void dev_kfree_skb_thread(struct sk_buff *skb);
void dev_kfree_skb_thread(struct sk_buff *skb) { dev_kfree_skb_any(skb); }
EXPORT_SYMBOL(dev_kfree_skb_thread);

/* A stock kernel has no hardware path to prepare a buffer for. */
int skb_bypass_hw_features(void *nbuff);
int skb_bypass_hw_features(void *nbuff) { return 0; }
EXPORT_SYMBOL(skb_bypass_hw_features);

/* ----------------------------------------------------------- fast buffers */

static struct kmem_cache *fkb_cache;
static atomic_long_t fkb_live = ATOMIC_LONG_INIT(0);
/* Descriptors and data blocks allocated and freed since load. */
static atomic_long_t fkb_allocs = ATOMIC_LONG_INIT(0);
static atomic_long_t fkb_frees = ATOMIC_LONG_INIT(0);

static void fkb_count(long n)
{
    atomic_long_add(n, &fkb_live);
    atomic_long_add(n > 0 ? n : 0, &fkb_allocs);
    atomic_long_add(n < 0 ? -n : 0, &fkb_frees);
}

struct tachyx_fkb *fkb_alloc(int pool)
{
    struct tachyx_fkb *fkb = kmem_cache_zalloc(fkb_cache, GFP_ATOMIC);

    if (fkb)
        fkb_count(1);
    return fkb;
}
EXPORT_SYMBOL(fkb_alloc);

/* Drops one user of a master; the last one frees its data and descriptor. */
static void fkb_put_master(struct tachyx_fkb *master)
{
    if (!atomic_long_dec_and_test((atomic_long_t *)&master->users_or_master))
        return;
    if (master->recycle_context) {
        kfree((void *)master->recycle_context);
        fkb_count(-1);
    }
    kmem_cache_free(fkb_cache, master);
    fkb_count(-1);
}

void fkb_free(struct tachyx_fkb *fkb)
{
    unsigned long first = READ_ONCE(fkb->users_or_master);

    if (first >= TACHYX_FKB_MASTER_MIN) {
        kmem_cache_free(fkb_cache, fkb);
        fkb_count(-1);
        fkb_put_master((struct tachyx_fkb *)first);
    } else {
        fkb_put_master(fkb);
    }
}
EXPORT_SYMBOL(fkb_free);

struct tachyx_fkb *tachyx_fkb_from_bytes(const void *bytes, unsigned int len, gfp_t gfp)
{
    struct tachyx_fkb *fkb;
    void *block;

    if (len > TACHYX_FKB_LEN_MASK)
        return NULL;
    block = kmalloc(len ? len : 1, gfp);
    if (!block)
        return NULL;
    fkb = kmem_cache_zalloc(fkb_cache, gfp);
    if (!fkb) {
        kfree(block);
        return NULL;
    }
    fkb_count(2);
    memcpy(block, bytes, len);
    fkb->users_or_master = 1;
    fkb->data = block;
    fkb->len_word = len;
    fkb->recycle_context = (unsigned long)block;
    return fkb;
}
EXPORT_SYMBOL(tachyx_fkb_from_bytes);

long tachyx_fkb_live(void) { return atomic_long_read(&fkb_live); }
EXPORT_SYMBOL(tachyx_fkb_live);

/* --------------------------------------------------- hardware timer service */

#define EXT_TIMER_COUNT 4
#define EXT_TIMER_MODE_PERIODIC 0
#define EXT_TIMER_MODE_ONESHOT 1

typedef void (*ext_timer_callback_t)(void *param);

struct ext_timer {
    struct hrtimer hrt;
    ext_timer_callback_t callback;
    void *param;
    ktime_t period;
    int mode;
    bool allocated;
};

/*
 * Where the tick runs. The layer's tick wakes its generator thread through a
 * wait queue, whose lock is a spinlock_t. On PREEMPT_RT a spinlock_t is a
 * sleeping lock, which hard-interrupt context must not take: there the
 * timers expire in the timer softirq's thread (ktimers/N) instead. Elsewhere
 * they expire in hard-interrupt context, as the router's hardware timer does.
 */
#ifdef CONFIG_PREEMPT_RT
#define EXT_TIMER_HRTIMER_MODE HRTIMER_MODE_REL_SOFT
#else
#define EXT_TIMER_HRTIMER_MODE HRTIMER_MODE_REL_HARD
#endif

static struct ext_timer ext_timers[EXT_TIMER_COUNT];
static DEFINE_SPINLOCK(ext_timer_lock);
static atomic_long_t ext_timer_tick_count = ATOMIC_LONG_INIT(0);

#ifdef TACHYX_PLANTED_FAULTS
/* Built only for the debug-kernel stage's self-check: a tick that makes a
 * sleeping allocation in hard-interrupt context. */
static bool fault_sleep_in_tick;
module_param(fault_sleep_in_tick, bool, 0444);
#endif

/* Hard-interrupt context (PREEMPT_RT: the ktimers thread): one tick to the
 * owner, then the next deadline. */
static enum hrtimer_restart ext_timer_expired(struct hrtimer *hrt)
{
    struct ext_timer *t = container_of(hrt, struct ext_timer, hrt);

    atomic_long_inc(&ext_timer_tick_count);
#ifdef TACHYX_PLANTED_FAULTS
    if (READ_ONCE(fault_sleep_in_tick))
        kfree(kmalloc(16, GFP_KERNEL));
#endif
    t->callback(t->param);
    if (t->mode != EXT_TIMER_MODE_PERIODIC)
        return HRTIMER_NORESTART;
    hrtimer_forward_now(hrt, t->period);
    return HRTIMER_RESTART;
}

static struct ext_timer *ext_timer_get(int timer_num)
{
    if (timer_num < 0 || timer_num >= EXT_TIMER_COUNT || !READ_ONCE(ext_timers[timer_num].allocated))
        return NULL;
    return &ext_timers[timer_num];
}

int ext_timer_alloc_only(int timer_num, ext_timer_callback_t callback, void *param);
int ext_timer_alloc_only(int timer_num, ext_timer_callback_t callback, void *param)
{
    unsigned long flags;
    int i, found = -EBUSY;

    if (!callback || timer_num < -1 || timer_num >= EXT_TIMER_COUNT)
        return -EINVAL;
    spin_lock_irqsave(&ext_timer_lock, flags);
    for (i = 0; i < EXT_TIMER_COUNT; i++) {
        if ((timer_num == -1 || timer_num == i) && !ext_timers[i].allocated) {
            struct ext_timer *t = &ext_timers[i];

            hrtimer_init(&t->hrt, CLOCK_MONOTONIC, EXT_TIMER_HRTIMER_MODE);
            t->hrt.function = ext_timer_expired;
            t->callback = callback;
            t->param = param;
            t->period = 0;
            t->mode = EXT_TIMER_MODE_PERIODIC;
            WRITE_ONCE(t->allocated, true);
            found = i;
            break;
        }
    }
    spin_unlock_irqrestore(&ext_timer_lock, flags);
    return found;
}
EXPORT_SYMBOL(ext_timer_alloc_only);

int ext_timer_set_period(int timer_num, unsigned int period_usec);
int ext_timer_set_period(int timer_num, unsigned int period_usec)
{
    struct ext_timer *t = ext_timer_get(timer_num);

    if (!t || period_usec == 0)
        return -EINVAL;
    t->period = ns_to_ktime((u64)period_usec * NSEC_PER_USEC);
    return 0;
}
EXPORT_SYMBOL(ext_timer_set_period);

int ext_timer_set_mode(int timer_num, int mode);
int ext_timer_set_mode(int timer_num, int mode)
{
    struct ext_timer *t = ext_timer_get(timer_num);

    if (!t || (mode != EXT_TIMER_MODE_PERIODIC && mode != EXT_TIMER_MODE_ONESHOT))
        return -EINVAL;
    t->mode = mode;
    return 0;
}
EXPORT_SYMBOL(ext_timer_set_mode);

/* May be called from the receive path: starting a timer does not sleep. */
int ext_timer_start(int timer_num);
int ext_timer_start(int timer_num)
{
    struct ext_timer *t = ext_timer_get(timer_num);

    if (!t || t->period == 0)
        return -EINVAL;
    hrtimer_start(&t->hrt, t->period, EXT_TIMER_HRTIMER_MODE);
    return 0;
}
EXPORT_SYMBOL(ext_timer_start);

/* Returns once the timer is stopped and its callback no longer runs. */
int ext_timer_stop(int timer_num);
int ext_timer_stop(int timer_num)
{
    struct ext_timer *t = ext_timer_get(timer_num);

    if (!t)
        return -EINVAL;
    hrtimer_cancel(&t->hrt);
    return 0;
}
EXPORT_SYMBOL(ext_timer_stop);

/* Frees the timer, stopping it first if it still runs. */
int ext_timer_free(int timer_num);
int ext_timer_free(int timer_num)
{
    struct ext_timer *t = ext_timer_get(timer_num);

    if (!t)
        return -EINVAL;
    hrtimer_cancel(&t->hrt);
    WRITE_ONCE(t->allocated, false);
    return 0;
}
EXPORT_SYMBOL(ext_timer_free);

int tachyx_ext_timers_allocated(void)
{
    int i, n = 0;

    for (i = 0; i < EXT_TIMER_COUNT; i++)
        n += READ_ONCE(ext_timers[i].allocated) ? 1 : 0;
    return n;
}
EXPORT_SYMBOL(tachyx_ext_timers_allocated);

unsigned long tachyx_ext_timer_ticks(void) { return (unsigned long)atomic_long_read(&ext_timer_tick_count); }
EXPORT_SYMBOL(tachyx_ext_timer_ticks);

/* Read-only parameter "counts": the fast buffers and timers of this load. */
static int counts_get(char *buf, const struct kernel_param *kp)
{
    return sysfs_emit(buf, "fkb_allocs %ld fkb_frees %ld fkb_live %ld timers %d timer_ticks %lu\n",
                      atomic_long_read(&fkb_allocs), atomic_long_read(&fkb_frees), tachyx_fkb_live(),
                      tachyx_ext_timers_allocated(), tachyx_ext_timer_ticks());
}

static const struct kernel_param_ops counts_ops = {.get = counts_get};
module_param_cb(counts, &counts_ops, NULL, 0444);

/* ------------------------------------------------------------ module */

static int __init tachyx_plat_init(void)
{
    fkb_cache = kmem_cache_create("tachyx_fkb", sizeof(struct tachyx_fkb), 8, 0, NULL);
    if (!fkb_cache)
        return -ENOMEM;
    tachyx_log_entry.levelMask = log_levels;
    pr_info("tachyx_plat: timers %d, log levels 0x%x\n", EXT_TIMER_COUNT, log_levels);
    return 0;
}

static void __exit tachyx_plat_exit(void)
{
    int i;

    /* A user that leaves a timer allocated would be called after unload. */
    for (i = 0; i < EXT_TIMER_COUNT; i++) {
        if (ext_timers[i].allocated) {
            hrtimer_cancel(&ext_timers[i].hrt);
            pr_err("tachyx_plat: timer %d still allocated at unload\n", i);
        }
    }
    if (atomic_long_read(&fkb_live) != 0)
        pr_err("tachyx_plat: %ld fast buffers still allocated at unload\n", atomic_long_read(&fkb_live));
    else
        kmem_cache_destroy(fkb_cache);
    pr_info("tachyx_plat: fast buffers allocated %ld, freed %ld\n", atomic_long_read(&fkb_allocs),
            atomic_long_read(&fkb_frees));
    pr_info("tachyx_plat: unloaded, %lu timer ticks\n", tachyx_ext_timer_ticks());
}

module_init(tachyx_plat_init);
module_exit(tachyx_plat_exit);
MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Tachyx platform services on a stock kernel");
