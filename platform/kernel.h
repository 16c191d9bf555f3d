/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* The subset of the kernel's general interfaces the layer uses: the kernel log,
 * the time of day, memory moves, error pointers and allocation flags. */
#ifndef TACHYX_PLATFORM_KERNEL_H
#define TACHYX_PLATFORM_KERNEL_H

#include "kernel_profile.h"
#include "types.h"

#ifdef TACHYX_HOST
#include <string.h>
#endif

TACHYX_EXTERN_C_BEGIN

/* Kernel log levels: a printk format may start with KERN_SOH and a digit. */
#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The time of day as do_gettimeofday fills it: seconds and microseconds, each
 * a long, as in the kernel's own timeval. */
struct kernel_timeval {
    long tv_sec;
    long tv_usec;
};
void do_gettimeofday(struct kernel_timeval *tv);

#ifndef TACHYX_HOST
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
#endif

/* Allocation flag for contexts that must not sleep. */
#ifdef TACHYX_KERNEL_PROFILE
#define GFP_ATOMIC ((gfp_t)TACHYX_KP_GFP_ATOMIC)
#else
#define GFP_ATOMIC ((gfp_t)0x20u)
#endif

#define MAX_ERRNO 4095
#define ENOMEM 12
#define EINVAL 22
#define EBUSY 16
#define ERESTARTSYS 512

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline int IS_ERR(const void *ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }
static inline int IS_ERR_OR_NULL(const void *ptr) { return ptr == NULL || IS_ERR(ptr); }

TACHYX_EXTERN_C_END

#endif
