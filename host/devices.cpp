// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: network devices and the privileged primitives behind the
// kernel's per-CPU device reference count.
//
// A device made here has a name, an operations table whose transmit entry
// follows a test-set policy (accept, refuse, busy), records what it was
// given, and can hold a transmit inside the call until the test lets it go.
// The transmit entry runs in the generator thread; the control functions in
// the test's thread.
//
// The host emulates kCpus processors: every OS thread is placed on one of
// them (round robin, on first use) for its whole life, and "local interrupts
// off" means holding that processor's lock, so an update made with
// interrupts off is as private to its processor as on the device.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/arch/host/arch.h"
#include "platform/netdevice.h"

namespace {

// ------------------------------------------------- emulated processors ----

constexpr int kCpus = 4;

// Flags of host_local_irq_save: whether that call turned interrupts off (and
// took the processor) or found them off already (a nested save).
constexpr unsigned long kIrqFlagTook = 0x1;
constexpr unsigned long kIrqFlagNested = 0x2;

std::mutex *cpu_locks()
{
    static std::mutex *locks = new std::mutex[kCpus];
    return locks;
}

thread_local int tl_cpu = -1;
thread_local bool tl_irqs_off = false;

int this_cpu()
{
    static std::atomic<unsigned> next{0};
    if (tl_cpu < 0)
        tl_cpu = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kCpus);
    return tl_cpu;
}

// ------------------------------------------------------------ devices ----

constexpr size_t kMaxTxRecords = 200000;

struct HostDevice {
    struct net_device dev {};
    struct net_device_ops ops {};
    int *refcnt = nullptr;  // one slot per emulated processor

    // Set under the lock, read by the transmit entry without it.
    std::atomic<host::TxPolicy> policy{host::TxPolicy::Accept};
    std::atomic<bool> record_bytes{true};
    std::atomic<bool> record_frames{true};
    std::atomic<size_t> transmits{0};
    std::atomic<bool> blocked{false};
    std::atomic<size_t> records{0};            // frames.size()
    std::atomic<uint64_t> hook_generation{0};  // moves on with each new hook

    std::mutex lock;  // guards what follows (and every change of the above)
    std::condition_variable changed;
    std::vector<host::TxRecord> frames;
    unsigned waiting = 0;   // transmits held inside the call
    unsigned releases = 0;  // of those, how many were let go and have not left yet
    std::shared_ptr<const std::function<void(nbuff_t)>> hook;

    HostDevice() = default;
    HostDevice(const HostDevice &) = delete;
    HostDevice &operator=(const HostDevice &) = delete;
    ~HostDevice() { delete[] refcnt; }

    int refcount() const
    {
        int sum = 0;
        for (int cpu = 0; cpu < kCpus; ++cpu)
            sum += __atomic_load_n(&refcnt[cpu], __ATOMIC_RELAXED);
        return sum;
    }
};

struct DeviceState {
    std::mutex lock;
    std::unordered_map<struct net_device *, std::shared_ptr<HostDevice>> devices;
    std::unordered_map<int *, std::shared_ptr<HostDevice>> by_refcnt;
};

DeviceState &state()
{
    static DeviceState *s = new DeviceState;
    return *s;
}

std::shared_ptr<HostDevice> find(struct net_device *dev, const char *who)
{
    DeviceState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.devices.find(dev);
    if (it == s.devices.end()) {
        host_internal::violation(std::string(who) + " on an unknown device");
        return nullptr;
    }
    return it->second;
}

// The transmit entry's lookup, once per frame, without the table's lock: the
// device this thread transmitted on last is kept while no device has been
// destroyed since (each destroy moves the generation on). It is moved out
// for the call, so that a transmit made from inside a hook (on another
// device) cannot drop it, and it keeps the device alive for the call as the
// table's own reference would.
std::atomic<uint64_t> g_device_generation{0};

// The device's hook is kept the same way, while its hook generation stays.
struct TxLookup {
    struct net_device *dev = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<HostDevice> d;
    uint64_t hook_generation = 0;
    std::shared_ptr<const std::function<void(nbuff_t)>> hook;
};
thread_local TxLookup tl_tx;

