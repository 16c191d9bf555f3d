/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/* Kernel wait queues, laid out as the kernel's: a head with its lock and list,
 * an entry with flags, its task, a wake function and its list node.
 *
 * The waiter's rule: initialise the entry, then loop on prepare_to_wait_event
 * (enqueue and set the sleep state), test the condition, schedule() if it is
 * still false; finish_wait when it holds. The waker sets the condition before
 * __wake_up. Enqueue-before-test is what keeps a wake-up from being lost. */
#ifndef TACHYX_PLATFORM_WAIT_H
#define TACHYX_PLATFORM_WAIT_H

#include "kernel_profile.h"
#include "types.h"
#ifdef TACHYX_KERNEL_PROFILE
#include "arch.h"
#endif

TACHYX_EXTERN_C_BEGIN

struct list_head {
    struct list_head *next, *prev;
};

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    list->next = list;
    list->prev = list;
}

typedef struct {
    unsigned int slock;
} spinlock_t;

struct lock_class_key {
    char unused;
};

#ifdef TACHYX_KERNEL_PROFILE
/* The profiled kernel's head: its lock takes the bytes before the list. */
struct wait_queue_head {
    union {
        spinlock_t lock;
        unsigned char tachyx_lock_bytes_[TACHYX_KP_WQH_HEAD];
    };
    struct list_head head;
};
static_assert(TACHYX_KP_WQH_LOCK == 0, "profile: wait queue lock first");
static_assert(__builtin_offsetof(struct wait_queue_head, head) == TACHYX_KP_WQH_HEAD, "profile: wait queue list");
static_assert(sizeof(struct wait_queue_head) == TACHYX_KP_WQH_SIZE, "profile: wait queue head size");
#else
struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};
#endif
typedef struct wait_queue_head wait_queue_head_t;

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
    unsigned int flags;
    void *task; /* the waiting task, set by prepare_to_wait_event */
    wait_queue_func_t func;
    struct list_head entry;
};

#ifdef TACHYX_KERNEL_PROFILE
static_assert(TACHYX_KP_WQ_FLAG_EXCLUSIVE == WQ_FLAG_EXCLUSIVE, "profile: exclusive flag");
static_assert(__builtin_offsetof(struct wait_queue_entry, flags) == TACHYX_KP_WQE_FLAGS, "profile: entry flags");
static_assert(__builtin_offsetof(struct wait_queue_entry, task) == TACHYX_KP_WQE_PRIVATE, "profile: entry task");
static_assert(__builtin_offsetof(struct wait_queue_entry, func) == TACHYX_KP_WQE_FUNC, "profile: entry func");
static_assert(__builtin_offsetof(struct wait_queue_entry, entry) == TACHYX_KP_WQE_ENTRY, "profile: entry list");
static_assert(sizeof(struct wait_queue_entry) == TACHYX_KP_WQE_SIZE, "profile: entry size");

/* The kernel's wake function for an entry that leaves the queue when woken. */
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

/* This kernel leaves the whole set-up of a wait entry to its owner: the
 * current task, the wake function that dequeues it, no flags, in no queue. */
static inline void init_wait_entry_nonexclusive(struct wait_queue_entry *wq_entry)
{
    wq_entry->flags = 0;
    wq_entry->task = arch_current_task();
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
#else
/* The caller's part of a wait entry's set-up: a non-exclusive waiter in no
 * queue yet. prepare_to_wait_event fills in the task and the wake function. */
static inline void init_wait_entry_nonexclusive(struct wait_queue_entry *wq_entry)
{
    wq_entry->flags = 0;
    wq_entry->task = NULL;
    wq_entry->func = NULL;
    INIT_LIST_HEAD(&wq_entry->entry);
}
#endif

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key);
/* Enqueues the entry if it is in no queue and sets the current task's state;
 * returns 0, or -ERESTARTSYS when a signal is pending (the entry then left). */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/* Returns the number of exclusive waiters woken; the layer does not read it
 * (older kernels return nothing: the same call for a caller that ignores the
 * result). */
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);

TACHYX_EXTERN_C_END

#endif
