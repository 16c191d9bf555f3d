// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: kernel threads, the scheduler's sleep and wake, and wait
// queues, on real OS threads.
//
// Every task has a record (struct task_struct): its full name, its state
// (TASK_RUNNING or TASK_INTERRUPTIBLE), the stop request, its result and the
// counters a test needs to tell "asleep again" from "still asleep". Kernel
// threads get theirs from kthread_create_on_node; any other thread that
// sleeps or waits (a test thread, the timer thread) gets one the first time
// it needs `current`, and is not counted as a live kernel thread.
//
// Locks: one mutex (the scheduler lock) guards every task record; one more
// (the wait-queue lock) guards every wait queue's list and every queued
// entry. A wake made under the wait-queue lock takes the scheduler lock
// inside it, never the other way round. The layer's own words (the tick
// flag and the counters) are not touched here.
//
// The waiter's discipline is the kernel's: prepare_to_wait_event enqueues
// the entry and sets the sleep state before the waiter tests its condition,
// and a wake sets the state back to TASK_RUNNING, so a wake that comes
// between the test and schedule() makes schedule() return at once.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/kernel.h"
#include "platform/sched.h"
#include "platform/wait.h"

namespace {
constexpr int kEINTR = -4;  // the result of a thread stopped before it ever ran
// The wake mode of wake_up_process: any sleeping state.
constexpr unsigned kTaskNormal = TASK_INTERRUPTIBLE | 0x0002;
}  // namespace

struct task_struct {
    std::string name;      // whole, as formatted; the OS name is cut to 15 characters
    bool kthread = false;  // created by kthread_create_on_node
    uint64_t seq = 0;      // creation order, newest wins in task_by_name

    // Guarded by the scheduler lock.
    int state = TASK_RUNNING;
    bool started = false;      // kthread: woken for the first time
    bool should_stop = false;  // kthread_stop was called
    bool ended = false;        // the thread's function has returned (or the thread exited)
    bool join_claimed = false;
    bool stopped = false;  // kthread_stop has returned: the handle is dead
    int result = 0;
    bool asleep = false;       // blocked in schedule()
    uint64_t sleep_count = 0;  // times it blocked in schedule()
    uint64_t wake_count = 0;   // times a wake set it back to TASK_RUNNING
    std::condition_variable cv;

    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    std::thread thread;
};

namespace {

struct Registry {
    std::mutex mu;                    // the scheduler lock
    std::condition_variable observe;  // asleep / ended changes, for the test helpers
    std::unordered_set<task_struct *> known;
    // Records whose handle can no longer be used by the layer (stopped kernel
    // threads, exited foreign threads). They stay readable by the test helpers
    // for a while, so a test may still ask about a task it has just stopped.
    std::deque<task_struct *> retired;
    size_t live = 0;
    uint64_t seq = 0;
};

constexpr size_t kRetiredKept = 1024;

// Never destroyed: threads that outlive main (a test that leaked one) may
// still touch it while the process exits.
Registry &reg()
{
    static Registry *r = new Registry;
    return *r;
}

std::mutex &wq_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

thread_local task_struct *tl_current = nullptr;

// Called with the scheduler lock held.
void retire_locked(Registry &r, task_struct *t)
{
    r.retired.push_back(t);
    while (r.retired.size() > kRetiredKept) {
        task_struct *old = r.retired.front();
        r.retired.pop_front();
        r.known.erase(old);
        delete old;
    }
}

// Marks the lazily made record of a thread that was not created as a kernel
// thread as ended when that thread exits.
struct ForeignHolder {
    task_struct *task = nullptr;
    ~ForeignHolder()
    {
        if (!task)
            return;
        Registry &r = reg();
        std::lock_guard<std::mutex> lk(r.mu);
        task->ended = true;
        task->asleep = false;
        r.observe.notify_all();
        retire_locked(r, task);
        tl_current = nullptr;
    }
};
thread_local ForeignHolder tl_foreign;

task_struct *current_task()
{
    if (tl_current)
        return tl_current;
    auto *t = new task_struct;
    char os_name[16] = "";
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    t->name = os_name;
    t->started = true;
    Registry &r = reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        t->seq = ++r.seq;
        r.known.insert(t);
    }
    tl_current = t;
    tl_foreign.task = t;
    return t;
}

bool valid_handle(const void *p) { return p != nullptr && !IS_ERR(p); }

