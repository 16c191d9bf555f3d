// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: network buffers (socket buffers and fast buffers), their
// release accounting, and the list of platform contract violations.
//
// Descriptors of both kinds live in tables of their own, each one lazily
// backed mapping with a state word per slot kept beside it (never inside
// the descriptor, so that a released descriptor can be poisoned whole under
// AddressSanitizer while its state stays readable). Fast buffer descriptors
// lie at an address of at least FKB_MASTER_MIN, so a clone's master
// reference can be distinguished from a user count on every host. Frame data lives in
// separately allocated heap blocks of exactly the frame's length, shared by
// clones, so that AddressSanitizer reports a read past a frame's end.
//
// Whether a pointer is one of ours is a range check on the table; whether
// it is live is its state word. Each release moves that word from live to
// free with one compare-and-swap before anything else is touched, so a
// double release (even two at once from two threads) or the release of a
// pointer that was never handed out is a violation, never a crash. A freed
// slot is handed out again only after many others were freed behind it, so
// that a stale reference is still caught for a while rather than aliasing a
// new buffer at once.
//
// Buffers are made and released from any thread (the test's, the generator
// thread, a device's transmit entry). The hot path (a clone, its transmit
// and its release) takes one short lock per table to hand a slot out or
// back; every other check is an atomic load. A fast buffer master's user
// count is also raised by the layer's inline clone, so it is only ever
// changed with atomic operations.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/internal.h"
#include "host/tachyx_host.h"
#include "platform/nbuff.h"

#if defined(__SANITIZE_ADDRESS__)
#define TACHYX_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TACHYX_HOST_ASAN 1
#endif
#endif
#ifdef TACHYX_HOST_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
#else
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

