// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the state the processes share. Made in the supervisor before
// the device processes are forked.
#include "tools/tachyx_sim/shared.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/tachyx_sim/common.h"

namespace sim {

void RoleState::set_error(const std::string &text)
{
    if (error[0] != '\0')
        return;  // the first error is the one that counts
    // Text beyond 399 characters is cut; an empty text leaves the slot open for a later error.
    std::snprintf(error, sizeof error, "%s", text.c_str());
}

void RoleState::set_realtime_note(const std::string &text)
{
    // Unlike the error, a later note replaces the earlier one.
    std::snprintf(realtime_note, sizeof realtime_note, "%s", text.c_str());
}

void Series::add_tx(int64_t t_ns, uint64_t packets, uint64_t length)
{
    // A time less than one bin before the epoch would divide to 0 and land in the first bin, so it
    // is turned away here.
    if (bins == 0 || t_ns < epoch_ns || packets == 0)
        return;
    size_t i = size_t((t_ns - epoch_ns) / bin_ns);
    if (i >= bins)
        return;
    // Relaxed order keeps each sum exact, but a reader may briefly see the packets without their
    // bytes.
    tx_packets[i].fetch_add(uint32_t(packets), std::memory_order_relaxed);
    tx_bytes[i].fetch_add(length, std::memory_order_relaxed);
}

void Series::add_rx(int64_t t_ns, size_t length)
{
    if (bins == 0 || t_ns < epoch_ns)
        return;
    size_t i = size_t((t_ns - epoch_ns) / bin_ns);
    if (i >= bins)
        return;
    rx_packets[i].fetch_add(1, std::memory_order_relaxed);
    rx_bytes[i].fetch_add(length, std::memory_order_relaxed);
}

Shared *make_shared_state(double seconds)
{
    constexpr size_t kMaxBins = 400'000;
    seconds = std::clamp(seconds, 1.0, 90000.0);
    int64_t bin_ns = 10'000'000;
    // 3600 s needs 360,100 bins and stays at 10 ms; 7200 s would need 720,100, so it moves to 100
    // ms and 72,100 bins.
    while (size_t(seconds * 1e9 / double(bin_ns)) + 100 > kMaxBins)
        bin_ns *= 10;
    const size_t bins = size_t(seconds * 1e9 / double(bin_ns)) + 100;
    const size_t head = (sizeof(Shared) + 63) & ~size_t(63);
    const size_t size = head + bins * (2 * sizeof(std::atomic<uint32_t>) + 2 * sizeof(std::atomic<uint64_t>));
    // MAP_SHARED lets the forked processes see each other's writes; they inherit the mapping at
    // the same address, so the pointers stored in the series hold there too.
    void *mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        throw RunError("cannot map memory shared between the devices");
    Shared *s = new (mem) Shared;
    s->mapped = size;
    s->series.bins = bins;
    s->series.bin_ns = bin_ns;
    auto *p = static_cast<char *>(mem) + head;
    // The 8-byte arrays come before the 4-byte ones, so each is aligned without padding.
    s->series.tx_bytes = new (p) std::atomic<uint64_t>[bins];
    p += bins * sizeof(std::atomic<uint64_t>);
    s->series.rx_bytes = new (p) std::atomic<uint64_t>[bins];
    p += bins * sizeof(std::atomic<uint64_t>);
    s->series.tx_packets = new (p) std::atomic<uint32_t>[bins];
    p += bins * sizeof(std::atomic<uint32_t>);
    s->series.rx_packets = new (p) std::atomic<uint32_t>[bins];
    return s;
}

void free_shared_state(Shared *shared)
{
    if (!shared)
        return;
    // Read first, since the size lies inside the object about to be destroyed.
    const size_t size = shared->mapped;
    shared->~Shared();
    ::munmap(shared, size);
}

}  // namespace sim