TxLookup tx_lookup(struct net_device *dev)
{
    TxLookup found;
    found.dev = dev;
    found.generation = g_device_generation.load(std::memory_order_acquire);
    if (tl_tx.d && tl_tx.dev == dev && tl_tx.generation == found.generation) {
        found.d = std::move(tl_tx.d);
        found.hook_generation = tl_tx.hook_generation;
        found.hook = std::move(tl_tx.hook);
    } else {
        found.d = find(dev, "ndo_start_xmit");
        if (!found.d)
            return found;
        found.hook_generation = ~uint64_t{0};
    }
    if (found.d->hook_generation.load(std::memory_order_acquire) != found.hook_generation) {
        std::lock_guard<std::mutex> g(found.d->lock);
        found.hook = found.d->hook;
        found.hook_generation = found.d->hook_generation.load(std::memory_order_relaxed);
    }
    return found;
}

netdev_tx_t host_start_xmit(nbuff_t nbuff, struct net_device *dev)
{
    TxLookup found = tx_lookup(dev);
    if (!found.d)
        return NETDEV_TX_BUSY;
    HostDevice *d = found.d.get();

    // The hook is shared, not copied: a copy of a function object may
    // allocate on every frame. The entry time is read only while there is
    // room left to record it.
    const bool keep =
        d->record_frames.load(std::memory_order_relaxed) && d->records.load(std::memory_order_relaxed) < kMaxTxRecords;
    const host::Clock::time_point entered = keep ? host::Clock::now() : host::Clock::time_point{};
    if (found.hook)
        (*found.hook)(nbuff);

    if (d->blocked.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> g(d->lock);
        if (d->blocked.load(std::memory_order_relaxed)) {
            ++d->waiting;
            d->changed.notify_all();
            d->changed.wait(g, [&] { return !d->blocked.load(std::memory_order_relaxed) || d->releases > 0; });
            if (d->blocked.load(std::memory_order_relaxed))
                --d->releases;
            --d->waiting;
            d->changed.notify_all();
        }
    }
    const host::TxPolicy policy = d->policy.load(std::memory_order_acquire);

    host::TxRecord rec{{}, 0, static_cast<unsigned>(nbuff_tag(nbuff)), entered, 0};
    if (!host::is_live(nbuff)) {
        host_internal::violation(std::string("ndo_start_xmit on ") + d->dev.name + " of an unknown or released buffer");
        rec.result = 1;  // taken and dropped: nothing for the caller to release
    } else {
        const u8 *data = nullptr;
        nbuff_get_data_len(nbuff, &data, &rec.length);
        if (keep && d->record_bytes.load(std::memory_order_relaxed))
            rec.bytes = host::nbuff_bytes(nbuff);
        switch (policy) {
        case host::TxPolicy::Accept:
            rec.result = NETDEV_TX_OK;
            host::release(nbuff);
            break;
        case host::TxPolicy::Refuse:
            rec.result = 1;
            host::release(nbuff);
            break;
        case host::TxPolicy::Busy: rec.result = NETDEV_TX_BUSY; break;
        }
    }
    const int result = rec.result;
    if (keep) {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->frames.size() < kMaxTxRecords) {
            d->frames.push_back(std::move(rec));
            d->records.store(d->frames.size(), std::memory_order_relaxed);
        }
    }
    // Counted last: a test that sees the count sees the record and the
    // buffer's release.
    d->transmits.fetch_add(1, std::memory_order_release);
    tl_tx = std::move(found);
    return result;
}

}  // namespace

// ------------------------------------------- arch primitives (C ABI) ----

extern "C" unsigned long host_local_irq_save(void)
{
    if (tl_irqs_off)
        return kIrqFlagNested;
    cpu_locks()[this_cpu()].lock();
    tl_irqs_off = true;
    return kIrqFlagTook;
}

extern "C" void host_local_irq_restore(unsigned long flags)
{
    if (flags == kIrqFlagNested) {
        if (!tl_irqs_off)
            host_internal::violation("local_irq_restore of a nested save with interrupts on");
        return;
    }
    if (flags != kIrqFlagTook) {
        host_internal::violation("local_irq_restore with flags " + std::to_string(flags) +
                                 " that no local_irq_save returned");
        return;
    }
    if (!tl_irqs_off) {
        host_internal::violation("local_irq_restore with interrupts already on");
        return;
    }
    tl_irqs_off = false;
    cpu_locks()[this_cpu()].unlock();
}

extern "C" void host_this_cpu_add_int(int *pcpu, int v)
{
    if (pcpu == nullptr) {
        host_internal::violation("this_cpu_add on a null per-CPU pointer");
        return;
    }
    if (!tl_irqs_off)
        host_internal::violation("this_cpu_add with local interrupts on");
    __atomic_fetch_add(&pcpu[this_cpu()], v, __ATOMIC_RELAXED);
    if (v >= 0)
        return;
    DeviceState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.by_refcnt.find(pcpu);
    if (it != s.by_refcnt.end() && it->second->refcount() < 0)
        host_internal::violation(std::string("dev_put below zero on ") + it->second->dev.name);
}

