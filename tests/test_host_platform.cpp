// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// The host platform's own behaviour, where the layer's tests depend on it:
// the kernel log and the log registry, the time of day and the service core,
// socket and fast buffers (sharing, user counts, tags, pulls, release
// accounting), network devices (transmit policies, blocking, per-CPU
// references), fault injection and the recorded call formats.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu/tachyx_cpu.h"
#include "host/tachyx_host.h"
#include "platform/kernel.h"
#include "platform/nbuff.h"
#include "platform/netdevice.h"
#include "platform/zellog.h"
#include "tests/fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. Whichever
// matches, this macro turns on the body of the death test that reads past frames and into released
// descriptors; without it that test skips itself.
#define TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query sits in its own nested condition because a preprocessor without __has_feature
// could not parse the call if it shared a line with the defined() check.
#define TEST_UNDER_ASAN 1
#endif
#endif

namespace {

using host::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the violations a test provoked on purpose, so that the fixture's
// end-of-test check sees only the unexpected ones.
std::vector<std::string> take_violations()
{
    // The list is copied out before it is cleared, so the caller can still count and inspect the
    // messages. A test that provokes a violation and does not come through here leaves it for the
    // fixture to find.
    std::vector<std::string> v = host::violations();
    host::clear_violations();
    return v;
}

// Meaningful for a master only: there word 0 is the user count, while in a clone the same word
// holds the master's address. The load is atomic because clones released on other threads change
// the count.
unsigned long users(nbuff_t n) { return __atomic_load_n(&nbuff_fkb(n)->users_or_master, __ATOMIC_RELAXED); }

const char *null_string()
{
    // The pointer itself is volatile, so the compiler has to load it at run time and cannot see
    // that a constant null is being passed to a %s conversion.
    static const char *volatile none = nullptr;
    return none;
}

// ------------------------------------------------------------ kernel log --

class LogTest : public HostTest {};

// A level is recognised only as the SOH byte followed by a known digit. Without that prefix the
// level is -1 and the text is kept whole, which includes a colour escape at the start of the line.
TEST_F(LogTest, LevelComesFromTheSohPrefixOnly)
{
    struct Case {
        const char *fmt;
        int level;
        const char *text;
    };
    // The prefix and the text are adjacent literals. In the expected "\0019not" the octal escape
    // ends after three digits, so the string holds byte 1 and then the character 9: an unknown
    // level is not stripped from the text.
    const Case cases[] = {
        {KERN_ERR "e %d\n", 3, "e 7\n"},
        {KERN_WARNING "w %d", 4, "w 7"},
        {KERN_INFO "i %d", 6, "i 7"},
        {KERN_DEBUG "d %d", 7, "d 7"},
        {KERN_SOH "0"
                  "zero %d",
         0, "zero 7"},
        {"plain %d\n", -1, "plain 7\n"},
        {KERN_SOH "9"
                  "not a level %d",
         -1, "\0019not a level 7"},
        {"\033[0;32m%d\033[0m\n", -1, "\033[0;32m7\033[0m\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The log is shared by all cases, so it is emptied before each one; otherwise the size
        // check below would count the earlier lines too.
        host::log_clear();
        printk(c.fmt, 7);
        const std::vector<host::LogLine> lines = host::log();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].text, c.text);
    }
}

TEST_F(LogTest, FormatsAsTheKernelDoes)
{
    struct Case {
        std::string got;
        const char *want;
    };
    // Prints through the real log and returns the text of the one line that came out. If there is
    // no line or more than one, the placeholder is returned, which matches no expected text and so
    // fails the case.
    auto line = [](auto... args) {
        host::log_clear();
        printk(args...);
        const std::vector<std::string> texts = host::log_texts();
        return texts.size() == 1 ? texts[0] : std::string("<no single line>");
    };
    // Some results need working out: precision 3 cuts "(null)" to "(nu"; 261 as %hhu keeps the low
    // 8 bits, 261 - 256 = 5; the star widths 4 and 3 give "   9" and "8  "; and a precision of 2
    // takes "ab" from "abc". A lone percent sign at the end and an unknown conversion are copied
    // out unchanged.
    const Case cases[] = {
        {line("dev %s, kbps %u", null_string(), 1000u), "dev (null), kbps 1000"},
        {line("[%-8s]", null_string()), "[(null)  ]"},
        {line("[%.3s]", null_string()), "[(nu]"},
        {line("[%-10s,%d: ]", "fn", 42), "[fn        ,42: ]"},
        {line("%u %d %x %X %5u|%-5d|%05d", 4294967295u, -1, 255u, 255u, 7u, 7, 7),
         "4294967295 -1 ff FF     7|7    |00007"},
        {line("%lu %ld %llu %zu %hhu", 1ul, -2l, 3ull, size_t{4}, 261), "1 -2 3 4 5"},
        {line("%c%c %% %*d|%-*d|%.*s", 'o', 'k', 4, 9, 3, 8, 2, "abc"), "ok %    9|8  |ab"},
        {line("end with %", 0), "end with %"},
        {line("unknown %y conversion", 0), "unknown %y conversion"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

// Four threads log 200 numbered lines each without any lock of their own. The test then checks
// that all 800 arrive, that none is mixed with another, and that the lines of one thread keep
// their order; how the threads interleave is left open.
TEST_F(LogTest, LinesFromManyThreadsStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                printk(KERN_INFO "thread %d line %d\n", t, i);
        });
    for (std::thread &th : threads)
        th.join();
    const std::vector<host::LogLine> lines = host::log();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    // next[t] is the line number expected from thread t. It advances with each line seen from that
    // thread, so a lost, repeated or reordered line shows up as a mismatch.
    std::vector<int> next(kThreads, 0);
    for (const host::LogLine &l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.text.c_str(), "thread %d line %d\n", &t, &i), 2) << l.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(l.level, 6);
    }
}

// ----------------------------------------------------------- log registry --

