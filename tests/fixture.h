// Common fixture: resets the host platform before each test and proves at
// its end that no buffer, thread or platform violation was left behind.
#ifndef TACHYX_TESTS_FIXTURE_H
#define TACHYX_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include "host/tachyx_host.h"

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

#endif
