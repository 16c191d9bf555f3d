/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Kernel threads and the scheduler entry points the layer uses. */
#ifndef TACHYX_PLATFORM_SCHED_H
#define TACHYX_PLATFORM_SCHED_H

#include "kernel_profile.h"
#include "types.h"

TACHYX_EXTERN_C_BEGIN

struct task_struct; /* opaque: the layer only passes handles around */

#ifdef TACHYX_KERNEL_PROFILE
#define TASK_RUNNING TACHYX_KP_TASK_RUNNING
#define TASK_INTERRUPTIBLE TACHYX_KP_TASK_INTERRUPTIBLE
#define NUMA_NO_NODE TACHYX_KP_NUMA_NO_NODE
#else
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define NUMA_NO_NODE (-1)
#endif

/* Creates a thread that does not run until wake_up_process; returns its task
 * or an error pointer (IS_ERR). The name is a printf format. */
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
    __attribute__((format(printf, 4, 5)));
int wake_up_process(struct task_struct *p);
/* True in a kernel thread once kthread_stop has been called on it. */
bool kthread_should_stop(void);
/* Asks the thread to stop, wakes it, waits for it to end; returns its result. */
int kthread_stop(struct task_struct *k);
/* Sleeps unless the current task's state is TASK_RUNNING again. */
void schedule(void);

TACHYX_EXTERN_C_END

#endif