TEST_F(LogTest, RegistryAnswersPerLevelForTheServiceModuleOnly)
{
    // Levels 0 to 3 exist and are on at the start of a test. The neighbouring module id gets null
    // at the same levels, and level 4, one past the last, gets null even for the right id.
    for (unsigned level = 0; level < 4; ++level) {
        SCOPED_TRACE(level);
        const zelLog_entry_t *e = zelLog_logIsEnabled(TACHYX_LOG_ID, level);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, host::kLogModuleName);
        EXPECT_EQ(zelLog_logIsEnabled(TACHYX_LOG_ID + 1, level), nullptr);
    }
    EXPECT_EQ(zelLog_logIsEnabled(TACHYX_LOG_ID, 4), nullptr);

    for (unsigned off = 0; off < 4; ++off) {
        SCOPED_TRACE(off);
        // Everything is switched on again before one level is switched off, which undoes the
        // previous round. Exactly one of the four answers is then null, the one where level equals
        // off.
        host::log_all_levels(true);
        host::log_level_enable(off, false);
        for (unsigned level = 0; level < 4; ++level)
            EXPECT_EQ(zelLog_logIsEnabled(TACHYX_LOG_ID, level) == nullptr, level == off) << level;
    }
    host::log_all_levels(false);
    for (unsigned level = 0; level < 4; ++level)
        EXPECT_EQ(zelLog_logIsEnabled(TACHYX_LOG_ID, level), nullptr);
    // The opposite direction: a single level can be switched on while all the others are off.
    host::log_level_enable(3, true);
    EXPECT_NE(zelLog_logIsEnabled(TACHYX_LOG_ID, 3), nullptr);

    host::reset();
    for (unsigned level = 0; level < 4; ++level)
        EXPECT_NE(zelLog_logIsEnabled(TACHYX_LOG_ID, level), nullptr) << "all on after reset";
}

// ------------------------------------------------- time and service core --

class CoreTest : public HostTest {};

// The clock never runs by itself, so exact values can be compared. A test starts at 1000 s and 0
// us, and reset returns to that.
TEST_F(CoreTest, TimeOfDayMovesOnlyWhenSet)
{
    auto now = [] {
        // Both fields start at -1, a value the clock never reports here, so a call that left the
        // record unwritten would be noticed.
        kernel_timeval tv{-1, -1};
        do_gettimeofday(&tv);
        return std::pair<long, long>(tv.tv_sec, tv.tv_usec);
    };
    EXPECT_EQ(now(), std::make_pair(1000L, 0L));
    // The steps cross the second boundary both ways. 1000 s + 999999 us plus 2 us carries to 1001
    // s + 1 us; minus 2 us borrows back to 1000 s + 999999 us; plus 3000000 us changes the seconds
    // alone.
    host::advance_time_usec(999999);
    EXPECT_EQ(now(), std::make_pair(1000L, 999999L));
    host::advance_time_usec(2);
    EXPECT_EQ(now(), std::make_pair(1001L, 1L));
    host::advance_time_usec(-2);
    EXPECT_EQ(now(), std::make_pair(1000L, 999999L));
    host::advance_time_usec(3000000);
    EXPECT_EQ(now(), std::make_pair(1003L, 999999L));
    host::set_time(4294, 967000);
    EXPECT_EQ(now(), std::make_pair(4294L, 967000L));
    host::reset();
    EXPECT_EQ(now(), std::make_pair(1000L, 0L));
}

TEST_F(CoreTest, ResetZeroesTheServiceRecord)
{
    // The record is filled with a non-zero pattern first, so the comparison below can succeed only
    // if reset really clears it.
    std::memset(&tachyx_g, 0x5A, sizeof tachyx_g);
    host::reset();
    const tachyx_service_t zero{};
    EXPECT_EQ(std::memcmp(&tachyx_g, &zero, sizeof zero), 0);
    // The state is set through the host helper and read back both through its accessor and
    // straight from the global record, which shows that they work on the same field.
    host::core_set_state(TACHYX_STATE_ANALYZER);
    EXPECT_EQ(host::core_state(), uint32_t{TACHYX_STATE_ANALYZER});
    EXPECT_EQ(tachyx_g.state, uint32_t{TACHYX_STATE_ANALYZER});
}

TEST_F(CoreTest, HardwareGeneratorRecordsACopyOfEachCall)
{
    tachyx_generator_cfg_t cfg{1000, 2000, 100, 84};
    EXPECT_EQ(tachyx_hw_generator_enable(&cfg), 0);
    cfg.kbps = 5;  // the record lives only for the call: the copy keeps 1000
    // The result applies from the next call on and stays until reset. A call that returns an error
    // is still recorded, hence two entries below.
    host::hw_generator_result(-3);
    EXPECT_EQ(tachyx_hw_generator_enable(&cfg), -3);

    const std::vector<tachyx_generator_cfg_t> got = host::hw_generator_calls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kbps, 1000u);
    EXPECT_EQ(got[0].burst_bytes, 2000u);
    EXPECT_EQ(got[0].copies, 100u);
    EXPECT_EQ(got[0].total_length, 84u);
    EXPECT_EQ(got[1].kbps, 5u);
    EXPECT_THAT(host::calls(), ElementsAre("tachyx_hw_generator_enable", "tachyx_hw_generator_enable"));

    host::reset();
    EXPECT_THAT(host::hw_generator_calls(), IsEmpty());
    EXPECT_EQ(tachyx_hw_generator_enable(&cfg), 0) << "result back to 0 after reset";
}

// --------------------------------------------------------- socket buffers --

class BufferTest : public HostTest {};

// __nbuff_clone on a socket buffer goes through skb_clone: the clone gets a descriptor of its own
// but points at the same data block. Both descriptors count as live, and the block lasts until the
// second one is released.
TEST_F(BufferTest, SocketBufferCloneSharesTheData)
{
    const Bytes frame{1, 2, 3, 4, 5};
    nbuff_t a = host::make_skb(frame);
    ASSERT_TRUE(nbuff_is_skb(a));
    EXPECT_EQ(host::nbuff_bytes(a), frame);

    nbuff_t b = __nbuff_clone(a);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(nbuff_skb(b)->data, nbuff_skb(a)->data) << "one data block";
    EXPECT_EQ(nbuff_skb(b)->len, 5u);
    EXPECT_EQ(host::live_buffers(), 2u);

    // Written through the first buffer and read back through the clone after the first is gone.
    // This proves both that the data is shared and that releasing one owner does not end it.
    nbuff_skb(a)->data[0] = 0xEE;
    host::release(a);
    EXPECT_FALSE(host::is_live(a));
    EXPECT_TRUE(host::is_live(b));
    EXPECT_EQ(host::nbuff_bytes(b), (Bytes{0xEE, 2, 3, 4, 5})) << "data outlives the first owner";
    host::release(b);
    EXPECT_EQ(host::live_buffers(), 0u);
    EXPECT_THAT(host::calls(), ElementsAre("skb_clone(0x20)")) << "the test's own releases are not platform calls";
}

