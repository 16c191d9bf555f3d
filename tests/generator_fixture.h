/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Fixture and helpers for the CPU generator and layer lifecycle suites.
//
// LayerTest owns one transmit device and the buffers a test makes; at its end
// it disables a finished run, destructs the layer (which ends the generator
// thread and gives back what a run that never finished still holds), releases
// the buffers that are still the test's, checks that the device holds no
// reference and destroys it, then lets HostTest check for leaks.
// GeneratorTest is LayerTest with the layer constructed and the log cleared.
//
// Record fields are read by the test only while the generator thread is
// asleep (after host::tick()) or parked inside a blocked transmit, so the
// host's own synchronisation orders those reads after the thread's writes.
#ifndef TACHYX_TESTS_GENERATOR_FIXTURE_H
#define TACHYX_TESTS_GENERATOR_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/fixture.h"
#include "tests/tachyx_cpu_peer.h"

namespace gen {

// ------------------------------------------------------------ templates ---
enum class Kind {
    Skb,      // socket buffer, tag 0
    Fkb,      // fast buffer master, tag 3
    FkbTag1,  // fast buffer master named with tag 1 (any non-zero tag is a fast buffer)
};

inline const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::Skb: return "Skb";
    case Kind::Fkb: return "Fkb";
    case Kind::FkbTag1: return "FkbTag1";
    }
    return "?";
}
inline bool is_skb(Kind k) { return k == Kind::Skb; }
// The recorded call that releases a buffer of this kind.
inline std::string release_call(Kind k) { return is_skb(k) ? "dev_kfree_skb_thread" : "fkb_free"; }
// The recorded call each clone of a template of this kind makes.
inline std::string clone_call(Kind k) { return is_skb(k) ? "skb_clone(0x20)" : "fkb_alloc(1)"; }
// The call to make fail so that cloning a template of this kind fails.
inline std::string clone_fault(Kind k) { return is_skb(k) ? "skb_clone" : "fkb_alloc"; }
// The tag the generator's clones carry.
inline unsigned clone_tag(Kind k) { return is_skb(k) ? 0u : 3u; }

inline frames::Bytes template_frame(size_t total = 128)
{
    return frames::eth_stream(frames::Flow{}, 100, 100000, total);
}

// ------------------------------------------------------------ log lines ---
constexpr unsigned kHz = 2500;
constexpr const char *kThreadName = "tachyx_cpu_generator_thread";

// The generator's closing summary, a plain printk line.
inline loglines::Line summary_line(unsigned hz, unsigned loss)
{
    return loglines::plain("CPU Generator: hzCounter " + std::to_string(hz) + "/" + std::to_string(kHz) + ", txLoss " +
                           std::to_string(loss) + "\n");
}

// Empty when the kernel log holds exactly `want`, in order; otherwise both
// lists, for the failure message.
inline std::string log_differs(const std::vector<loglines::Line> &want)
{
    return loglines::compare(host::log_texts(), want);
}

// --------------------------------------------------------- record fields --
// The last kernel log text, or "" when the log is empty.
inline std::string last_log_text()
{
    auto texts = host::log_texts();
    return texts.empty() ? std::string() : texts.back();
}

inline tachyx_cpu_timer_t &timer_block() { return tachyx_cpu_record()->timer; }

// The generator block's scalar fields, for "nothing changed" comparisons.
struct GenFields {
    u32 enabled, copies, tokens, bucketSize, bucketLevel, totalLength, txLoss, hzCounter;
    nbuff_t nbuff;
    struct net_device *dev;
    tachyx_xmit_t xmit;
    bool operator==(const GenFields &) const = default;
};
inline GenFields fields()
{
    const tachyx_cpu_timer_t &g = timer_block();
    return {g.enabled, g.copies,    g.tokens, g.bucketSize, g.bucketLevel, g.totalLength,
            g.txLoss,  g.hzCounter, g.nbuff,  g.dev,        g.xmit};
}
inline std::ostream &operator<<(std::ostream &os, const GenFields &f)
{
    return os << "{enabled " << f.enabled << ", copies " << f.copies << ", tokens " << f.tokens << ", bucketSize "
              << f.bucketSize << ", bucketLevel " << f.bucketLevel << ", totalLength " << f.totalLength << ", txLoss "
              << f.txLoss << ", hzCounter " << f.hzCounter << ", nbuff " << f.nbuff << ", dev "
              << static_cast<void *>(f.dev) << "}";
}

