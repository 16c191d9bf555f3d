// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// Host platform: network buffers (socket buffers and fast buffers), their
// release accounting, and the list of platform contract violations.
//
// Socket buffer descriptors are heap blocks that embed struct sk_buff first;
// fast buffer descriptors come from a pool mapped at an address of at least
// FKB_MASTER_MIN, so a clone's master reference is told from a user count on
// every host. Frame data lives in separately allocated blocks of exactly the
// frame's length, shared by clones, so that AddressSanitizer reports a read
// past a frame's end. Every descriptor handed out is in a registry, and each
// release is checked against it before anything is touched: a double release
// or the release of an unknown pointer is a violation, never a crash.
//
// Buffers are made and released from any thread (the test's, the generator
// thread, a device's transmit entry): one lock guards the registry. A fast
// buffer master's user count is also raised by the layer's inline clone
// without that lock, so it is only ever changed with atomic operations.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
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

// Frame data, shared by a socket buffer and its clones.
struct DataBlock {
    unsigned char *bytes;  // exactly `size` bytes from malloc
    size_t size;
    unsigned refs;  // descriptors sharing it
};

struct HostSkb {
    struct sk_buff skb;  // first: the layer's pointer is this record's address
    DataBlock *block;
};
static_assert(offsetof(HostSkb, skb) == 0, "the socket buffer is the host record's start");

struct FkbInfo {
    // A master made by make_fkb owns a data block; a bare descriptor comes
    // from fkb_alloc and becomes a clone when the layer fills it in.
    bool master;
    bool released;         // master: its own reference has been released
    unsigned char *block;  // master: the data block, freed with the master
};

// Fast buffer descriptors: a lazily backed mapping at a high address with a
// free list. A freed descriptor is handed out again only after many others
// were freed behind it, so a stale reference is caught (unknown pointer, or
// under ASan a poisoned read) rather than aliasing a new buffer at once.
class FkbPool {
  public:
    FkbPool()
    {
        for (size_t count = kDescriptors; count >= kMinDescriptors; count /= 2) {
            base_ = static_cast<FkBuff_t *>(map_high(count * sizeof(FkBuff_t)));
            if (base_ != nullptr) {
                capacity_ = count;
                return;
            }
        }
        std::fprintf(stderr, "host platform: cannot map the fast-buffer pool at or above %#lx\n", FKB_MASTER_MIN);
        std::abort();
    }

    FkBuff_t *take()
    {
        FkBuff_t *d = nullptr;
        if (free_.size() > kReuseDelay || (next_ == capacity_ && !free_.empty())) {
            d = free_.front();
            free_.pop_front();
            UNPOISON(d, sizeof *d);
        } else if (next_ < capacity_) {
            d = base_ + next_++;
        } else {
            return nullptr;
        }
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        return d;
    }

    void give_back(FkBuff_t *d)
    {
        POISON(d, sizeof *d);
        free_.push_back(d);
    }

  private:
    static constexpr size_t kDescriptors = size_t{1} << 20;
    static constexpr size_t kMinDescriptors = size_t{1} << 12;
    static constexpr size_t kReuseDelay = 4096;

    static void *map_high(size_t bytes)
    {
        // Hints first (32-bit hosts and emulators may place mappings low);
        // without MAP_FIXED a hint may be ignored, so the result is checked.
        static const uintptr_t hints[] = {
            0x40000000u, 0x50000000u, 0x60000000u, 0x30000000u, 0x20000000u, 0x70000000u, 0};
        for (uintptr_t hint : hints) {
            void *p = mmap(reinterpret_cast<void *>(hint), bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED)
                continue;
            const uintptr_t start = reinterpret_cast<uintptr_t>(p);
            if (start >= FKB_MASTER_MIN && start + bytes > start)
                return p;
            munmap(p, bytes);
        }
        return nullptr;
    }

    FkBuff_t *base_ = nullptr;
    size_t capacity_ = 0;
    size_t next_ = 0;
    std::deque<FkBuff_t *> free_;
};