// ------------------------------------------------------ control API ----

namespace host {

struct net_device *make_device(const char *name)
{
    auto d = std::make_shared<HostDevice>();
    if (name != nullptr)
        std::strncpy(d->dev.name, name, IFNAMSIZ - 1);
    d->ops.ndo_start_xmit = host_start_xmit;
    d->dev.netdev_ops = &d->ops;
    d->dev.mtu = 1500;
    INIT_LIST_HEAD(&d->dev.dev_list);
    d->refcnt = new int[kCpus]();
    d->dev.pcpu_refcnt = d->refcnt;
    d->dev.platform_priv = d.get();
    DeviceState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.devices[&d->dev] = d;
    s.by_refcnt[d->refcnt] = d;
    return &d->dev;
}

void destroy_device(struct net_device *dev)
{
    std::shared_ptr<HostDevice> gone;  // freed after the lock is given up
    DeviceState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.devices.find(dev);
    if (it == s.devices.end()) {
        host_internal::violation("destroy_device of an unknown device");
        return;
    }
    HostDevice &d = *it->second;
    // A device still referenced or in use is kept, so that a late dev_put
    // or a waking transmit finds it; the violation fails the test.
    if (const int refs = d.refcount(); refs != 0) {
        host_internal::violation(std::string("destroy_device: ") + d.dev.name + " still has " + std::to_string(refs) +
                                 " reference(s)");
        return;
    }
    {
        std::lock_guard<std::mutex> dg(d.lock);
        if (d.waiting != 0) {
            host_internal::violation(std::string("destroy_device: ") + d.dev.name + " has a transmit waiting inside");
            return;
        }
    }
    gone = it->second;
    s.by_refcnt.erase(d.refcnt);
    s.devices.erase(it);
    g_device_generation.fetch_add(1, std::memory_order_release);
}

int device_refcount(struct net_device *dev)
{
    std::shared_ptr<HostDevice> d = find(dev, "device_refcount");
    return d ? d->refcount() : 0;
}

void device_set_policy(struct net_device *dev, TxPolicy policy)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_set_policy")) {
        std::lock_guard<std::mutex> g(d->lock);
        d->policy.store(policy, std::memory_order_release);
    }
}

void device_record_bytes(struct net_device *dev, bool on)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_record_bytes")) {
        std::lock_guard<std::mutex> g(d->lock);
        d->record_bytes.store(on, std::memory_order_relaxed);
    }
}

void device_record_frames(struct net_device *dev, bool on)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_record_frames")) {
        std::lock_guard<std::mutex> g(d->lock);
        d->record_frames.store(on, std::memory_order_relaxed);
    }
}

std::vector<TxRecord> device_frames(struct net_device *dev)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_frames")) {
        std::lock_guard<std::mutex> g(d->lock);
        return d->frames;
    }
    return {};
}

size_t device_frame_count(struct net_device *dev)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_frame_count"))
        return d->transmits.load(std::memory_order_acquire);
    return 0;
}

void device_block(struct net_device *dev, bool on)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_block")) {
        std::lock_guard<std::mutex> g(d->lock);
        d->blocked.store(on, std::memory_order_release);
        if (!on)
            d->releases = 0;
        d->changed.notify_all();
    }
}

bool device_wait_blocked(struct net_device *dev)
{
    std::shared_ptr<HostDevice> d = find(dev, "device_wait_blocked");
    if (!d)
        return false;
    std::unique_lock<std::mutex> g(d->lock);
    // A transmit that was let go but has not left yet does not count.
    return d->changed.wait_for(g, kWaitDeadline, [&] { return !d->blocked || d->waiting > d->releases; }) && d->blocked;
}

void device_release(struct net_device *dev)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_release")) {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->blocked) {
            ++d->releases;
            d->changed.notify_all();
        }
    }
}

void device_on_xmit(struct net_device *dev, std::function<void(nbuff_t)> hook)
{
    if (std::shared_ptr<HostDevice> d = find(dev, "device_on_xmit")) {
        auto shared = hook ? std::make_shared<const std::function<void(nbuff_t)>>(std::move(hook)) : nullptr;
        std::lock_guard<std::mutex> g(d->lock);
        d->hook = std::move(shared);
        d->hook_generation.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace host