TEST_F(BufferTest, SocketBufferPullMovesTheStart)
{
    struct Case {
        unsigned pull;
        Bytes left;
        bool violation;
    };
    // The boundary is the buffer's length, 4: pulling all of it is allowed and leaves an empty
    // frame, while pulling 5 returns null, logs a violation and leaves the start and length as
    // they were.
    const Case cases[] = {
        {0, {1, 2, 3, 4}, false},
        {3, {4}, false},
        {4, {}, false},
        {5, {1, 2, 3, 4}, true},  // past the end: refused, nothing changes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pull);
        // The call log runs on across the cases, so it is cleared for the exact comparison below.
        // The refused pull is recorded as well.
        host::calls_clear();
        nbuff_t n = host::make_skb({1, 2, 3, 4});
        // Saved before the pull, because the pull moves the data pointer and the expected result
        // is this address plus the count.
        unsigned char *start = nbuff_skb(n)->data;
        auto *got = static_cast<unsigned char *>(skb_pull(nbuff_skb(n), c.pull));
        EXPECT_EQ(got, c.violation ? nullptr : start + c.pull);
        EXPECT_EQ(host::nbuff_bytes(n), c.left);
        EXPECT_EQ(take_violations().size(), c.violation ? 1u : 0u);
        EXPECT_THAT(host::calls(), ElementsAre("skb_pull(" + std::to_string(c.pull) + ")"));
        host::release(n);
    }
}

TEST_F(BufferTest, NextLinkIsSettable)
{
    nbuff_t n = host::make_skb({9});
    EXPECT_EQ(nbuff_skb_next(n), nullptr);
    struct sk_buff dummy {};
    host::set_skb_next(n, &dummy);
    EXPECT_EQ(nbuff_skb_next(n), &dummy);
    // The link is taken out again before the release, so the descriptor does not go back still
    // pointing at a local variable.
    host::set_skb_next(n, nullptr);
    host::release(n);
}

// This buffer exists for the accounting alone: it is live and counted, but its contents come back
// empty. Releasing it the ordinary way is a violation; it has to be given back through
// free_untouchable_skb, which brings the live count to 0.
TEST_F(BufferTest, UntouchableBufferIsAccountedAndNeverRead)
{
    nbuff_t n = host::make_untouchable_skb();
    ASSERT_TRUE(nbuff_is_skb(n));
    EXPECT_TRUE(host::is_live(n));
    EXPECT_EQ(host::live_buffers(), 1u);
    EXPECT_THAT(host::nbuff_bytes(n), IsEmpty());
    dev_kfree_skb_thread(nbuff_skb(n));  // checked against the registry, not read
    EXPECT_EQ(take_violations().size(), 1u);
    host::free_untouchable_skb(n);
    EXPECT_EQ(host::live_buffers(), 0u);
}

// ----------------------------------------------------------- fast buffers --

TEST_F(BufferTest, FastBufferTagsLengthWordAndPull)
{
    struct Case {
        unsigned tag;
        uint8_t top8;
    };
    // The tags a fast buffer may carry, with top bytes that include all bits clear, all bits set
    // and the highest bit alone, so that a change to the length that spills into the top byte is
    // noticed.
    const Case cases[] = {{1, 0x00}, {2, 0xA5}, {3, 0xFF}, {3, 0x80}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " top8 " << int(c.top8));
        nbuff_t n = host::make_fkb({10, 11, 12, 13, 14}, c.tag, c.top8);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(nbuff_tag(n), c.tag);
        EXPECT_FALSE(nbuff_is_skb(n));
        FkBuff_t *d = nbuff_fkb(n);
        EXPECT_GE(reinterpret_cast<uintptr_t>(d), FKB_MASTER_MIN);
        EXPECT_EQ(users(n), 1u);
        // The word packs the caller's byte in bits 24 to 31 above the length. With 0xA5 and five
        // bytes it is 0xA5000005, and after the pull of 2 it must be 0xA5000003.
        EXPECT_EQ(d->len_word, (uint32_t{c.top8} << 24) | 5u);

        nbuff_pull(n, 2);
        EXPECT_EQ(d->len_word, (uint32_t{c.top8} << 24) | 3u) << "top 8 bits kept";
        EXPECT_EQ(host::nbuff_bytes(n), (Bytes{12, 13, 14}));
        host::release(n);
        EXPECT_FALSE(host::is_live(n));
    }
    // The request is refused with null and one violation, which is taken here so that the fixture
    // does not count it.
    EXPECT_EQ(host::make_fkb({1}, 0), nullptr) << "tag 0 names a socket buffer";
    EXPECT_EQ(take_violations().size(), 1u);
}

// Cloning a fast buffer allocates a descriptor whose word 0 holds the master's address, copies the
// data pointer and the length word, and raises the count in the master. Clones always refer to the
// master itself, never to another clone.
TEST_F(BufferTest, FastBufferClonesReferToTheMaster)
{
    nbuff_t m = host::make_fkb({1, 2, 3}, 3, 0x42);
    nbuff_t c1 = __nbuff_clone(m);
    ASSERT_NE(c1, nullptr);
    nbuff_t c2 = __nbuff_clone(c1);  // a clone of a clone: the master is found through word 0
    ASSERT_NE(c2, nullptr);
    for (nbuff_t c : {c1, c2}) {
        EXPECT_EQ(nbuff_tag(c), NBUFF_TAG_FKB);
        EXPECT_GE(reinterpret_cast<uintptr_t>(nbuff_fkb(c)), FKB_MASTER_MIN);
        EXPECT_EQ(nbuff_fkb(c)->users_or_master, reinterpret_cast<unsigned long>(nbuff_fkb(m)));
        EXPECT_EQ(nbuff_fkb(c)->data, nbuff_fkb(m)->data);
        EXPECT_EQ(nbuff_fkb(c)->len_word, nbuff_fkb(m)->len_word);
    }
    // The master counts itself and both clones. The clone made from c1 raised the master's count,
    // not anything in c1.
    EXPECT_EQ(users(m), 3u);
    EXPECT_EQ(host::live_buffers(), 3u);
    // Making the master leaves no trace in the call log; the two entries are the descriptors of
    // the clones.
    EXPECT_THAT(host::calls(), ElementsAre("fkb_alloc(1)", "fkb_alloc(1)"));
    host::release(c1);
    host::release(c2);
    EXPECT_EQ(users(m), 1u);
    host::release(m);
}