std::string hex(const void *p)
{
    char text[2 + 2 * sizeof(void *) + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// The state word of a descriptor slot.
enum : uint32_t {
    kSlotFree = 0,
    kSlotLive = 1,
    // A fast buffer master whose own reference has been released while
    // clones still use it: not live, but its descriptor and data stay.
    kSlotMasterReleased = 2,
};

// Frame data, shared by a socket buffer and its clones.
struct DataBlock {
    unsigned char *bytes;  // exactly `size` bytes from malloc
    size_t size;
    std::atomic<unsigned> refs;  // descriptors sharing it
};

void drop_block(DataBlock *block)
{
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::free(block->bytes);
        delete block;
    }
}

// What the platform keeps about a slot beside the layer-visible descriptor.
struct SkbSide {
    DataBlock *block;
};
struct FkbSide {
    // A master made by make_fkb owns a data block; a bare descriptor comes
    // from fkb_alloc and becomes a clone when the layer fills it in.
    bool master;
    unsigned char *block;  // master: the data block, freed with the master
};

// A table of descriptors of type T: one mapping holding the descriptors,
// their state words, the platform's side records and the ring of free slot
// numbers. Pages are backed when first touched, so a large table costs only
// what is used.
template <typename T, typename Side> class DescriptorTable {
  public:
    // `min_address`: the lowest address a descriptor may have (0: any).
    DescriptorTable(uintptr_t min_address, const char *what)
    {
        for (size_t count = kSlots; count >= kMinSlots; count /= 2) {
            const size_t bytes = layout(count);
            base_ = static_cast<unsigned char *>(map(bytes, min_address));
            if (base_ != nullptr) {
                capacity_ = count;
                slots_ = reinterpret_cast<T *>(base_);
                states_ = reinterpret_cast<std::atomic<uint32_t> *>(base_ + states_at(count));
                sides_ = reinterpret_cast<Side *>(base_ + sides_at(count));
                ring_ = reinterpret_cast<uint32_t *>(base_ + ring_at(count));
                local_cap_ = std::min<size_t>(kLocalCap, count / 64);
                local_delay_ = local_cap_ / 2;
                return;
            }
        }
        std::fprintf(stderr, "host platform: cannot map the %s table at or above %#lx\n", what,
                     static_cast<unsigned long>(min_address));
        std::abort();
    }

    // The slot number of `p`, or -1 when `p` is not the start of a
    // descriptor of this table (any other pointer, never read).
    long index_of(const void *p) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        const uintptr_t start = reinterpret_cast<uintptr_t>(slots_);
        if (at < start || at - start >= capacity_ * sizeof(T) || (at - start) % sizeof(T) != 0)
            return -1;
        return static_cast<long>((at - start) / sizeof(T));
    }

    T *slot(size_t i) const { return slots_ + i; }
    std::atomic<uint32_t> &state(size_t i) const { return states_[i]; }
    Side &side(size_t i) const { return sides_[i]; }

    // A zeroed free descriptor's slot number, or -1 when the table is full.
    // The caller fills it in and then publishes it with set_live.
    long take()
    {
        Local &c = local();
        long i;
        if (c.count > local_delay_) {
            i = c.ring[c.head];
            c.head = (c.head + 1) % local_cap_;
            --c.count;
        } else {
            std::lock_guard<std::mutex> g(lock_);
            if (free_count_ > kReuseDelay || (next_ == capacity_ && free_count_ > 0)) {
                i = ring_[ring_head_];
                ring_head_ = (ring_head_ + 1) % capacity_;
                --free_count_;
            } else if (next_ < capacity_) {
                i = static_cast<long>(next_++);
            } else if (c.count > 0) {
                // Full but for this thread's own freed slots: reuse them
                // sooner rather than fail.
                i = c.ring[c.head];
                c.head = (c.head + 1) % local_cap_;
                --c.count;
            } else {
                return -1;
            }
        }
        T *d = slots_ + i;
        UNPOISON(d, sizeof *d);
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        return i;
    }

    void set_live(size_t i)
    {
        Local &c = local();
        c.live.store(c.live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        states_[i].store(kSlotLive, std::memory_order_release);
    }

    // Gives back a slot whose state the caller has just made free.
    void give_back(size_t i)
    {
        POISON(slots_ + i, sizeof(T));
        Local &c = local();
        c.live.store(c.live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        c.ring[(c.head + c.count) % local_cap_] = static_cast<uint32_t>(i);
        if (++c.count == local_cap_) {
            std::lock_guard<std::mutex> g(lock_);
            spill_locked(c, local_cap_ / 2);
        }
    }

    // Descriptors handed out and not yet given back.
    size_t live()
    {
        std::lock_guard<std::mutex> g(lock_);
        int64_t sum = retired_live_;
        for (const Local *c : locals_)
            sum += c->live.load(std::memory_order_relaxed);
        return static_cast<size_t>(sum);
    }

  private:
    static constexpr size_t kSlots = size_t{1} << 20;
    static constexpr size_t kMinSlots = size_t{1} << 12;
    static constexpr size_t kReuseDelay = 4096;
    static constexpr size_t kLocalCap = 512;

    static size_t align(size_t n) { return (n + 63) & ~size_t{63}; }
    static size_t states_at(size_t count) { return align(count * sizeof(T)); }
    static size_t sides_at(size_t count) { return states_at(count) + align(count * sizeof(std::atomic<uint32_t>)); }
    static size_t ring_at(size_t count) { return sides_at(count) + align(count * sizeof(Side)); }
    static size_t layout(size_t count) { return ring_at(count) + align(count * sizeof(uint32_t)); }

    static void *map(size_t bytes, uintptr_t min_address)
    {
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        if (min_address == 0) {
            void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
            return p == MAP_FAILED ? nullptr : p;
        }
        // Hints first (32-bit hosts and emulators may place mappings low);
        // without MAP_FIXED a hint may be ignored, so the result is checked.
        static const uintptr_t hints[] = {
            0x40000000u, 0x50000000u, 0x60000000u, 0x30000000u, 0x20000000u, 0x70000000u, 0};
        for (uintptr_t hint : hints) {
            void *p = mmap(reinterpret_cast<void *>(hint), bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
            if (p == MAP_FAILED)
                continue;
            const uintptr_t start = reinterpret_cast<uintptr_t>(p);
            if (start >= min_address && start + bytes > start)
                return p;
            munmap(p, bytes);
        }
        return nullptr;
    }

    // What one thread keeps of a table: the slots it freed, oldest first
    // (taken from again once it holds more than local_delay_ of them; half
    // goes to the shared ring when it is full, all of it when the thread
    // ends), and its descriptors made minus given back (only this thread
    // writes it, so it needs no read-modify-write).
    struct Local {
        DescriptorTable *table = nullptr;
        uint32_t *ring = nullptr;
        size_t head = 0;
        size_t count = 0;
        std::atomic<int64_t> live{0};

        Local() = default;
        Local(const Local &) = delete;
        Local &operator=(const Local &) = delete;
        ~Local()
        {
            if (table != nullptr)
                table->retire(*this);
        }
    };

    Local &local()
    {
        static thread_local Local c;
        if (c.table == nullptr) {
            c.ring = new uint32_t[local_cap_];
            std::lock_guard<std::mutex> g(lock_);
            c.table = this;
            locals_.push_back(&c);
        }
        return c;
    }

    // Moves the `n` oldest of a thread's freed slots to the shared ring.
    void spill_locked(Local &c, size_t n)
    {
        for (; n > 0 && c.count > 0; --n) {
            ring_[(ring_head_ + free_count_) % capacity_] = c.ring[c.head];
            ++free_count_;
            c.head = (c.head + 1) % local_cap_;
            --c.count;
        }
    }

    void retire(Local &c)
    {
        std::lock_guard<std::mutex> g(lock_);
        spill_locked(c, c.count);
        retired_live_ += c.live.load(std::memory_order_relaxed);
        locals_.erase(std::find(locals_.begin(), locals_.end(), &c));
        delete[] c.ring;
        c.ring = nullptr;
        c.table = nullptr;
    }

    unsigned char *base_ = nullptr;
    size_t capacity_ = 0;
    T *slots_ = nullptr;
    std::atomic<uint32_t> *states_ = nullptr;
    Side *sides_ = nullptr;
    uint32_t *ring_ = nullptr;  // free slot numbers, oldest first
    // A thread's own cache: small beside the table, so that slots kept by
    // idle threads never starve the others, and small enough that a stream
    // of clones and releases cycles through a few cache-resident slots
    // while a stale reference is still caught for hundreds of releases.
    size_t local_cap_ = 0;
    size_t local_delay_ = 0;

    std::mutex lock_;  // guards what follows
    size_t next_ = 0;  // slots below it have been handed out at least once
    size_t ring_head_ = 0;
    size_t free_count_ = 0;
    std::vector<Local *> locals_;
    int64_t retired_live_ = 0;  // of threads that have ended
};

using SkbTable = DescriptorTable<struct sk_buff, SkbSide>;
using FkbTable = DescriptorTable<FkBuff_t, FkbSide>;

struct BufferState {
    SkbTable skbs{0, "socket-buffer"};
    FkbTable fkbs{FKB_MASTER_MIN, "fast-buffer"};

    // Untouchable socket buffers: rare, and looked up only for a pointer
    // that is not in the socket buffer table.
    std::mutex untouchables_lock;
    std::unordered_set<struct sk_buff *> untouchables;

    std::mutex violations_lock;
    std::vector<std::string> violations;
};

BufferState &state()
{
    static BufferState *s = new BufferState;
    return *s;
}

using Lock = std::lock_guard<std::mutex>;

unsigned char *alloc_data(const host::Bytes &frame)
{
    auto *bytes = static_cast<unsigned char *>(std::malloc(frame.size()));
    if (bytes == nullptr && !frame.empty()) {
        std::fprintf(stderr, "host platform: out of memory for a %zu-byte frame\n", frame.size());
        std::abort();
    }
    if (!frame.empty())
        std::memcpy(bytes, frame.data(), frame.size());
    return bytes;
}

bool is_untouchable(BufferState &s, struct sk_buff *skb)
{
    Lock g(s.untouchables_lock);
    return s.untouchables.count(skb) != 0;
}

// --- socket buffers ---

// The slot of a live socket buffer, or -1.
long live_skb(BufferState &s, const struct sk_buff *skb)
{
    const long i = s.skbs.index_of(skb);
    if (i < 0 || s.skbs.state(size_t(i)).load(std::memory_order_acquire) != kSlotLive)
        return -1;
    return i;
}

void free_skb(BufferState &s, struct sk_buff *skb, const char *who)
{
    if (skb == nullptr) {
        host_internal::violation(std::string(who) + " of a null socket buffer");
        return;
    }
    const long i = s.skbs.index_of(skb);
    if (i < 0 && is_untouchable(s, skb)) {
        host_internal::violation(std::string(who) + " of an untouchable socket buffer " + hex(skb));
        return;
    }
    uint32_t expected = kSlotLive;
    if (i < 0 || !s.skbs.state(size_t(i)).compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel,
                                                                  std::memory_order_acquire)) {
        host_internal::violation(std::string(who) + " of an unknown or already released socket buffer " + hex(skb));
        return;
    }
    drop_block(s.skbs.side(size_t(i)).block);
    s.skbs.give_back(size_t(i));
}

// --- fast buffers ---

// The slot of a live fast buffer descriptor (a master not yet released, a
// clone, a bare descriptor), or -1.
long live_fkb(BufferState &s, const FkBuff_t *d)
{
    const long i = s.fkbs.index_of(d);
    if (i < 0 || s.fkbs.state(size_t(i)).load(std::memory_order_acquire) != kSlotLive)
        return -1;
    return i;
}

// Drops one user of master slot `mi`; the last one frees its data and
// descriptor.
void drop_master_user(BufferState &s, size_t mi)
{
    FkBuff_t *m = s.fkbs.slot(mi);
    const unsigned long before = __atomic_fetch_sub(&m->users_or_master, 1UL, __ATOMIC_ACQ_REL);
    if (before == 0 || before >= FKB_MASTER_MIN) {
        __atomic_fetch_add(&m->users_or_master, 1UL, __ATOMIC_RELAXED);
        host_internal::violation("fkb_free: master " + hex(m) + " has a bad user count " + std::to_string(before));
        return;
    }
    if (before != 1)
        return;
    // The master's release came before its last user's drop (both are
    // read-modify-writes of the count), so its state is seen here.
    if (s.fkbs.state(mi).load(std::memory_order_acquire) != kSlotMasterReleased)
        host_internal::violation("fkb_free: the user count of master " + hex(m) +
                                 " reached 0 before the master itself was released");
    std::free(s.fkbs.side(mi).block);
    s.fkbs.state(mi).store(kSlotFree, std::memory_order_release);
    s.fkbs.give_back(mi);
}

void free_fkb(BufferState &s, FkBuff_t *d, const char *who)
{
    const long i = s.fkbs.index_of(d);
    uint32_t st = i < 0 ? kSlotFree : s.fkbs.state(size_t(i)).load(std::memory_order_acquire);
    if (st == kSlotFree) {
        host_internal::violation(std::string(who) + " of an unknown or already released fast buffer " + hex(d));
        return;
    }
    std::atomic<uint32_t> &state = s.fkbs.state(size_t(i));
    if (s.fkbs.side(size_t(i)).master) {
        if (st != kSlotLive || !state.compare_exchange_strong(st, kSlotMasterReleased, std::memory_order_acq_rel)) {
            host_internal::violation(std::string(who) + ": master " + hex(d) + " released twice");
            return;
        }
        drop_master_user(s, size_t(i));
        return;
    }
    if (!state.compare_exchange_strong(st, kSlotFree, std::memory_order_acq_rel)) {
        host_internal::violation(std::string(who) + " of an unknown or already released fast buffer " + hex(d));
        return;
    }
    const unsigned long first = __atomic_load_n(&d->users_or_master, __ATOMIC_ACQUIRE);
    s.fkbs.give_back(size_t(i));
    if (first < FKB_MASTER_MIN)
        return;  // a bare descriptor that never became a clone
    auto *m = reinterpret_cast<FkBuff_t *>(first);
    const long mi = s.fkbs.index_of(m);
    if (mi < 0 || !s.fkbs.side(size_t(mi)).master ||
        s.fkbs.state(size_t(mi)).load(std::memory_order_acquire) == kSlotFree) {
        host_internal::violation(std::string(who) + ": the master " + hex(m) + " of clone " + hex(d) +
                                 " is not a live master");
        return;
    }
    drop_master_user(s, size_t(mi));
}

bool is_live_nbuff(BufferState &s, nbuff_t n)
{
    if (nbuff_is_skb(n)) {
        struct sk_buff *skb = nbuff_skb(n);
        return live_skb(s, skb) >= 0 || (s.skbs.index_of(skb) < 0 && is_untouchable(s, skb));
    }
    return live_fkb(s, nbuff_fkb(n)) >= 0;
}

void free_untouchable(BufferState &s, nbuff_t n)
{
    struct sk_buff *skb = nbuff_skb(n);
    {
        Lock g(s.untouchables_lock);
        if (!nbuff_is_skb(n) || s.untouchables.erase(skb) == 0) {
            host_internal::violation("free_untouchable_skb of a buffer that is not untouchable: " + hex(n));
            return;
        }
    }
    munmap(skb, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace

// ------------------------------------------------ platform entry points ----

extern "C" struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
    if (host_internal::calls_recording()) {
        char text[40];
        std::snprintf(text, sizeof text, "skb_clone(0x%x)", gfp_mask);
        host_internal::record_call(text);
    }
    int ignored = 0;
    if (host_internal::should_fail("skb_clone", &ignored))
        return nullptr;
    BufferState &s = state();
    const long i = live_skb(s, skb);
    if (i < 0) {
        host_internal::violation("skb_clone of an unknown or released socket buffer " + hex(skb));
        return nullptr;
    }
    const long c = s.skbs.take();
    if (c < 0) {
        host_internal::violation("skb_clone: the socket-buffer table is full");
        return nullptr;
    }
    struct sk_buff *clone = s.skbs.slot(size_t(c));
    *clone = *skb;
    clone->next = nullptr;
    clone->prev = nullptr;
    DataBlock *block = s.skbs.side(size_t(i)).block;
    block->refs.fetch_add(1, std::memory_order_relaxed);  // the source holds one: never 0 here
    s.skbs.side(size_t(c)).block = block;
    s.skbs.set_live(size_t(c));
    return clone;
}

extern "C" void *skb_pull(struct sk_buff *skb, unsigned int len)
{
    if (host_internal::calls_recording())
        host_internal::record_call("skb_pull(" + std::to_string(len) + ")");
    if (live_skb(state(), skb) < 0) {
        host_internal::violation("skb_pull of an unknown or released socket buffer " + hex(skb));
        return nullptr;
    }
    if (len > skb->len) {
        host_internal::violation("skb_pull(" + std::to_string(len) + ") past the end of a " + std::to_string(skb->len) +
                                 "-byte socket buffer");
        return nullptr;
    }
    skb->data += len;
    skb->len -= len;
    return skb->data;
}

extern "C" void dev_kfree_skb_thread(struct sk_buff *skb)
{
    host_internal::record_call("dev_kfree_skb_thread");
    free_skb(state(), skb, "dev_kfree_skb_thread");
}

extern "C" FkBuff_t *fkb_alloc(int pool)
{
    if (host_internal::calls_recording())
        host_internal::record_call("fkb_alloc(" + std::to_string(pool) + ")");
    int ignored = 0;
    if (host_internal::should_fail("fkb_alloc", &ignored))
        return nullptr;
    BufferState &s = state();
    const long i = s.fkbs.take();
    if (i < 0) {
        host_internal::violation("fkb_alloc: the fast-buffer table is full");
        return nullptr;
    }
    s.fkbs.side(size_t(i)) = FkbSide{false, nullptr};
    s.fkbs.set_live(size_t(i));
    return s.fkbs.slot(size_t(i));
}

extern "C" void fkb_free(FkBuff_t *fkb)
{
    host_internal::record_call("fkb_free");
    free_fkb(state(), fkb, "fkb_free");
}

extern "C" int skb_bypass_hw_features(nbuff_t nbuff)
{
    host_internal::record_call("skb_bypass_hw_features");
    if (!is_live_nbuff(state(), nbuff))
        host_internal::violation("skb_bypass_hw_features of an unknown or released buffer " + hex(nbuff));
    int result = 0;
    if (host_internal::should_fail("skb_bypass_hw_features", &result))
        return result;
    return 0;
}

// --------------------------------------------------------- violations ----

namespace host_internal {

void violation(const std::string &what)
{
    BufferState &s = state();
    std::fprintf(stderr, "host platform violation: %s\n", what.c_str());
    Lock g(s.violations_lock);
    s.violations.push_back(what);
}

}  // namespace host_internal

// ------------------------------------------------------ control API ----

namespace host {

nbuff_t make_skb(const Bytes &frame)
{
    BufferState &s = state();
    const long i = s.skbs.take();
    if (i < 0) {
        host_internal::violation("make_skb: the socket-buffer table is full");
        return nullptr;
    }
    auto *block = new DataBlock{alloc_data(frame), frame.size(), {1}};
    struct sk_buff *skb = s.skbs.slot(size_t(i));
    skb->head = block->bytes;
    skb->data = block->bytes;
    skb->len = static_cast<unsigned int>(frame.size());
    s.skbs.side(size_t(i)).block = block;
    s.skbs.set_live(size_t(i));
    return static_cast<nbuff_t>(skb);
}

nbuff_t make_fkb(const Bytes &frame, unsigned tag, uint8_t top8)
{
    if (tag < 1 || tag > NBUFF_TAG_MASK) {
        host_internal::violation("make_fkb: tag " + std::to_string(tag) + " is not 1, 2 or 3");
        return nullptr;
    }
    if (frame.size() > FKB_LEN_MASK) {
        host_internal::violation("make_fkb: a " + std::to_string(frame.size()) +
                                 "-byte frame does not fit the 24-bit length");
        return nullptr;
    }
    BufferState &s = state();
    const long i = s.fkbs.take();
    if (i < 0) {
        host_internal::violation("make_fkb: the fast-buffer table is full");
        return nullptr;
    }
    unsigned char *bytes = alloc_data(frame);
    FkBuff_t *d = s.fkbs.slot(size_t(i));
    d->users_or_master = 1;
    d->data = bytes;
    d->len_word = (static_cast<u32>(top8) << 24) | static_cast<u32>(frame.size());
    s.fkbs.side(size_t(i)) = FkbSide{true, bytes};
    s.fkbs.set_live(size_t(i));
    return reinterpret_cast<nbuff_t>(reinterpret_cast<uintptr_t>(d) | tag);
}

nbuff_t make_untouchable_skb()
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("host platform: mmap of an untouchable page");
        std::abort();
    }
    BufferState &s = state();
    Lock g(s.untouchables_lock);
    s.untouchables.insert(static_cast<struct sk_buff *>(p));
    return p;
}

void free_untouchable_skb(nbuff_t n) { free_untouchable(state(), n); }

Bytes nbuff_bytes(nbuff_t n)
{
    BufferState &s = state();
    if (nbuff_is_skb(n) && s.skbs.index_of(n) < 0 && is_untouchable(s, nbuff_skb(n)))
        return {};  // nothing of it may be read
    if (!is_live_nbuff(s, n)) {
        host_internal::violation("nbuff_bytes of an unknown or released buffer " + hex(n));
        return {};
    }
    const u8 *data = nullptr;
    u32 len = 0;
    nbuff_get_data_len(n, &data, &len);
    return len == 0 ? Bytes{} : Bytes(data, data + len);
}

bool is_live(nbuff_t n) { return is_live_nbuff(state(), n); }

void release(nbuff_t n)
{
    BufferState &s = state();
    if (nbuff_is_skb(n)) {
        if (s.skbs.index_of(n) < 0 && is_untouchable(s, nbuff_skb(n)))
            free_untouchable(s, n);
        else
            free_skb(s, nbuff_skb(n), "release");
    } else {
        free_fkb(s, nbuff_fkb(n), "release");
    }
}

void set_skb_next(nbuff_t n, struct sk_buff *next)
{
    if (!nbuff_is_skb(n) || live_skb(state(), nbuff_skb(n)) < 0) {
        host_internal::violation("set_skb_next on something that is not a live socket buffer: " + hex(n));
        return;
    }
    nbuff_skb(n)->next = next;
}

size_t live_buffers()
{
    BufferState &s = state();
    size_t untouchables;
    {
        Lock g(s.untouchables_lock);
        untouchables = s.untouchables.size();
    }
    return s.skbs.live() + s.fkbs.live() + untouchables;
}

std::vector<std::string> violations()
{
    BufferState &s = state();
    Lock g(s.violations_lock);
    return s.violations;
}

void clear_violations()
{
    BufferState &s = state();
    Lock g(s.violations_lock);
    s.violations.clear();
}

}  // namespace host
