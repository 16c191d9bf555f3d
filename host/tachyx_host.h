/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Control API of the host platform, for tests, benchmarks and the simulator.
//
// The host platform implements everything the layer declares in platform/
// (kernel log, time of day, buffers, devices, threads, wait queues, the
// hardware timer service, the log registry and the service core) on real
// user-space threads. This header is how a test drives it: fire timer ticks,
// wait for the generator thread to sleep, inject faults, read the kernel log,
// count live buffers, device references and threads.
//
// Thread safety: every function may be called from any thread.
#ifndef TACHYX_HOST_H
#define TACHYX_HOST_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "platform/ext_timer.h"
#include "platform/nbuff.h"
#include "platform/netdevice.h"
#include "platform/sched.h"

namespace host {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous deadline for every wait in this API; a wait that runs out reports
// failure (false) instead of hanging the test.
constexpr std::chrono::milliseconds kWaitDeadline{20000};

// ---------------------------------------------------------------- reset ----
// Puts the platform back to its start: log cleared, all registry levels on,
// faults cleared, recorded calls cleared, tachyx_g zeroed, hardware-generator
// record cleared and its result 0, time of day back to 1000 s 0 us, timer mode
// manual. Does not free live buffers, devices or threads (that would hide
// leaks); see Snapshot.
void reset();

// ------------------------------------------------------------- kernel log --
struct LogLine {
    int level;         // 0..7 from a KERN_SOH prefix, -1 when the call had none
    std::string text;  // the whole formatted text of one printk call, prefix removed
};
std::vector<LogLine> log();
std::vector<std::string> log_texts();  // texts only
void log_clear();
void log_echo(bool on);  // also write every printk to stderr

// ------------------------------------------------------------ log registry --
// The registry answers for module TACHYX_LOG_ID only; other modules get NULL.
constexpr const char *kLogModuleName = "TACHYX";
void log_level_enable(unsigned level, bool on);  // levels 0..3
void log_all_levels(bool on);

// ------------------------------------------------------------ time of day --
void set_time(long sec, long usec);  // what do_gettimeofday returns from now on
void advance_time_usec(long usec);

// ----------------------------------------------------------- service core --
// tachyx_g itself is the record; these are once-accessors for threaded tests.
void core_set_state(uint32_t state);
uint32_t core_state();
// Every call of tachyx_hw_generator_enable, its record copied at the call.
std::vector<tachyx_generator_cfg_t> hw_generator_calls();
void hw_generator_result(int result);  // what the next calls return (default 0)

// ---------------------------------------------------------------- buffers --
// Socket buffers: the descriptor and the data are separate heap blocks, the
// data exactly len bytes, so a read past the frame's end is caught by ASan.
nbuff_t make_skb(const Bytes &frame);
// Fast buffers: a master with user count 1; data exactly sized. The reference
// carries `tag` (1, 2 or 3); `top8` goes to the top 8 bits of the length word.
nbuff_t make_fkb(const Bytes &frame, unsigned tag = 3, uint8_t top8 = 0);
// A socket buffer whose descriptor lies in an inaccessible page: any read of
// it (descriptor or data) faults. For proving that a path reads nothing.
nbuff_t make_untouchable_skb();
void free_untouchable_skb(nbuff_t n);

Bytes nbuff_bytes(nbuff_t n);  // the data as it is now (data pointer, length)
bool is_live(nbuff_t n);       // not yet released
void release(nbuff_t n);       // release by kind, as the kernel would
// Sets a socket buffer's next-buffer link (e.g. to a dummy to model "in a list").
void set_skb_next(nbuff_t n, struct sk_buff *next);

// Live descriptors: socket buffers plus fast-buffer descriptors (masters and
// clones); data blocks are freed with the last descriptor that shares them.
size_t live_buffers();
// Platform contract violations seen so far (double release, release of an
// unknown buffer, dev_put below zero, a device destroyed with references, ...).
// A test fixture expects this to be empty at the end of every test.
std::vector<std::string> violations();
void clear_violations();

// ---------------------------------------------------------------- devices --
enum class TxPolicy {
    Accept,  // returns NETDEV_TX_OK, records the frame, frees the buffer
    Refuse,  // returns 1 (a drop): the device took the buffer and frees it
    Busy,    // returns NETDEV_TX_BUSY: the buffer is not taken, stays the caller's
};
struct TxRecord {
    Bytes bytes;             // empty when byte recording is off
    uint32_t length;         // frame length
    unsigned tag;            // the reference's tag (0 skb, 3 fkb)
    Clock::time_point time;  // when ndo_start_xmit was entered
    int result;              // what the transmit entry returned
};
struct net_device *make_device(const char *name);
// Fails (a violation) when references are still held; frees the device.
void destroy_device(struct net_device *dev);
int device_refcount(struct net_device *dev);  // sum over the emulated CPUs
void device_set_policy(struct net_device *dev, TxPolicy policy);
void device_record_bytes(struct net_device *dev, bool on);  // default on
// Off: the transmit entry keeps no record at all (device_frames stays as it
// is; device_frame_count still counts). Default on.
void device_record_frames(struct net_device *dev, bool on);
std::vector<TxRecord> device_frames(struct net_device *dev);
size_t device_frame_count(struct net_device *dev);  // transmit calls so far
// Blocking: while blocked, ndo_start_xmit waits inside the call until
// released (one call released per device_release, or all when unblocked).
void device_block(struct net_device *dev, bool on);
bool device_wait_blocked(struct net_device *dev);  // a transmit is waiting inside
void device_release(struct net_device *dev);       // let one waiting transmit go on
// Optional hook run at the start of each transmit (before the policy).
void device_on_xmit(struct net_device *dev, std::function<void(nbuff_t)> hook);

// -------------------------------------------------------- recorded calls ---
// Platform calls with their arguments, in order, as text. Formats:
//   ext_timer_alloc_only(-1)          ext_timer_set_period(ID, 400)
//   ext_timer_set_mode(ID, 0)         ext_timer_start(ID)  ext_timer_stop(ID)
//   ext_timer_free(ID)
//   __init_waitqueue_head("&timer_p->threadWqh")
//   kthread_create_on_node(-1, "tachyx_cpu_generator_thread")
//   wake_up_process("NAME")           kthread_stop("NAME")
//   skb_clone(0x20)  fkb_alloc(1)  skb_pull(N)  skb_bypass_hw_features
//   dev_kfree_skb_thread  fkb_free  tachyx_hw_generator_enable
// Recording can be turned off for long runs (it is on after reset).
std::vector<std::string> calls();
void calls_clear();
void calls_record(bool on);

// -------------------------------------------------------- fault injection --
// The named call fails `times` times (0: every time from then on) after
// `skip` successful calls. What failing means per call:
//   ext_timer_alloc_only, ext_timer_set_period, ext_timer_set_mode,
//   ext_timer_start, ext_timer_stop, ext_timer_free: return `result`;
//   kthread_create_on_node: returns ERR_PTR(result) (result negative);
//   skb_clone, fkb_alloc: return NULL (result ignored);
//   skb_bypass_hw_features: returns `result`;
//   prepare_to_wait_event: a signal pending on an interruptible waiter:
//     returns -ERESTARTSYS, the entry leaves the queue and the task stays
//     running (result ignored).
// Any other name injects nothing and is a platform violation.
void inject(const std::string &call, int result = -1, unsigned skip = 0, unsigned times = 1);
// The names inject accepts.
std::vector<std::string> fault_points();
void clear_faults();

// ------------------------------------------------------------------ timer --
enum class TimerMode {
    Manual,    // ticks only when a test calls timer_fire / tick
    RealTime,  // a thread of its own fires every period at absolute deadlines
};
void timer_set_mode(TimerMode mode);  // applies to timers started afterwards
struct TimerInfo {
    bool allocated;
    bool started;
    unsigned period_usec;
    int mode;
    ext_timer_callback_t callback;
    void *param;
    uint64_t fired;  // callbacks made
};
TimerInfo timer_info(int timer_num);
// Calls the callback of a started timer once, from the calling thread (which
// stands for the interrupt). Returns false when the timer is not started.
bool timer_fire(int timer_num);
int last_timer();  // number of the most recently allocated timer, -1 if none

// -------------------------------------------------------------- threads ----
struct task_struct *task_by_name(const std::string &name);  // live tasks only; NULL if none
std::string task_name(struct task_struct *t);               // full name, not cut to 15 characters
// Times the task has gone to sleep in schedule(); with it a test can tell
// "asleep again after this tick" from "still asleep from before".
uint64_t task_sleep_count(struct task_struct *t);
bool task_asleep(struct task_struct *t);  // inside schedule(), not yet woken
// Waits until the task is asleep with a sleep count above `after`.
bool wait_task_asleep(struct task_struct *t, uint64_t after, std::chrono::milliseconds deadline = kWaitDeadline);
bool wait_task_exited(struct task_struct *t, std::chrono::milliseconds deadline = kWaitDeadline);
size_t live_tasks();  // created and not yet ended

// The generator thread (task "tachyx_cpu_generator_thread"), if it exists.
struct task_struct *generator_task();
// One deterministic tick: waits until the generator thread is asleep, fires
// the last allocated timer once, and, when that woke the thread, waits until
// it is asleep again. Returns false when a wait ran out or nothing could fire.
bool tick();
bool ticks(unsigned n);  // tick() n times
// Waits until the generator thread is asleep (after a tick fired while it
// was blocked, say).
bool wait_generator_idle(std::chrono::milliseconds deadline = kWaitDeadline);

// ------------------------------------------------------------- accounting --
// What a test holds at its start and must hold again at its end.
struct Snapshot {
    size_t buffers;
    size_t tasks;
    size_t violations;
};
Snapshot snapshot();
// Empty when `now` matches `before` and no violation was added; otherwise a
// description of each difference.
std::string compare(const Snapshot &before);

}  // namespace host

#endif