// Called with the scheduler lock held: the wake of a task sleeping in one of
// the states in `mode`. Returns 1 when it changed the task's state.
int try_to_wake_up_locked(Registry &r, task_struct *t, unsigned mode)
{
    if (!(static_cast<unsigned>(t->state) & mode))
        return 0;
    t->state = TASK_RUNNING;
    t->asleep = false;
    ++t->wake_count;
    t->cv.notify_all();
    r.observe.notify_all();
    return 1;
}

int try_to_wake_up(task_struct *t, unsigned mode)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    return try_to_wake_up_locked(r, t, mode);
}

void set_current_state(int state)
{
    task_struct *t = current_task();
    std::lock_guard<std::mutex> lk(reg().mu);
    t->state = state;
}

std::string vformat(const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

void kthread_main(task_struct *t)
{
    tl_current = t;
    pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    Registry &r = reg();
    bool stop;
    {
        std::unique_lock<std::mutex> lk(r.mu);
        t->cv.wait(lk, [t] { return t->started; });
        stop = t->should_stop;
    }
    // A thread stopped before it ever ran ends without calling its function.
    int result = stop ? kEINTR : t->fn(t->data);
    std::lock_guard<std::mutex> lk(r.mu);
    t->result = result;
    t->ended = true;
    t->state = TASK_RUNNING;
    t->asleep = false;
    --r.live;
    r.observe.notify_all();
}

// Joins the OS threads of kernel threads whose function has returned and
// that nobody has joined yet.
void reap_ended()
{
    Registry &r = reg();
    std::deque<std::thread> done;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        for (task_struct *t : r.known) {
            if (t->kthread && t->ended && !t->join_claimed) {
                t->join_claimed = true;
                done.push_back(std::move(t->thread));
            }
        }
    }
    for (auto &th : done)
        if (th.joinable())
            th.join();
}

// --- wait-queue lists (under the wait-queue lock) -------------------------

bool list_empty(const list_head *h) { return h->next == h; }

void list_insert(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

void list_del_init(list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    INIT_LIST_HEAD(n);
}

wait_queue_entry *entry_of(list_head *node)
{
    return reinterpret_cast<wait_queue_entry *>(reinterpret_cast<char *>(node) - offsetof(wait_queue_entry, entry));
}

// The wake function every entry gets: wakes the entry's task and, when that
// woke it, takes the entry off the queue. Runs under the wait-queue lock.
int host_autoremove_wake_function(wait_queue_entry *e, unsigned mode, int, void *)
{
    int woke = try_to_wake_up(static_cast<task_struct *>(e->task), mode);
    if (woke)
        list_del_init(&e->entry);
    return woke;
}

// Looks a handle up among the known records; the caller holds the lock.
task_struct *known_locked(Registry &r, const struct task_struct *t)
{
    auto *p = const_cast<task_struct *>(t);
    return (t && r.known.count(p)) ? p : nullptr;
}

}  // namespace

namespace host_internal {

size_t live_task_count()
{
    reap_ended();
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    return r.live;
}

}  // namespace host_internal

// ------------------------------------------------------- kernel threads ----

extern "C" struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                      const char namefmt[], ...)
{
    va_list ap;
    va_start(ap, namefmt);
    std::string name = vformat(namefmt, ap);
    va_end(ap);

    host_internal::record_call("kthread_create_on_node(" + std::to_string(node) + ", \"" + name + "\")");
    int injected = 0;
    if (host_internal::should_fail("kthread_create_on_node", &injected))
        return static_cast<task_struct *>(ERR_PTR(injected < 0 ? injected : -ENOMEM));

    reap_ended();
    auto *t = new task_struct;
    t->name = name;
    t->kthread = true;
    t->fn = threadfn;
    t->data = data;
    Registry &r = reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        t->seq = ++r.seq;
        r.known.insert(t);
        ++r.live;
    }
    try {
        t->thread = std::thread(kthread_main, t);
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> lk(r.mu);
        r.known.erase(t);
        --r.live;
        delete t;
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    }
    return t;
}

