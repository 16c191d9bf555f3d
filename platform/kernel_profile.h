/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Layout profile of one particular kernel build.
 *
 * The device builds of the layer use the layouts declared in this folder. A
 * kernel-profile build instead defines TACHYX_KERNEL_PROFILE and puts a
 * generated tachyx_kernel_profile.h on the include path: a header of numbers
 * (TACHYX_KP_*) taken at build time from that kernel's own headers, with the
 * offsets of the socket buffer's, the device's and the wait queue's members,
 * the sizes of the wait-queue structures, the allocation and task-state
 * constants and where the kernel keeps the current task. The headers here
 * then place each member the layer uses at that kernel's offset and take its
 * constants. Without the switch this header declares nothing, and every other
 * declaration stays as it is.
 *
 * Interfaces that changed in newer kernels are adapted by the profile build:
 *  - a wait entry is initialised by its owner (the task and the wake function
 *    autoremove_wake_function), no longer by prepare_to_wait_event;
 *  - printk is a macro over _printk there: the platform provides a printk
 *    symbol;
 *  - do_gettimeofday is gone: the platform provides it over the real-time
 *    clock. */
#ifndef TACHYX_PLATFORM_KERNEL_PROFILE_H
#define TACHYX_PLATFORM_KERNEL_PROFILE_H

#ifdef TACHYX_KERNEL_PROFILE
#include <tachyx_kernel_profile.h>

#if TACHYX_KP_POINTER_SIZE != __SIZEOF_POINTER__
#error "the kernel profile was generated for another pointer size"
#endif
#if TACHYX_KP_SKB_LEN_SIZE != 4
#error "the profiled kernel's socket buffer length is not a 32-bit word"
#endif
#if !TACHYX_KP_PCPU_DEV_REFCNT || TACHYX_KP_DEV_REFCNT_TRACKER
#error "the profiled kernel does not count device references per CPU without a tracker"
#endif
#if TACHYX_KP_MAX_ERRNO != 4095 || TACHYX_KP_ERESTARTSYS != 512
#error "the profiled kernel's error values differ"
#endif
#endif

#endif