// Tries release orders with the master first, in the middle and last. Each release takes one off
// the master's user count, its own included, and the master's descriptor goes away with the last
// user, whoever that is.
TEST_F(BufferTest, LastUserFreesTheMaster)
{
    // Index 0 is the master, 1 and 2 its clones; each order releases all three.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}};
    for (const std::vector<int> &order : orders) {
        SCOPED_TRACE(testing::PrintToString(order));
        nbuff_t m = host::make_fkb({7, 7, 7, 7});
        nbuff_t bufs[3] = {m, __nbuff_clone(m), __nbuff_clone(m)};
        size_t live = 3;
        bool master_released = false;
        for (int i : order) {
            fkb_free(nbuff_fkb(bufs[i]));
            // From this point is_live says false for the master although its descriptor may still
            // be counted in live_buffers. The two answers differ on purpose: one is about the
            // reference, the other about the descriptor.
            master_released |= i == 0;
            --live;
            EXPECT_FALSE(host::is_live(bufs[i]));
            // The master's descriptor stays while clones refer to it.
            const size_t expect = live == 0 ? 0 : live + (master_released ? 1 : 0);
            // For the order 0, 1, 2 the counts are 3, 2, 0: after the master's release two clones
            // and its descriptor remain, then one clone and the descriptor, then nothing. For 1,
            // 2, 0 they are 2, 1, 0.
            EXPECT_EQ(host::live_buffers(), expect);
            // After the last release the master's descriptor has gone, so its count must not be
            // read any more.
            if (live > 0) {
                EXPECT_EQ(users(m), live);
            }
        }
        EXPECT_THAT(host::violations(), IsEmpty());
    }
}

// A raw descriptor from fkb_alloc has no data, no master and no users. Its address must still be
// at or above FKB_MASTER_MIN, the bound that the masters and clones in the other tests meet as
// well.
TEST_F(BufferTest, FastBufferAllocGivesAZeroedHighDescriptor)
{
    FkBuff_t *d = fkb_alloc(FKB_CLONE_POOL);
    ASSERT_NE(d, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(d), FKB_MASTER_MIN);
    const FkBuff_t zero{};
    EXPECT_EQ(std::memcmp(d, &zero, sizeof zero), 0);
    EXPECT_EQ(host::live_buffers(), 1u);
    fkb_free(d);  // never made a clone: the descriptor alone goes
    EXPECT_EQ(host::live_buffers(), 0u);
    EXPECT_THAT(host::calls(), ElementsAre("fkb_alloc(1)", "fkb_free"));
}

// Clones of one buffer made and released on many threads at once, each
// kind: the shared data and the master's user count come out exact.
TEST_F(BufferTest, BuffersClonedAndFreedFromManyThreads)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast buffer" : "socket buffer");
        nbuff_t m = fast ? host::make_fkb(Bytes(64, 0x11)) : host::make_skb(Bytes(64, 0x11));
        nbuff_t first = __nbuff_clone(m);  // the threads clone this one: a fast clone's word 0 never changes
        ASSERT_NE(first, nullptr);
        // Recording is switched off for the thousands of clone and free calls made by the threads,
        // since this test looks at the counts and not at the call log.
        host::calls_record(false);
        constexpr int kThreads = 4;
        constexpr int kRounds = 500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([first] {
                for (int i = 0; i < kRounds; ++i) {
                    // Each round undoes itself, so whatever the interleaving the totals end where
                    // they began: the original and the first clone, a user count of 2 and two live
                    // buffers. A lost update to a counter would leave a different number.
                    nbuff_t c = __nbuff_clone(first);
                    ASSERT_NE(c, nullptr);
                    nbuff_free(c);
                }
            });
        for (std::thread &th : threads)
            th.join();
        if (fast) {
            EXPECT_EQ(users(m), 2u);
        }
        EXPECT_EQ(host::live_buffers(), 2u);
        // The original goes first on purpose. For a fast buffer this leaves the master's
        // descriptor held by the clone alone, and the release of the clone then frees both.
        host::release(m);
        EXPECT_EQ(host::nbuff_bytes(first), Bytes(64, 0x11)) << "the data outlives the first owner";
        host::release(first);
        EXPECT_EQ(host::live_buffers(), 0u);
    }
}

// Buffers made on one thread and released on another, by threads that have
// ended or still run: the live count is exact at each step.
TEST_F(BufferTest, LiveCountIsExactWhereverBuffersAreMadeAndReleased)
{
    struct Case {
        const char *name;
        bool made_on_worker;
        bool released_on_worker;
    };
    const Case cases[] = {
        {"made on a worker, released here", true, false},
        {"made here, released on a worker", false, true},
        {"made and released on a worker that has ended", true, true},
    };
    constexpr size_t kBuffers = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<nbuff_t> bufs;
        auto make = [&bufs] {
            // Every third buffer is a fast one, so the 300 are 100 fast and 200 socket buffers,
            // and both kinds go through the same count.
            for (size_t i = 0; i < kBuffers; ++i)
                bufs.push_back(i % 3 == 0 ? host::make_fkb({1}) : host::make_skb({2}));
        };
        auto release = [&bufs] {
            for (nbuff_t n : bufs)
                host::release(n);
        };
        // The worker is joined at once, so the vector is never used by two threads at the same
        // time, and the thread that made the buffers has already ended when the count is read. The
        // release below works the same way.
        if (c.made_on_worker)
            std::thread(make).join();
        else
            make();
        EXPECT_EQ(host::live_buffers(), kBuffers);
        if (c.released_on_worker)
            std::thread(release).join();
        else
            release();
        EXPECT_EQ(host::live_buffers(), 0u);
    }
}