extern "C" int wake_up_process(struct task_struct *p)
{
    if (!valid_handle(p)) {
        host_internal::violation("wake_up_process of a null or error task handle");
        return 0;
    }
    Registry &r = reg();
    std::unique_lock<std::mutex> lk(r.mu);
    task_struct *t = known_locked(r, p);
    if (!t || t->stopped) {
        lk.unlock();
        host_internal::violation("wake_up_process of a task that does not exist");
        return 0;
    }
    if (t->kthread && !t->started) {
        std::string name = t->name;
        lk.unlock();
        // Only the first wake of a new thread is recorded: the record stays
        // readable while the layer's own wake-ups go unrecorded.
        host_internal::record_call("wake_up_process(\"" + name + "\")");
        lk.lock();
        if (t->started)
            return 0;
        t->started = true;
        t->cv.notify_all();
        return 1;
    }
    return try_to_wake_up_locked(r, t, kTaskNormal);
}

extern "C" bool kthread_should_stop(void)
{
    task_struct *t = tl_current;
    if (!t || !t->kthread)
        return false;
    std::lock_guard<std::mutex> lk(reg().mu);
    return t->should_stop;
}

extern "C" int kthread_stop(struct task_struct *k)
{
    if (!valid_handle(k)) {
        host_internal::violation("kthread_stop of a null or error task handle");
        return -EINVAL;
    }
    Registry &r = reg();
    std::string name;
    const char *refused = nullptr;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        task_struct *t = known_locked(r, k);
        if (!t || !t->kthread || t->stopped)
            refused = "kthread_stop of a task that is not a live kernel thread";
        else if (t == tl_current)
            refused = "kthread_stop called by the thread itself";
        else
            name = t->name;
    }
    if (refused) {
        host_internal::violation(refused);
        return -EINVAL;
    }
    host_internal::record_call("kthread_stop(\"" + name + "\")");

    task_struct *t = k;
    std::thread th;
    int result;
    {
        std::unique_lock<std::mutex> lk(r.mu);
        t->should_stop = true;
        // The kernel's stop wakes the thread too: a thread never woken starts
        // now and ends at once; a sleeping one returns from schedule().
        if (!t->started) {
            t->started = true;
            t->cv.notify_all();
        } else {
            try_to_wake_up_locked(r, t, kTaskNormal);
        }
        if (!r.observe.wait_until(lk, host::Clock::now() + host::kWaitDeadline, [t] { return t->ended; })) {
            lk.unlock();
            host_internal::violation("kthread_stop(\"" + name + "\"): the thread does not end; still waiting for it");
            lk.lock();
            r.observe.wait(lk, [t] { return t->ended; });
        }
        if (!t->join_claimed) {
            t->join_claimed = true;
            th = std::move(t->thread);
        }
        result = t->result;
    }
    if (th.joinable())
        th.join();
    std::lock_guard<std::mutex> lk(r.mu);
    t->stopped = true;
    retire_locked(r, t);
    return result;
}

extern "C" void schedule(void)
{
    task_struct *t = current_task();
    Registry &r = reg();
    std::unique_lock<std::mutex> lk(r.mu);
    if (t->state == TASK_RUNNING) {
        // Nothing to sleep for: give the processor away, as the kernel's
        // schedule() lets other runnable tasks go first.
        lk.unlock();
        sched_yield();
        return;
    }
    t->asleep = true;
    ++t->sleep_count;
    r.observe.notify_all();
    t->cv.wait(lk, [t] { return t->state == TASK_RUNNING; });
    t->asleep = false;
    r.observe.notify_all();
}

// ------------------------------------------------------------ wait queues --

extern "C" void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *)
{
    host_internal::record_call(std::string("__init_waitqueue_head(\"") + (name ? name : "") + "\")");
    std::lock_guard<std::mutex> lk(wq_lock());
    wq_head->lock.slock = 0;
    INIT_LIST_HEAD(&wq_head->head);
}

extern "C" long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
    task_struct *t = current_task();
    // An injected fault stands for a signal pending on an interruptible
    // sleeper: as in the kernel, the entry leaves the queue, the task stays
    // running (a schedule() that follows only yields) and the call says so.
    const bool signalled =
        (state & TASK_INTERRUPTIBLE) != 0 && host_internal::should_fail("prepare_to_wait_event", nullptr);
    std::lock_guard<std::mutex> lk(wq_lock());
    if (signalled) {
        if (!list_empty(&wq_entry->entry))
            list_del_init(&wq_entry->entry);
        return -ERESTARTSYS;
    }
    wq_entry->task = t;
    wq_entry->func = host_autoremove_wake_function;
    if (list_empty(&wq_entry->entry)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            list_insert(&wq_entry->entry, wq_head->head.prev, &wq_head->head);
        else
            list_insert(&wq_entry->entry, &wq_head->head, wq_head->head.next);
    }
    set_current_state(state);
    return 0;
}