struct BufferState {
    std::mutex lock;
    std::unordered_set<struct sk_buff *> skbs;
    std::unordered_set<struct sk_buff *> untouchables;
    std::unordered_map<FkBuff_t *, FkbInfo> fkbs;
    FkbPool pool;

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

// --- socket buffers (buffer lock held) ---

void drop_block(DataBlock *block)
{
    if (--block->refs == 0) {
        std::free(block->bytes);
        delete block;
    }
}

void free_skb_locked(BufferState &s, struct sk_buff *skb, const char *who)
{
    if (skb == nullptr) {
        host_internal::violation(std::string(who) + " of a null socket buffer");
        return;
    }
    if (s.untouchables.count(skb) != 0) {
        host_internal::violation(std::string(who) + " of an untouchable socket buffer " + hex(skb));
        return;
    }
    if (s.skbs.erase(skb) == 0) {
        host_internal::violation(std::string(who) + " of an unknown or already released socket buffer " + hex(skb));
        return;
    }
    auto *h = reinterpret_cast<HostSkb *>(skb);
    drop_block(h->block);
    delete h;
}

// --- fast buffers (buffer lock held) ---

void destroy_fkb_locked(BufferState &s, FkBuff_t *d)
{
    s.fkbs.erase(d);
    s.pool.give_back(d);
}

// Drops one user of a master; the last one frees its data and descriptor.
void drop_master_user_locked(BufferState &s, FkBuff_t *m, FkbInfo &info)
{
    const unsigned long before = __atomic_fetch_sub(&m->users_or_master, 1UL, __ATOMIC_ACQ_REL);
    if (before == 0 || before >= FKB_MASTER_MIN) {
        __atomic_fetch_add(&m->users_or_master, 1UL, __ATOMIC_RELAXED);
        host_internal::violation("fkb_free: master " + hex(m) + " has a bad user count " + std::to_string(before));
        return;
    }
    if (before != 1)
        return;
    if (!info.released)
        host_internal::violation("fkb_free: the user count of master " + hex(m) +
                                 " reached 0 before the master itself was released");
    std::free(info.block);
    destroy_fkb_locked(s, m);
}

void free_fkb_locked(BufferState &s, FkBuff_t *d, const char *who)
{
    auto it = s.fkbs.find(d);
    if (it == s.fkbs.end()) {
        host_internal::violation(std::string(who) + " of an unknown or already released fast buffer " + hex(d));
        return;
    }
    const unsigned long first = __atomic_load_n(&d->users_or_master, __ATOMIC_ACQUIRE);
    if (it->second.master) {
        if (it->second.released) {
            host_internal::violation(std::string(who) + ": master " + hex(d) + " released twice");
            return;
        }
        it->second.released = true;
        drop_master_user_locked(s, d, it->second);
        return;
    }
    destroy_fkb_locked(s, d);
    if (first < FKB_MASTER_MIN)
        return;  // a bare descriptor that never became a clone
    auto *m = reinterpret_cast<FkBuff_t *>(first);
    auto mi = s.fkbs.find(m);
    if (mi == s.fkbs.end() || !mi->second.master) {
        host_internal::violation(std::string(who) + ": the master " + hex(m) + " of clone " + hex(d) +
                                 " is not a live master");
        return;
    }
    drop_master_user_locked(s, m, mi->second);
}

bool live_locked(BufferState &s, nbuff_t n)
{
    if (nbuff_is_skb(n)) {
        struct sk_buff *skb = nbuff_skb(n);
        return s.skbs.count(skb) != 0 || s.untouchables.count(skb) != 0;
    }
    auto it = s.fkbs.find(nbuff_fkb(n));
    return it != s.fkbs.end() && !(it->second.master && it->second.released);
}

void release_locked(BufferState &s, nbuff_t n)
{
    if (nbuff_is_skb(n))
        free_skb_locked(s, nbuff_skb(n), "release");
    else
        free_fkb_locked(s, nbuff_fkb(n), "release");
}

void free_untouchable_locked(BufferState &s, nbuff_t n)
{
    struct sk_buff *skb = nbuff_skb(n);
    if (!nbuff_is_skb(n) || s.untouchables.erase(skb) == 0) {
        host_internal::violation("free_untouchable_skb of a buffer that is not untouchable: " + hex(n));
        return;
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
    Lock g(s.lock);
    if (s.skbs.count(skb) == 0) {
        host_internal::violation("skb_clone of an unknown or released socket buffer " + hex(skb));
        return nullptr;
    }
    const auto *src = reinterpret_cast<const HostSkb *>(skb);
    auto *clone = new HostSkb{src->skb, src->block};
    clone->skb.next = nullptr;
    clone->skb.prev = nullptr;
    ++clone->block->refs;
    s.skbs.insert(&clone->skb);
    return &clone->skb;
}

extern "C" void *skb_pull(struct sk_buff *skb, unsigned int len)
{
    if (host_internal::calls_recording())
        host_internal::record_call("skb_pull(" + std::to_string(len) + ")");
    BufferState &s = state();
    Lock g(s.lock);
    if (s.skbs.count(skb) == 0) {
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
    BufferState &s = state();
    Lock g(s.lock);
    free_skb_locked(s, skb, "dev_kfree_skb_thread");
}

extern "C" FkBuff_t *fkb_alloc(int pool)
{
    if (host_internal::calls_recording())
        host_internal::record_call("fkb_alloc(" + std::to_string(pool) + ")");
    int ignored = 0;
    if (host_internal::should_fail("fkb_alloc", &ignored))
        return nullptr;
    BufferState &s = state();
    Lock g(s.lock);
    FkBuff_t *d = s.pool.take();
    if (d == nullptr) {
        host_internal::violation("fkb_alloc: the fast-buffer pool is exhausted");
        return nullptr;
    }
    s.fkbs[d] = FkbInfo{false, false, nullptr};
    return d;
}

extern "C" void fkb_free(FkBuff_t *fkb)
{
    host_internal::record_call("fkb_free");
    BufferState &s = state();
    Lock g(s.lock);
    free_fkb_locked(s, fkb, "fkb_free");
}

extern "C" int skb_bypass_hw_features(nbuff_t nbuff)
{
    host_internal::record_call("skb_bypass_hw_features");
    {
        BufferState &s = state();
        Lock g(s.lock);
        if (!live_locked(s, nbuff))
            host_internal::violation("skb_bypass_hw_features of an unknown or released buffer " + hex(nbuff));
    }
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
    auto *block = new DataBlock{alloc_data(frame), frame.size(), 1};
    auto *h = new HostSkb{};
    h->block = block;
    h->skb.head = block->bytes;
    h->skb.data = block->bytes;
    h->skb.len = static_cast<unsigned int>(frame.size());
    BufferState &s = state();
    Lock g(s.lock);
    s.skbs.insert(&h->skb);
    return static_cast<nbuff_t>(&h->skb);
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
    unsigned char *bytes = alloc_data(frame);
    BufferState &s = state();
    Lock g(s.lock);
    FkBuff_t *d = s.pool.take();
    if (d == nullptr) {
        std::free(bytes);
        host_internal::violation("make_fkb: the fast-buffer pool is exhausted");
        return nullptr;
    }
    d->users_or_master = 1;
    d->data = bytes;
    d->len_word = (static_cast<u32>(top8) << 24) | static_cast<u32>(frame.size());
    s.fkbs[d] = FkbInfo{true, false, bytes};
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
    Lock g(s.lock);
    s.untouchables.insert(static_cast<struct sk_buff *>(p));
    return p;
}

void free_untouchable_skb(nbuff_t n)
{
    BufferState &s = state();
    Lock g(s.lock);
    free_untouchable_locked(s, n);
}

Bytes nbuff_bytes(nbuff_t n)
{
    BufferState &s = state();
    Lock g(s.lock);
    if (nbuff_is_skb(n) && s.untouchables.count(nbuff_skb(n)) != 0)
        return {};  // nothing of it may be read
    if (!live_locked(s, n)) {
        host_internal::violation("nbuff_bytes of an unknown or released buffer " + hex(n));
        return {};
    }
    const u8 *data = nullptr;
    u32 len = 0;
    nbuff_get_data_len(n, &data, &len);
    return len == 0 ? Bytes{} : Bytes(data, data + len);
}

bool is_live(nbuff_t n)
{
    BufferState &s = state();
    Lock g(s.lock);
    return live_locked(s, n);
}

void release(nbuff_t n)
{
    BufferState &s = state();
    Lock g(s.lock);
    if (nbuff_is_skb(n) && s.untouchables.count(nbuff_skb(n)) != 0)
        free_untouchable_locked(s, n);
    else
        release_locked(s, n);
}

void set_skb_next(nbuff_t n, struct sk_buff *next)
{
    BufferState &s = state();
    Lock g(s.lock);
    if (!nbuff_is_skb(n) || s.skbs.count(nbuff_skb(n)) == 0) {
        host_internal::violation("set_skb_next on something that is not a live socket buffer: " + hex(n));
        return;
    }
    nbuff_skb(n)->next = next;
}

size_t live_buffers()
{
    BufferState &s = state();
    Lock g(s.lock);
    return s.skbs.size() + s.untouchables.size() + s.fkbs.size();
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