inline tachyx_cpu_result_t result()
{
    tachyx_cpu_result_t r{};
    EXPECT_EQ(tachyx_cpu_get_result(&r), 0);
    return r;
}
inline bool running() { return result().running != 0; }

inline size_t count_calls(const std::string &call)
{
    auto c = host::calls();
    return size_t(std::count(c.begin(), c.end(), call));
}
inline bool has_call(const std::string &call) { return count_calls(call) != 0; }
// Position of the first recorded `call`, or -1.
inline long call_index(const std::string &call)
{
    auto c = host::calls();
    auto it = std::find(c.begin(), c.end(), call);
    return it == c.end() ? -1 : long(it - c.begin());
}
inline std::string timer_call(const char *name, int id) { return std::string(name) + "(" + std::to_string(id) + ")"; }

// Waits for a condition that another thread makes true; false when the
// generous deadline runs out.
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds deadline = host::kWaitDeadline)
{
    const auto end = host::Clock::now() + deadline;
    while (!pred()) {
        if (host::Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---------------------------------------------------------------- fixture --
class LayerTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        dev_ = host::make_device("eth0");
    }

    void TearDown() override
    {
        host::device_block(dev_, false);
        if (constructed_) {
            const tachyx_cpu_timer_t &g = timer_block();
            if (g.enabled != 0 && g.copies == 0) {
                EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
            }
            destruct();
        }
        // Newest first, so a fast-buffer clone goes before its master; each
        // address once, only while it is still live (the generator released
        // the templates it was given).
        std::set<nbuff_t> seen;
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it)
            if (seen.insert(*it).second && host::is_live(*it))
                host::release(*it);
        EXPECT_EQ(host::device_refcount(dev_), 0) << "device reference left behind";
        host::destroy_device(dev_);
        HostTest::TearDown();
    }

    int construct_raw()
    {
        constructed_ = true;  // destruct must be safe after a failed construction too
        return tachyx_cpu_construct();
    }
    void construct()
    {
        int r = construct_raw();
        host::log_clear();
        ASSERT_EQ(r, 0);
    }
    void destruct()
    {
        constructed_ = false;
        tachyx_cpu_destruct();
    }

    // A buffer the test owns until it hands it to a successful enable.
    nbuff_t own(nbuff_t n)
    {
        owned_.push_back(n);
        return n;
    }
    nbuff_t make_template(Kind k, const frames::Bytes &bytes)
    {
        switch (k) {
        case Kind::Skb: return own(host::make_skb(bytes));
        case Kind::Fkb: return own(host::make_fkb(bytes, 3));
        case Kind::FkbTag1: return own(host::make_fkb(bytes, 1));
        }
        return nullptr;
    }
    nbuff_t make_template(Kind k = Kind::Skb) { return make_template(k, template_frame()); }

    int enable(u32 kbps, u32 burst, u32 copies, u32 total, nbuff_t t)
    {
        tachyx_generator_cfg_t cfg{kbps, burst, copies, total};
        return tachyx_cpu_generator_enable(&cfg, t, dev_);
    }

    int timer_id() const { return timer_block().timerId; }

    struct net_device *dev_ = nullptr;
    std::vector<nbuff_t> owned_;
    bool constructed_ = false;
};

class GeneratorTest : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        construct();
    }
};

}  // namespace gen

#endif