// Threads racing to release the same buffers: for each buffer exactly one
// release wins and every other one is a violation, whatever the order.
TEST_F(BufferTest, RacingReleasesOfOneBufferLetExactlyOneWin)
{
    enum class Kind { Skb, SkbClone, FkbMaster, FkbClone };
    for (Kind kind : {Kind::Skb, Kind::SkbClone, Kind::FkbMaster, Kind::FkbClone}) {
        SCOPED_TRACE(static_cast<int>(kind));
        constexpr int kThreads = 4;
        constexpr int kBuffers = 200;
        const bool fast = kind == Kind::FkbMaster || kind == Kind::FkbClone;
        // The two clone kinds are made from this buffer. For the other two kinds it just stays
        // live beside them, so the final counts are the same in all four rounds.
        nbuff_t source = fast ? host::make_fkb({1, 2, 3}) : host::make_skb({1, 2, 3});
        std::vector<nbuff_t> bufs;
        for (int i = 0; i < kBuffers; ++i)
            bufs.push_back(kind == Kind::Skb         ? host::make_skb({4})
                           : kind == Kind::FkbMaster ? host::make_fkb({4})
                                                     : __nbuff_clone(source));
        // A starting gate: each thread announces itself and spins until all four are there, so
        // that the release loops overlap instead of running one after another.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                for (nbuff_t n : bufs)
                    host::release(n);
            });
        for (std::thread &th : threads)
            th.join();
        // Four threads try each of the 200 buffers and one succeeds, so 3 * 200 = 600 releases are
        // reported.
        EXPECT_EQ(take_violations().size(), size_t{kThreads - 1} * kBuffers);
        if (fast) {
            EXPECT_EQ(users(source), 1u) << "each clone dropped the master's count once";
        }
        // Only the source is left. A release that wrongly succeeded twice would have made the
        // count too low, and one that was lost would have left it too high.
        EXPECT_EQ(host::live_buffers(), 1u);
        host::release(source);
        EXPECT_EQ(host::live_buffers(), 0u);
    }
}

// A wrong release is reported and survived, whatever the buffer.
TEST_F(BufferTest, WrongReleasesAreViolations)
{
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    // Each case provokes exactly one violation and releases everything it made. The loop below
    // depends on both, as it expects one message and no live buffer after every case.
    const Case cases[] = {
        {"skb released twice",
         [] {
             nbuff_t n = host::make_skb({1});
             dev_kfree_skb_thread(nbuff_skb(n));
             dev_kfree_skb_thread(nbuff_skb(n));
         }},
        {"skb never made",
         [] {
             struct sk_buff stray {};
             dev_kfree_skb_thread(&stray);
         }},
        {"skb pointer into a live descriptor",
         [] {
             nbuff_t n = host::make_skb({1});
             // One pointer size into the descriptor: an address inside a live buffer that is not
             // its start. It must be refused without touching the buffer, which is then released
             // normally. The handle can be used as an address directly because a socket buffer has
             // tag 0.
             dev_kfree_skb_thread(reinterpret_cast<struct sk_buff *>(static_cast<char *>(n) + sizeof(void *)));
             EXPECT_TRUE(host::is_live(n));
             host::release(n);
         }},
        {"fkb master released twice",
         [] {
             nbuff_t m = host::make_fkb({1});
             nbuff_t c = __nbuff_clone(m);
             // The first release is valid and leaves the descriptor in place for the clone, so the
             // second cannot be recognised by a missing descriptor. It must not take the clone's
             // share of the count either, or the last release would be a second violation.
             fkb_free(nbuff_fkb(m));
             fkb_free(nbuff_fkb(m));  // the clone still holds it: caught all the same
             fkb_free(nbuff_fkb(c));
         }},
        {"fkb clone released twice",
         [] {
             nbuff_t m = host::make_fkb({1});
             nbuff_t c = __nbuff_clone(m);
             fkb_free(nbuff_fkb(c));
             fkb_free(nbuff_fkb(c));
             fkb_free(nbuff_fkb(m));
         }},
        {"fkb never made",
         [] {
             FkBuff_t stray{};
             fkb_free(&stray);
         }},
        {"fkb pointer into a live descriptor",
         [] {
             nbuff_t m = host::make_fkb({1});
             // The tag has to be removed with nbuff_fkb before the offset is added, because a fast
             // buffer's handle is not the address of its descriptor.
             fkb_free(reinterpret_cast<FkBuff_t *>(reinterpret_cast<char *>(nbuff_fkb(m)) + sizeof(void *)));
             EXPECT_TRUE(host::is_live(m));
             host::release(m);
         }},
        {"skb released again amid other buffers made and released",
         [] {
             // A freed slot goes back to the end of a queue: hundreds of
             // releases later it may belong to another buffer, until then a
             // stale reference is still caught.
             nbuff_t n = host::make_skb({1});
             host::release(n);
             for (int i = 0; i < 200; ++i) {
                 nbuff_t other = host::make_skb({2});
                 EXPECT_NE(other, n) << "a freed slot is not reused at once";
                 host::release(other);
             }
             // The one wrong release of this case. The 200 buffers made and released in between
             // have not taken over the slot, so it is still known as released.
             host::release(n);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(take_violations().size(), 1u);
        EXPECT_EQ(host::live_buffers(), 0u);
    }
}

// What a fixture compares at its end: a buffer left live (a clone, a
// released master still used by a clone) and a violation are each named,
// and the comparison is clean again once they are gone.
TEST_F(BufferTest, SnapshotComparisonNamesLeftBuffersAndViolations)
{
    // Taken before anything is made, so the later comparisons report exactly what this test adds.
    const host::Snapshot start = host::snapshot();
    nbuff_t s = host::make_skb({1, 2});
    nbuff_t sc = __nbuff_clone(s);
    nbuff_t m = host::make_fkb({3});
    nbuff_t mc = __nbuff_clone(m);
    host::release(s);
    host::release(m);  // its clone keeps the descriptor
    // The three are the socket clone, the fast clone and the released fast master that its clone
    // still needs. The socket buffer released first is gone, as its clone does not need its
    // descriptor.
    EXPECT_EQ(host::compare(start), "live buffers: 3 now, 0 before");
    host::release(m);
    char master[32];
    // The message names the descriptor's address without the tag, so the same address is formatted
    // here to build the expected text.
    std::snprintf(master, sizeof master, "%p", static_cast<void *>(nbuff_fkb(m)));
    // The second release of the master is reported but changes no count, so there are still 3 live
    // buffers and the violation is added after a semicolon.
    EXPECT_EQ(host::compare(start), "live buffers: 3 now, 0 before; 1 new violation(s): [release: master " +
                                        std::string(master) + " released twice]");
    host::release(sc);
    // As the last user, this clone takes the master's descriptor with it, so no further release of
    // m is due.
    host::release(mc);
    host::clear_violations();
    EXPECT_EQ(host::compare(start), "");
}

// Frame data is exactly the frame's length and a released descriptor is
// out of bounds: under AddressSanitizer, reading one byte past a frame or
// a descriptor after its release is reported.
TEST_F(BufferTest, ReadsPastAFrameOrOfAReleasedDescriptorAreCaught)
{
#ifndef TEST_UNDER_ASAN
    GTEST_SKIP() << "needs AddressSanitizer (the asan preset)";
#else
    // In this style the child process starts the test program afresh and runs up to the death
    // test, instead of continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        std::function<void()> run;
        const char *report;
    };
    // Storing to a volatile keeps the compiler from dropping the reads under test. It is static so
    // that the lambdas can use it without capturing it.
    static volatile unsigned char sink;
    const Case cases[] = {
        {"one byte past a socket buffer's frame",
         [] {
             nbuff_t n = host::make_skb(Bytes(66, 1));
             // The frame has 66 bytes, indices 0 to 65, so this is the first byte beyond it. It is
             // reported only if the block is allocated at the exact length, with no slack behind
             // the data.
             sink = nbuff_skb(n)->data[66];
         },
         "heap-buffer-overflow"},
        {"one byte past a clone's frame",
         [] {
             nbuff_t n = host::make_fkb(Bytes(66, 1));
             nbuff_t c = __nbuff_clone(n);
             sink = nbuff_fkb(c)->data[66];
         },
         "heap-buffer-overflow"},
        {"a released socket buffer's length",
         [] {
             nbuff_t n = host::make_skb(Bytes(66, 1));
             host::release(n);
             // The field is read through a volatile pointer so that the load really happens. The
             // expected report is use-after-poison because a released descriptor's memory is
             // poisoned rather than handed back to the heap.
             sink = static_cast<unsigned char>(*static_cast<volatile unsigned *>(&nbuff_skb(n)->len));
         },
         "use-after-poison"},
        {"a released fast buffer's data pointer",
         [] {
             nbuff_t n = host::make_fkb(Bytes(66, 1));
             host::release(n);
             // This loads the descriptor's pointer field and nothing behind it, so the report
             // concerns the released descriptor and not the frame data.
             sink = *static_cast<unsigned char *volatile *>(&nbuff_fkb(n)->data) != nullptr;
         },
         "use-after-poison"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case runs in a child process that must die with the given text in its error output.
        // The buffers it makes never exist in this process, so they do not appear in its live
        // count.
        EXPECT_DEATH(c.run(), c.report);
    }
    nbuff_t n = host::make_skb(Bytes(66, 1));
    sink = nbuff_skb(n)->data[65];  // the last byte is the frame's own
    host::release(n);
#endif
}

// -------------------------------------------------------- fault injection --

class FaultTest : public HostTest {};

TEST_F(FaultTest, SkipAndTimes)
{
    struct Case {
        unsigned skip;
        unsigned times;
        std::vector<int> results;  // of successive calls
    };
    // Skip is the number of calls let through first, times the number that fail after that. With
    // skip 2 and times 1 the calls give 0, 0, -5, 0; with times 0 the failures go on until the
    // fault is cleared.
    const Case cases[] = {
        {0, 1, {-5, 0, 0}},
        {2, 1, {0, 0, -5, 0}},
        {1, 2, {0, -5, -5, 0, 0}},
        {1, 0, {0, -5, -5, -5, -5, -5}},  // 0 times: from then on
    };
    nbuff_t n = host::make_skb({1});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " times " << c.times);
        host::inject("skb_bypass_hw_features", -5, c.skip, c.times);
        std::vector<int> got;
        for (size_t i = 0; i < c.results.size(); ++i)
            got.push_back(skb_bypass_hw_features(n));
        EXPECT_EQ(got, c.results);
        // Needed most after the last case, whose fault never runs out by itself; the call below
        // checks that the failure is really gone.
        host::clear_faults();
        EXPECT_EQ(skb_bypass_hw_features(n), 0);
    }
    host::release(n);
}

