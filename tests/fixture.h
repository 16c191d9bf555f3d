/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// Common fixture: resets the host platform before each test and proves at
// its end that no buffer, thread or platform violation was left behind.
#ifndef TACHYX_TESTS_FIXTURE_H
#define TACHYX_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "tests/tachyx_cpu_peer.h"

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        host::reset();
        host::clear_violations();
        before_ = host::snapshot();
    }
    void TearDown() override
    {
        EXPECT_EQ(host::compare(before_), "") << "leak or platform violation";
        for (const auto &v : host::violations())
            ADD_FAILURE() << "platform violation: " << v;
        host::clear_violations();
    }
    host::Snapshot before_{};
};

// A test with the layer constructed. At its end the layer is disabled (a
// finished generator run, an enabled analyzer) and destructed, then what the
// test made is given back (its buffers still live, its devices), all before
// HostTest's leak check.
class LayerFixture : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        prepare_record();
        ASSERT_EQ(tachyx_cpu_construct(), 0);
        rec_ = tachyx_cpu_record();
        host::log_clear();
    }
    void TearDown() override
    {
        if (rec_ != nullptr) {
            before_teardown();
            if (rec_->analyzer.analyzerEnabled) {
                EXPECT_EQ(tachyx_cpu_analyzer_disable(), 0);
            }
            if (rec_->timer.enabled && rec_->timer.copies == 0) {
                EXPECT_EQ(tachyx_cpu_generator_disable(), 0);
            }
            tachyx_cpu_destruct();
        }
        // A buffer the layer released may have been handed out again at the
        // same address: release each address at most once.
        for (nbuff_t n : std::set<nbuff_t>(owned_.begin(), owned_.end()))
            if (host::is_live(n))
                host::release(n);
        owned_.clear();
        for (struct net_device *d : devices_)
            host::destroy_device(d);
        devices_.clear();
        HostTest::TearDown();
    }
    // Before construction: the reduced configuration's construction leaves
    // the record as it is.
    virtual void prepare_record() {}
    // First at the end, before the layer is disabled.
    virtual void before_teardown() {}

    nbuff_t own(nbuff_t n)
    {
        owned_.push_back(n);
        return n;
    }
    struct net_device *device(const char *name = "eth7")
    {
        devices_.push_back(host::make_device(name));
        return devices_.back();
    }

    tachyx_cpu_t *rec_ = nullptr;
    std::vector<nbuff_t> owned_;
    std::vector<struct net_device *> devices_;
};

#endif