extern "C" void finish_wait(struct wait_queue_head *, struct wait_queue_entry *wq_entry)
{
    set_current_state(TASK_RUNNING);
    std::lock_guard<std::mutex> lk(wq_lock());
    if (!list_empty(&wq_entry->entry))
        list_del_init(&wq_entry->entry);
}

// Returns the number of exclusive waiters woken, as the kernel's does.
extern "C" int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    std::lock_guard<std::mutex> lk(wq_lock());
    list_head *head = &wq_head->head;
    int woken = 0;
    for (list_head *pos = head->next, *next = pos->next; pos != head; pos = next, next = pos->next) {
        wait_queue_entry *e = entry_of(pos);
        unsigned flags = e->flags;
        int ret = e->func ? e->func(e, mode, 0, key) : 0;
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE)) {
            ++woken;
            if (!--nr_exclusive)
                break;
        }
    }
    return woken;
}

// ------------------------------------------------------- test helpers ------

namespace host {

namespace {

// Waits on the observer condition for `done` on a known task; false when the
// task is unknown or the deadline ran out.
template <typename Pred> bool wait_on_task(struct task_struct *p, std::chrono::milliseconds deadline, Pred done)
{
    Registry &r = reg();
    std::unique_lock<std::mutex> lk(r.mu);
    task_struct *t = known_locked(r, p);
    if (!t)
        return false;
    return r.observe.wait_until(lk, Clock::now() + deadline, [&] { return done(t); });
}

}  // namespace

struct task_struct *task_by_name(const std::string &name)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    task_struct *best = nullptr;
    for (task_struct *t : r.known)
        if (t->kthread && !t->ended && t->name == name && (!best || t->seq > best->seq))
            best = t;
    return best;
}

std::string task_name(struct task_struct *p)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    task_struct *t = known_locked(r, p);
    return t ? t->name : std::string();
}

uint64_t task_sleep_count(struct task_struct *p)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    task_struct *t = known_locked(r, p);
    return t ? t->sleep_count : 0;
}

bool task_asleep(struct task_struct *p)
{
    Registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    task_struct *t = known_locked(r, p);
    return t && t->asleep;
}

bool wait_task_asleep(struct task_struct *p, uint64_t after, std::chrono::milliseconds deadline)
{
    bool asleep = false;
    wait_on_task(p, deadline, [&](task_struct *t) {
        asleep = t->asleep && t->sleep_count > after;
        return asleep || t->ended;
    });
    return asleep;
}

bool wait_task_exited(struct task_struct *p, std::chrono::milliseconds deadline)
{
    return wait_on_task(p, deadline, [](task_struct *t) { return t->ended; });
}

size_t live_tasks() { return host_internal::live_task_count(); }

struct task_struct *generator_task() { return task_by_name("tachyx_cpu_generator_thread"); }

bool tick()
{
    task_struct *g = generator_task();
    if (!g)
        return false;
    uint64_t slept = 0, woken = 0;
    bool asleep = false;
    wait_on_task(g, kWaitDeadline, [&](task_struct *t) {
        asleep = t->asleep;
        slept = t->sleep_count;
        woken = t->wake_count;
        return asleep || t->ended;
    });
    if (!asleep)
        return false;
    int id = last_timer();
    if (id < 0 || !timer_fire(id))
        return false;
    bool was_woken = false;
    asleep = false;
    wait_on_task(g, kWaitDeadline, [&](task_struct *t) {
        was_woken = t->wake_count != woken;
        asleep = t->asleep && t->sleep_count > slept;
        return !was_woken || asleep || t->ended;
    });
    return !was_woken || asleep;
}

bool ticks(unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        if (!tick())
            return false;
    return true;
}

bool wait_generator_idle(std::chrono::milliseconds deadline)
{
    task_struct *g = generator_task();
    if (!g)
        return false;
    bool asleep = false;
    wait_on_task(g, deadline, [&](task_struct *t) {
        asleep = t->asleep;
        return asleep || t->ended;
    });
    return asleep;
}

}  // namespace host