// A name that no call asks for would inject nothing: it is refused as a
// violation, and the call it was meant for still succeeds.
TEST_F(FaultTest, OnlyKnownCallsCanBeMadeToFail)
{
    // Near misses of a real name: a missing letter, the wrong case, the name with arguments
    // attached, and an empty name. Names are compared exactly, and the violation quotes the one
    // refused.
    for (const char *name : {"skb_clon", "SKB_BYPASS_HW_FEATURES", "skb_bypass_hw_features(0)", ""}) {
        SCOPED_TRACE(name);
        host::inject(name, -5);
        const std::vector<std::string> v = take_violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NE(v[0].find("inject(\"" + std::string(name) + "\")"), std::string::npos) << v[0];
    }
    nbuff_t n = host::make_skb({1});
    EXPECT_EQ(skb_bypass_hw_features(n), 0) << "nothing was injected";
    host::release(n);

    const std::vector<std::string> points = host::fault_points();
    EXPECT_THAT(points, testing::Contains("skb_bypass_hw_features"));
    // Feeds the list of fault points back into inject, so a name that is listed but not accepted
    // would be noticed.
    for (const std::string &name : points)
        host::inject(name);
    EXPECT_THAT(host::violations(), IsEmpty()) << "every listed name is accepted";
    // Every listed call is set to fail at this point, so the faults are removed before anything
    // else runs.
    host::clear_faults();
}

TEST_F(FaultTest, AllocationFailuresGiveNull)
{
    nbuff_t s = host::make_skb({1, 2});
    nbuff_t m = host::make_fkb({1, 2});
    // The third argument skips one call, so the first socket clone succeeds and the second fails.
    // For calls that return a pointer the failure is a null result. The fkb_alloc fault has no
    // skip and hits the very first call.
    host::inject("skb_clone", 0, 1);
    host::inject("fkb_alloc");
    nbuff_t ok = __nbuff_clone(s);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(__nbuff_clone(s), nullptr);
    EXPECT_EQ(__nbuff_clone(m), nullptr);
    EXPECT_EQ(users(m), 1u) << "a failed clone raises no count";
    // The two originals and the one successful clone. The failed attempts left no descriptor
    // behind.
    EXPECT_EQ(host::live_buffers(), 3u);
    // Failed calls are recorded like successful ones, so the log shows what was attempted rather
    // than what succeeded.
    EXPECT_THAT(host::calls(), ElementsAre("skb_clone(0x20)", "skb_clone(0x20)", "fkb_alloc(1)"));
    host::release(ok);
    host::release(s);
    host::release(m);
}

