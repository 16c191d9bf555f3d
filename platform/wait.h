/* Kernel wait queues, laid out as the kernel's: a head with its lock and list,
 * an entry with flags, its task, a wake function and its list node.
 *
 * The waiter's rule: initialise the entry, then loop on prepare_to_wait_event
 * (enqueue and set the sleep state), test the condition, schedule() if it is
 * still false; finish_wait when it holds. The waker sets the condition before
 * __wake_up. Enqueue-before-test is what keeps a wake-up from being lost. */
#ifndef TACHYX_PLATFORM_WAIT_H
#define TACHYX_PLATFORM_WAIT_H

#include "types.h"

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

struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};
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

/* The caller's part of a wait entry's set-up: a non-exclusive waiter in no
 * queue yet. prepare_to_wait_event fills in the task and the wake function. */
static inline void init_wait_entry_nonexclusive(struct wait_queue_entry *wq_entry)
{
    wq_entry->flags = 0;
    wq_entry->task = NULL;
    wq_entry->func = NULL;
    INIT_LIST_HEAD(&wq_entry->entry);
}

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key);
/* Enqueues the entry if it is in no queue and sets the current task's state;
 * returns 0, or -ERESTARTSYS when a signal is pending (the entry then left). */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);

TACHYX_EXTERN_C_END

#endif