// Pins the text of the recorded calls, which other tests compare literally: some carry an argument
// in brackets, the flags of skb_clone in hexadecimal, and the release calls are a bare name.
// Making the buffer with the host helper is not recorded.
TEST_F(FaultTest, RecordedCallFormats)
{
    nbuff_t s = host::make_skb({1, 2, 3});
    FkBuff_t *d = fkb_alloc(FKB_CLONE_POOL);
    struct sk_buff *c = skb_clone(nbuff_skb(s), GFP_ATOMIC);
    skb_pull(c, 2);
    EXPECT_EQ(skb_bypass_hw_features(s), 0);
    dev_kfree_skb_thread(c);
    fkb_free(d);
    tachyx_generator_cfg_t cfg{};
    tachyx_hw_generator_enable(&cfg);
    EXPECT_THAT(host::calls(), ElementsAre("fkb_alloc(1)", "skb_clone(0x20)", "skb_pull(2)", "skb_bypass_hw_features",
                                           "dev_kfree_skb_thread", "fkb_free", "tachyx_hw_generator_enable"));

    host::calls_clear();
    host::calls_record(false);
    // The pull still takes effect while recording is off. Together with the one after reset it
    // uses two of the three bytes, so neither goes past the end.
    skb_pull(nbuff_skb(s), 1);
    EXPECT_THAT(host::calls(), IsEmpty());
    host::reset();
    skb_pull(nbuff_skb(s), 1);
    EXPECT_THAT(host::calls(), ElementsAre("skb_pull(1)")) << "recording is on after reset";
    host::release(s);
}

// ---------------------------------------------------------------- devices --

enum class Kind { Skb, Fkb };

// One row of the table: what the device is told to do, which kind of buffer it gets, what the
// transmit returns, and whether the device consumed the buffer. When released is false the caller
// still owns it.
struct PolicyCase {
    host::TxPolicy policy;
    Kind kind;
    int result;
    bool released;
};

// Gives readable names to failures and, through the name generator further down, to the test
// instances. The policy's value indexes the array, so the array has to keep the order of
// host::TxPolicy.
std::ostream &operator<<(std::ostream &os, const PolicyCase &c)
{
    static const char *policies[] = {"Accept", "Refuse", "Busy"};
    return os << policies[static_cast<int>(c.policy)] << (c.kind == Kind::Skb ? "/skb" : "/fkb");
}

class DevicePolicyTest : public HostTest, public ::testing::WithParamInterface<PolicyCase> {};

// Sends one frame with its bytes recorded, one without, and one with no record at all. The return
// value, the ownership and the frame counter must be the same in all three; the options change
// only what is kept.
TEST_P(DevicePolicyTest, TransmitFollowsThePolicy)
{
    const PolicyCase &c = GetParam();
    struct net_device *dev = host::make_device("eth9");
    host::device_set_policy(dev, c.policy);
    const Bytes frame{0xAA, 0xBB, 0xCC, 0xDD};
    for (bool record_bytes : {true, false}) {
        SCOPED_TRACE(record_bytes ? "bytes recorded" : "bytes not recorded");
        host::device_record_bytes(dev, record_bytes);
        nbuff_t n = c.kind == Kind::Skb ? host::make_skb(frame) : host::make_fkb(frame);
        const size_t before = host::device_frame_count(dev);
        // Read before the transmit, so the time in the record can be checked to be no earlier than
        // the call.
        const auto entered = host::Clock::now();
        EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(n, dev), c.result);
        EXPECT_EQ(host::is_live(n), !c.released);
        EXPECT_EQ(host::device_frame_count(dev), before + 1);
        const std::vector<host::TxRecord> frames = host::device_frames(dev);
        ASSERT_EQ(frames.size(), before + 1);
        const host::TxRecord &r = frames.back();
        // Switching off the bytes empties this field alone; the length, tag, result and time are
        // still filled in. The tag is 3 for fast buffers because make_fkb uses it when none is
        // given.
        EXPECT_EQ(r.bytes, record_bytes ? frame : Bytes{});
        EXPECT_EQ(r.length, 4u);
        EXPECT_EQ(r.tag, c.kind == Kind::Skb ? 0u : 3u);
        EXPECT_EQ(r.result, c.result);
        EXPECT_GE(r.time, entered);
        // After Busy the device has not taken the buffer, so it must be released here. After
        // Accept or Refuse a release here would be the second one and a violation.
        if (!c.released)
            host::release(n);
    }
    {
        SCOPED_TRACE("frames not recorded");
        host::device_record_frames(dev, false);
        // Two records are kept from the loop above. The third transmit raises the frame counter
        // from 2 to 3 and leaves the list at 2.
        const size_t kept = host::device_frames(dev).size();
        nbuff_t n = c.kind == Kind::Skb ? host::make_skb(frame) : host::make_fkb(frame);
        const size_t before = host::device_frame_count(dev);
        EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(n, dev), c.result);
        EXPECT_EQ(host::is_live(n), !c.released);
        EXPECT_EQ(host::device_frame_count(dev), before + 1) << "counted all the same";
        EXPECT_EQ(host::device_frames(dev).size(), kept) << "no record kept";
        if (!c.released)
            host::release(n);
    }
    EXPECT_THAT(host::calls(), IsEmpty()) << "the device's own releases are not the layer's calls";
    host::destroy_device(dev);
}

// Refuse and Busy both return non-zero but differ in ownership: a refused buffer has been released
// by the device, a busy one goes back to the caller.
INSTANTIATE_TEST_SUITE_P(Policies, DevicePolicyTest,
                         ::testing::Values(PolicyCase{host::TxPolicy::Accept, Kind::Skb, 0, true},
                                           PolicyCase{host::TxPolicy::Accept, Kind::Fkb, 0, true},
                                           PolicyCase{host::TxPolicy::Refuse, Kind::Skb, 1, true},
                                           PolicyCase{host::TxPolicy::Refuse, Kind::Fkb, 1, true},
                                           PolicyCase{host::TxPolicy::Busy, Kind::Skb, NETDEV_TX_BUSY, false},
                                           PolicyCase{host::TxPolicy::Busy, Kind::Fkb, NETDEV_TX_BUSY, false}),
                         [](const auto &info) {
                             std::string s = testing::PrintToString(info.param);
                             // Test names may hold only letters, digits and underscores, so the
                             // slash is dropped: "Accept/skb" becomes "Acceptskb".
                             s.erase(std::remove(s.begin(), s.end(), '/'), s.end());
                             return s;
                         });

// Gives each test a fresh device and helpers for transmits that may block. Destroying a device
// with references held is a violation, so a test has to leave the reference sum at 0.
class DeviceTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        dev_ = host::make_device("tdev0");
    }
    void TearDown() override
    {
        // The reverse order of SetUp: the device goes while the fixture is still up.
        host::destroy_device(dev_);
        HostTest::TearDown();
    }
    // Waits until the device has seen `n` transmits.
    bool wait_frames(size_t n)
    {
        // The deadline turns a transmit that never arrives into a false result the test can
        // report, instead of a hang.
        const auto until = host::Clock::now() + host::kWaitDeadline;
        while (host::device_frame_count(dev_) < n) {
            if (host::Clock::now() > until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::thread send_one()
    {
        // The transmit runs on its own thread because it does not return while the device is
        // blocked. The buffer becomes the device's to release, and the caller has to join the
        // thread.
        return std::thread([this] { dev_->netdev_ops->ndo_start_xmit(host::make_skb({1, 2}), dev_); });
    }
    struct net_device *dev_ = nullptr;
};

TEST_F(DeviceTest, NameOpsAndReferenceArrayAreSetUp)
{
    EXPECT_STREQ(dev_->name, "tdev0");
    ASSERT_NE(dev_->netdev_ops, nullptr);
    EXPECT_NE(dev_->netdev_ops->ndo_start_xmit, nullptr);
    ASSERT_NE(dev_->pcpu_refcnt, nullptr);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    struct net_device *longer = host::make_device("a_name_longer_than_fifteen");
    // The name is cut to 15 characters, which leaves room for the terminating zero in a 16-byte
    // field.
    EXPECT_STREQ(longer->name, "a_name_longer_t");
    host::destroy_device(longer);
}

TEST_F(DeviceTest, ReleaseLetsExactlyOneBlockedTransmitGo)
{
    host::device_block(dev_, true);
    std::thread a = send_one();
    // The first transmit must be held before the second starts. Whether the second has reached the
    // device by the next check does not matter, since neither can be counted while the device
    // blocks.
    ASSERT_TRUE(host::device_wait_blocked(dev_));
    std::thread b = send_one();
    EXPECT_EQ(host::device_frame_count(dev_), 0u) << "nothing leaves while blocked";

    host::device_release(dev_);
    // Waiting for the count and then for a blocked transmit shows both halves: one went through,
    // and the release did not carry over to the other.
    ASSERT_TRUE(wait_frames(1));
    ASSERT_TRUE(host::device_wait_blocked(dev_)) << "the other one is still held";
    EXPECT_EQ(host::device_frame_count(dev_), 1u);

    // This has to come before the joins, because the thread still held in the device could not end
    // otherwise.
    host::device_block(dev_, false);  // lets every one go
    a.join();
    b.join();
    EXPECT_EQ(host::device_frame_count(dev_), 2u);
    EXPECT_FALSE(host::device_wait_blocked(dev_)) << "not blocked: nothing can wait";
}

TEST_F(DeviceTest, HookRunsBeforeThePolicyWithTheBufferLive)
{
    std::vector<bool> live_in_hook;
    // The hook runs inside the transmit, before the default policy releases the buffer, so the
    // buffer must still be live there.
    host::device_on_xmit(dev_, [&](nbuff_t n) { live_in_hook.push_back(host::is_live(n)); });
    EXPECT_EQ(dev_->netdev_ops->ndo_start_xmit(host::make_fkb({5, 6}), dev_), 0);
    EXPECT_EQ(dev_->netdev_ops->ndo_start_xmit(host::make_skb({5, 6}), dev_), 0);
    EXPECT_EQ(live_in_hook, (std::vector<bool>{true, true}));
    // The hook refers to a local vector, while the device lasts until TearDown, so it is removed
    // before the vector goes out of scope.
    host::device_on_xmit(dev_, nullptr);
}

TEST_F(DeviceTest, ReferencesArePerCpuAndSummed)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            dev_hold(dev_);
            dev_hold(dev_);
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(host::device_refcount(dev_), 2 * kThreads);
    // Counts the slots in use. Were all the threads on one emulated processor, the sum would still
    // be 16, so this separate check is what shows that the references are spread.
    int slots_used = 0;
    for (int cpu = 0; cpu < 4; ++cpu)
        slots_used += __atomic_load_n(&dev_->pcpu_refcnt[cpu], __ATOMIC_RELAXED) != 0;
    EXPECT_GT(slots_used, 1) << "threads run on different emulated processors";

    // Dropped from this thread alone: per-CPU counts go negative, the sum is what counts.
    for (int i = 0; i < 2 * kThreads; ++i)
        dev_put(dev_);
    EXPECT_EQ(host::device_refcount(dev_), 0);
    EXPECT_THAT(host::violations(), IsEmpty());

    // With the sum at 0, one more put is reported, whatever the single slots hold.
    dev_put(dev_);
    EXPECT_EQ(take_violations().size(), 1u) << "dev_put below zero";
    // Makes up for the extra put, so that the sum is 0 again when TearDown destroys the device.
    dev_hold(dev_);
}

TEST_F(DeviceTest, DestroyWithReferencesHeldIsRefused)
{
    struct net_device *d = host::make_device("held0");
    dev_hold(d);
    // Refused because a reference is held: one violation, and the device stays valid. It has to be
    // destroyed again once the reference is dropped, as the refused call is not carried out later.
    host::destroy_device(d);
    EXPECT_EQ(take_violations().size(), 1u);
    EXPECT_EQ(host::device_refcount(d), 1) << "the device is kept";
    dev_put(d);
    host::destroy_device(d);
    EXPECT_THAT(host::violations(), IsEmpty());
}

TEST_F(DeviceTest, InterruptSaveRestoreNests)
{
    // One slot for each of the four emulated processors. The test does not know which one it runs
    // on, so it checks the sum of all four: 5 - 2 = 3.
    int pcpu[4] = {};
    unsigned long outer = host_local_irq_save();
    // The inner save stores the state "already off", so restoring it changes nothing; only the
    // outer value switches interrupts back on. The two must be restored in reverse order.
    unsigned long inner = host_local_irq_save();
    host_this_cpu_add_int(pcpu, 5);
    host_local_irq_restore(inner);
    host_this_cpu_add_int(pcpu, -2);  // still off: the inner restore kept them off
    host_local_irq_restore(outer);
    EXPECT_THAT(host::violations(), IsEmpty());
    EXPECT_EQ(pcpu[0] + pcpu[1] + pcpu[2] + pcpu[3], 3);

    // Interrupts are on again here, so the add and the extra restore each break the rule that they
    // belong between a save and its restore. Both are reported.
    host_this_cpu_add_int(pcpu, 1);
    host_local_irq_restore(outer);
    EXPECT_EQ(take_violations().size(), 2u) << "an add and a restore with interrupts on";
}

}  // namespace
