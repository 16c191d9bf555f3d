/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
// A small model of the layer, kept by the fuzz harnesses and compared with
// the real layer after every step: what the parser does with a frame (the
// walk, the flow match, the STREAM packet and its outcome), the generator's
// bucket arithmetic and counters, the analyzer's counters and the log lines
// each step prints. It is written from the layer's contract, independently
// of the layer's code, with plain big-endian byte arithmetic.
//
// Every mismatch prints what differed and aborts, so libFuzzer reports the
// input that shows it.
#ifndef TACHYX_FUZZ_MODEL_H
#define TACHYX_FUZZ_MODEL_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpu/tachyx_cpu.h"
#include "cpu/tachyx_wire.h"
#include "host/tachyx_host.h"
#include "kit/frames.h"
#include "kit/loglines.h"
#include "tests/tachyx_cpu_peer.h"

namespace fuzzmodel {

using Bytes = std::vector<uint8_t>;
using loglines::Line;

#ifdef TACHYX_CPU_REDUCED
// A constant instead of preprocessor blocks keeps both variants of a step compiled in either
// build. In the reduced one the generator's enable gives -1, while its disable and the analyzer's
// enable and disable give 0, all without a log line.
constexpr bool kReduced = true;
#else
constexpr bool kReduced = false;
#endif

[[noreturn]] inline void fail(const std::string &what)
{
    std::fprintf(stderr, "\n*** model mismatch: %s\n", what.c_str());
    // abort need not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// The do/while makes the macro a single statement that is valid in an unbraced if/else. The text
// in what is evaluated on failure alone, so building a string there costs nothing on the normal
// path. The full name ::fuzzmodel::fail lets it be used outside the namespace.
#define FUZZ_CHECK(cond, what)                                                                                         \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::fuzzmodel::fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond ": " + (what));        \
    } while (0)

// The expected value is converted to the type of the value read, which avoids comparing signed
// with unsigned. A wider expected value is therefore narrowed first. Both types must work with
// std::to_string, so pointers such as nbuff go through FUZZ_CHECK instead.
template <class A, class B> inline void check_eq(const A &got, const B &want, const char *what)
{
    if (!(got == static_cast<A>(want)))
        fail(std::string(what) + ": got " + std::to_string(got) + ", expected " + std::to_string(static_cast<A>(want)));
}

using loglines::fmt;

// Compares the kernel log with the lines a step should have printed (those
// whose level is on), then clears it.
inline void check_log(const std::vector<Line> &want, unsigned levels_on, const char *step)
{
    // Bit l of levels_on stands for log level l, so 0xF expects the lines of all four levels. The
    // model pushes each line whatever the levels are, and the filtering is left to this
    // comparison.
    const std::string diff = loglines::compare(host::log_texts(), want, levels_on);
    if (!diff.empty())
        fail(std::string(step) + ": " + diff);
    // Clearing here means the next step is compared with its own lines alone. A line that a step
    // prints without a check_log after it would show up as a mismatch in the following one.
    host::log_clear();
}

// --------------------------------------------------------------- faults ---
// Mirrors host::inject: the same skip/times rules, consumed exactly when the
// layer (or the harness) makes the call.
class Faults {
  public:
    void inject(const std::string &call, int result, unsigned skip, unsigned times)
    {
        // The host and the model get the same rule in one call, so the two cannot start out of
        // step. A second injection for the same call replaces the model's first one. With times 0
        // the fault has no end until clear.
        host::inject(call, result, skip, times);
        faults_[call] = Fault{skip, times, times == 0};
    }
    void clear()
    {
        host::clear_faults();
        faults_.clear();
    }
    // True when this call of `call` fails.
    bool consume(const std::string &call)
    {
        // This changes the rule's counters, so it has to run once for each real call and not as a
        // mere query. With skip 2 and times 1, the first two calls return false, the third returns
        // true and erases the rule, and the fourth returns false again.
        auto it = faults_.find(call);
        if (it == faults_.end())
            return false;
        if (it->second.skip > 0) {
            --it->second.skip;
            return false;
        }
        // The order matters: a rule without an end must not touch remaining, which is 0 there and
        // would wrap when decremented.
        if (!it->second.forever && --it->second.remaining == 0)
            faults_.erase(it);
        return true;
    }

  private:
    struct Fault {
        unsigned skip, remaining;
        bool forever;
    };
    std::map<std::string, Fault> faults_;
};

// ------------------------------------------------------- the generator ---
enum class TxPolicy { Accept, Refuse, Busy };

// Shadow of the record's timer part plus what the record does not show. A harness may copy the
// record fields in from the real layer, then apply the same steps to both and call check_record.
// Copying does not restore dev_refs, timer_started or template_is_skb, which start from their
// defaults.
struct Generator {
    // Record fields.
    uint32_t enabled = 0, copies = 0, tokens = 0, bucketSize = 0, bucketLevel = 0, totalLength = 0, txLoss = 0,
             hzCounter = 0, sendAllowed = 0;
    nbuff_t nbuff = nullptr;
    // Around it.
    bool timer_started = false;  // the host timer ticks (a failed stop leaves it so)
    // Chooses which injected fault a failing clone consumes in tick: skb_clone for a socket
    // buffer, fkb_alloc for a fast buffer.
    bool template_is_skb = true;
    int dev_refs = 0;
    size_t transmits = 0;  // calls of the device's transmit entry
    // Refuse and Busy are counted alike: the transmit call is made and txLoss goes up by one.
    TxPolicy policy = TxPolicy::Accept;

    static constexpr const char *kEnable = "tachyx_cpu_generator_enable";
    static constexpr const char *kDisable = "tachyx_cpu_generator_disable";

    // On 0 the template belongs to the generator until disable or destruct releases it. On -1 the
    // caller still has it. The refusals come before any field is changed, so a refused start
    // leaves the model as it was.
    int enable(const tachyx_generator_cfg_t &cfg, nbuff_t t, Faults &faults, std::vector<Line> &lines)
    {
        if (kReduced)
            return -1;
        if (enabled != 0) {
            lines.push_back(loglines::error(kEnable, "CPU Generator is already enabled"));
            return -1;
        }
        // kbps * 125 bytes a second over 2500 ticks, without a wrap.
        const uint32_t new_tokens = uint32_t(uint64_t(cfg.kbps) * 125u / 2500u);
        // With 5000 tokens and a burst of 2000 the bucket holds 7000 bytes. The floor of 1600
        // takes effect for small sums, such as 0 tokens with a burst of 500.
        uint32_t size = new_tokens + cfg.burst_bytes;
        if (size < 1600u)
            size = 1600u;
        // A run that could never finish: refused before anything is taken.
        if (cfg.copies != 0) {
            // The level is capped at the bucket size, so a packet that costs more than a full
            // bucket could never be paid for.
            const bool dearer_than_bucket = cfg.total_length > size;
            // Without refill the full bucket has to cover the whole run. A size of 2000 and a
            // total_length of 100 pays for 20 packets: 20 copies are accepted, 21 refused. The
            // test for a zero length must stand before the division; free packets need no tokens
            // at all.
            const bool one_bucketful_short =
                new_tokens == 0 && cfg.total_length != 0 && size / cfg.total_length < cfg.copies;
            if (dearer_than_bucket || one_bucketful_short) {
                lines.push_back(loglines::error(
                    kEnable, fmt("CPU Generator run would never finish: copies %u, total_length %u, bucketSize %u, "
                                 "tokens %u",
                                 cfg.copies, cfg.total_length, size, new_tokens)));
                return -1;
            }
        }
        ++dev_refs;
        nbuff = t;
        template_is_skb = nbuff_is_skb(t) != 0;
        copies = cfg.copies;
        tokens = new_tokens;
        // The bucket starts full, so the first tick can already send a burst.
        bucketSize = bucketLevel = size;
        lines.push_back(loglines::debug(
            kEnable, fmt("Generator: kbps %u, HZ 2500, tokens %u, bucketSize %u\n", cfg.kbps, tokens, size)));
        totalLength = cfg.total_length;
        txLoss = 0;
        hzCounter = 0;
        sendAllowed = 1;
        // A failed start takes back sendAllowed and the device reference. The other values written
        // above stay in the record, where check_record expects them, and enabled is still 0, so a
        // later enable is not refused as a second one.
        if (faults.consume("ext_timer_start")) {
            sendAllowed = 0;
            lines.push_back(loglines::error(kEnable, "Could not ext_timer_start"));
            --dev_refs;
            return -1;
        }
        timer_started = true;
        lines.push_back(loglines::info(kEnable, "EXT_TIMER 0: START"));
        enabled = 1;
        return 0;
    }

    // How many packets the next processed tick charges (before any clone
    // fails), so that a harness can keep away from ticks that would send
    // billions.
    uint64_t packets_next_tick() const
    {
        if (copies == 0 || sendAllowed == 0)
            return 0;
        // The same refill as in tick, without changing anything. With level 2000, 5000 tokens,
        // size 7000 and length 1500 the result is 7000 / 1500 = 4, or copies if that is smaller. A
        // zero length is answered before the division, since then all remaining copies go out in
        // one tick.
        const uint32_t sum = bucketLevel + tokens;
        const uint32_t level = sum < bucketSize ? sum : bucketSize;
        if (totalLength == 0)
            return copies;
        const uint64_t paid = level / totalLength;
        return paid < copies ? paid : copies;
    }

    // One processed tick; the number of transmit calls it made.
    size_t tick(Faults &faults, std::vector<Line> &lines)
    {
        // Outside a run (disabled, failed start) a tick changes nothing.
        if (sendAllowed == 0)
            return 0;
        // Counts ticks while sendAllowed is set, including those after the last copy has gone,
        // until disable. Dividing by 2500 gives the run's time in seconds.
        ++hzCounter;
        const uint32_t level = bucketLevel + tokens;
        bucketLevel = level < bucketSize ? level : bucketSize;
        size_t sent = 0;
        // One pass is one packet. With level 7000 and length 1500 four packets leave 1000 in the
        // bucket, which carries over to the next tick.
        while (copies != 0 && bucketLevel >= totalLength) {
            bucketLevel -= totalLength;
            --copies;
            // The packet has been charged and taken off copies before the clone is tried. A
            // failure drops the rest of the run by setting copies to 0, which also lets disable
            // succeed afterwards. The failed packet counts neither as sent nor in txLoss.
            if (faults.consume(template_is_skb ? "skb_clone" : "fkb_alloc")) {
                lines.push_back(loglines::error("__packetGenerator", "Could not __nbuff_clone"));
                copies = 0;
                break;
            }
            ++sent;
            ++transmits;
            if (policy != TxPolicy::Accept)
                ++txLoss;
        }
        return sent;
    }

    // Returns the result; *released is set when the template was released.
    int disable(Faults &faults, std::vector<Line> &lines, bool *released)
    {
        *released = false;
        if (kReduced)
            return 0;
        if (enabled == 0) {
            lines.push_back(loglines::error(kDisable, "CPU Generator is not enabled"));
            return -1;
        }
        // A run with copies left cannot be disabled. The caller has to let it finish first, or
        // destruct the layer, which does not look at copies.
        if (copies != 0) {
            lines.push_back(loglines::error(kDisable, "CPU Generator is still enabled"));
            return -1;
        }
        sendAllowed = 0;
        // A failed stop is logged but does not end the step: the template and the device reference
        // are still given up and the result is still 0. Since sendAllowed is already 0, a timer
        // that keeps ticking changes nothing in the model.
        if (faults.consume("ext_timer_stop"))
            lines.push_back(loglines::error(kDisable, "Could not ext_timer_stop"));
        else
            timer_started = false;
        nbuff = nullptr;
        *released = true;
        --dev_refs;
        lines.push_back(loglines::info(kDisable, "EXT_TIMER 0: STOP"));
        enabled = 0;
        // The counters are printed and kept. They go back to 0 at the next successful start, so a
        // result asked for after disable still shows txLoss.
        lines.push_back(loglines::plain(fmt("CPU Generator: hzCounter %u/2500, txLoss %u\n", hzCounter, txLoss)));
        return 0;
    }

    // Destruction after a successful construction; *released as above.
    void destruct(Faults &faults, std::vector<Line> &lines, bool *released)
    {
        *released = false;
        if (kReduced)
            return;
        if (faults.consume("ext_timer_free"))
            lines.push_back(loglines::error("tachyx_cpu_destruct", "Could not ext_timer_free"));
        else
            timer_started = false;
        // Expected whether or not a run was on, and before the template is released.
        lines.push_back(loglines::plain("kthread_should_stop detected on tachyx_cpu_generator_thread\n"));
        // Unlike disable, this releases the template in the middle of a run too, and prints no
        // line for it. A generator that is not enabled holds neither a template nor a device
        // reference to give back.
        if (enabled != 0) {
            sendAllowed = 0;
            nbuff = nullptr;
            *released = true;
            --dev_refs;
            enabled = 0;
        }
    }

    void check_record(const char *step) const
    {
        const tachyx_cpu_timer_t &g = tachyx_cpu_record()->timer;
        if (kReduced)
            return;
        // In the reduced build the generator's record is not compared; the analyzer's check_record
        // has no such exception.
        const std::string s = std::string(step) + ": generator ";
        check_eq(g.enabled, enabled, (s + "enabled").c_str());
        check_eq(g.copies, copies, (s + "copies").c_str());
        check_eq(g.tokens, tokens, (s + "tokens").c_str());
        check_eq(g.bucketSize, bucketSize, (s + "bucketSize").c_str());
        check_eq(g.bucketLevel, bucketLevel, (s + "bucketLevel").c_str());
        check_eq(g.totalLength, totalLength, (s + "totalLength").c_str());
        check_eq(g.txLoss, txLoss, (s + "txLoss").c_str());
        check_eq(g.hzCounter, hzCounter, (s + "hzCounter").c_str());
        check_eq(g.sendAllowed, sendAllowed, (s + "sendAllowed").c_str());
        FUZZ_CHECK(g.nbuff == nbuff, s + "nbuff");
    }
};

// --------------------------------------------------------- the analyzer ---
struct Analyzer {
    // The counters are cleared by disable, not by enable. All of them are 32 bits wide and wrap.
    uint32_t enabled = 0, packets = 0, bytes = 0, first = 0, last = 0;

    void load_from_record()
    {
        const tachyx_cpu_analyzer_t &a = tachyx_cpu_record()->analyzer;
        enabled = a.analyzerEnabled;
        packets = a.rxPackets;
        bytes = a.rxBytes;
        first = a.rxFirstUsec;
        last = a.rxLastUsec;
    }

    void count(uint32_t now, uint32_t length)
    {
        // The first packet sets first alone, so last stays 0 until a second one arrives. Packets
        // at 100, 250 and 400 give first 100 and last 400.
        if (packets == 0)
            first = now;
        else
            last = now;
        ++packets;
        bytes += length;
    }

    // Returns the result; *key_written when the flow key was written.
    int enable(const tachyx_analyzer_cfg_t &cfg, std::vector<Line> &lines)
    {
        if (kReduced)
            return 0;
        static constexpr const char *f = "tachyx_cpu_analyzer_enable";
        if (enabled != 0) {
            lines.push_back(loglines::error(f, "CPU Analyzer is already enabled"));
            return -1;
        }
        // The order decides which line is printed: two IPv6 addresses get their own message, while
        // a mix of IPv4 and IPv6 falls through to the next test, which prints both families,
        // destination first.
        if (cfg.dst.family == TACHYX_FAMILY_IPV6 && cfg.src.family == TACHYX_FAMILY_IPV6) {
            lines.push_back(loglines::error(f, "IPv6 not supported yet"));
            return -1;
        }
        if (cfg.dst.family != TACHYX_FAMILY_IPV4 || cfg.src.family != TACHYX_FAMILY_IPV4) {
            lines.push_back(
                loglines::error(f, fmt("Unsupported IP adress family: %u, %u", cfg.dst.family, cfg.src.family)));
            return -1;
        }
        enabled = 1;
        lines.push_back(loglines::debug(f, "Packet Analyzer: START\n"));
        return 0;
    }

    int disable(std::vector<Line> &lines)
    {
        if (kReduced)
            return 0;
        if (enabled == 0) {
            lines.push_back(loglines::error("tachyx_cpu_analyzer_disable", "CPU Analyzer is not enabled"));
            return -1;
        }
        *this = Analyzer{};
        lines.push_back(loglines::debug("tachyx_cpu_analyzer_disable", "Packet Analyzer: STOP\n"));
        return 0;
    }

    void check_record(const char *step) const
    {
        const tachyx_cpu_analyzer_t &a = tachyx_cpu_record()->analyzer;
        const std::string s = std::string(step) + ": analyzer ";
        check_eq(a.analyzerEnabled, enabled, (s + "analyzerEnabled").c_str());
        check_eq(a.rxPackets, packets, (s + "rxPackets").c_str());
        check_eq(a.rxBytes, bytes, (s + "rxBytes").c_str());
        check_eq(a.rxFirstUsec, first, (s + "rxFirstUsec").c_str());
        check_eq(a.rxLastUsec, last, (s + "rxLastUsec").c_str());
    }
};

// The result record the layer should give.
inline tachyx_cpu_result_t expected_result(const Generator &g, const Analyzer &a, std::vector<Line> &lines)
{
    tachyx_cpu_result_t r{};
    if (kReduced)
        return r;
    // Taken from copies, not from enabled: a run that has sent everything but is not yet disabled
    // reports 0.
    r.running = g.copies != 0 ? 1 : 0;
    r.rx_packets = a.packets;
    r.rx_bytes = a.bytes;
    // With fewer than two packets last has not been set, so there is no span to give. Otherwise
    // the unsigned difference stays right when the time stamp wraps once between the two: first
    // 4294967290 and last 10 give 16.
    r.rx_time_usec = a.packets < 2 ? 0 : a.last - a.first;
    r.tx_packets = 0;
    r.tx_discards = g.txLoss;
    lines.push_back(loglines::debug(
        "tachyx_cpu_get_result",
        fmt("running %u, rx_packets %u, rx_bytes %u, rx_time_usec %u, tx_packets %u, tx_discards %u",
            unsigned(r.running), r.rx_packets, r.rx_bytes, r.rx_time_usec, r.tx_packets, r.tx_discards)));
    return r;
}

inline void check_result(const tachyx_cpu_result_t &got, const tachyx_cpu_result_t &want, const char *step)
{
    const std::string s = std::string(step) + ": result ";
    check_eq(unsigned(got.running), unsigned(want.running), (s + "running").c_str());
    check_eq(got.rx_packets, want.rx_packets, (s + "rx_packets").c_str());
    check_eq(got.rx_bytes, want.rx_bytes, (s + "rx_bytes").c_str());
    check_eq(got.rx_time_usec, want.rx_time_usec, (s + "rx_time_usec").c_str());
    check_eq(got.tx_packets, want.tx_packets, (s + "tx_packets").c_str());
    check_eq(got.tx_discards, want.tx_discards, (s + "tx_discards").c_str());
}

// ------------------------------------------------------------ the parser ---
// What the parser is handed and what surrounds the call.
struct ParseInput {
    uint32_t state = TACHYX_STATE_IDLE;
    bool dev = false;
    const char *dev_name = "eth0";
    unsigned tag = 0;       // the reference's tag: 0 socket buffer, 1..3 fast buffer
    bool skb_next = false;  // a socket buffer that is in a list
    uint16_t type = 0;      // as passed: a kind 0..3 or a type value in network order
    uint32_t phy = 0;
    // Bytes 0-3 are the source address, 4-7 the destination and 8-11 the two ports, in the order
    // the frame carries them, so parse can compare them byte for byte.
    uint8_t key[12] = {};  // the flow key as it lies in memory
    const Bytes *frame = nullptr;
    uint32_t now_usec = 0;  // what the layer's time stamp reads
    // Any value other than 0 makes the hardware generator's start count as failed.
    int hw_result = 0;
};

enum class Fate { Caller, Released, Template };

// What one call should do. The defaults describe a frame that is not taken: result 0, left to the
// caller, nothing written or logged. The result does not tell who owns the frame: -1 can come with
// any of the three fates, so fate has to be read for that.
struct ParseOutcome {
    int result = 0;
    Fate fate = Fate::Caller;
    bool matched = false;
    uint32_t overhead = 0;
    bool counted = false;
    bool to_running = false;  // armed became running
    bool cpu_generator_set = false;
    uint32_t cpu_generator = 0;
    bool stripped = false;
    bool hw_called = false;
    tachyx_generator_cfg_t cfg{};
    std::vector<Line> lines;
};

// Does no bounds check; the caller must have made sure that four bytes from at lie inside the
// frame.
inline uint32_t be32(const Bytes &f, size_t at)
{
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

// The walk to the IPv4 header; false when the frame is not taken.
inline bool walk(const ParseInput &in, size_t *ip_at, uint32_t *tag_len)
{
    const Bytes &f = *in.frame;
    const size_t len = f.size();
    auto has = [len](size_t at, size_t n) { return at + n <= len; };
    auto type_at = [&f](size_t at) { return unsigned(f[at]) << 8 | f[at + 1]; };

    uint8_t arg[2];
    // A type value is in network order, so it is read as two bytes in memory order, which gives
    // the same v on little-endian and big-endian hosts. The kinds 0..3 are plain host numbers and
    // are told apart before that.
    std::memcpy(arg, &in.type, 2);
    bool kind = in.type <= TACHYX_L2_NONE;
    unsigned v = kind ? in.type : (unsigned(arg[0]) << 8 | arg[1]);
    size_t pos = 0;
    unsigned count = 0;
    *tag_len = 0;
    // For TACHYX_L2_NONE the frame starts with the IPv4 header: kind stays true, the loop below is
    // skipped and the position is 0. For the other kinds the next type is in the last two bytes of
    // the link header, and testing those two bytes also proves that the whole header is there.
    if (kind) {
        if (v != TACHYX_L2_NONE) {
            const size_t bytes = v == TACHYX_L2_ETH          ? TACHYX_ETH_HEADER_BYTES
                                 : v == TACHYX_L2_ETH_TAGGED ? TACHYX_ETH_TAGGED_HEADER_BYTES
                                                             : TACHYX_TYPE_ONLY_BYTES;
            if (!has(bytes - 2, 2))
                return false;
            v = type_at(bytes - 2);
            pos = bytes;
            // The link header counts towards the limit. A call that passes a type value starts at
            // 0 and may therefore pass one more header.
            count = 1;
            if (in.type == TACHYX_L2_ETH_TAGGED)
                *tag_len = TACHYX_SWITCH_TAG_BYTES;
            kind = false;
        }
    }
    // Each pass steps over one header whose last two bytes name what follows. The position grows
    // each time and the count is bounded, so a frame of endlessly stacked tags is given up. The
    // limit applies even if the header just passed names IPv4.
    while (!kind && v != TACHYX_TYPE_IPV4 && v != TACHYX_TYPE_PPP_IPV4) {
        size_t bytes;
        if (v == TACHYX_TYPE_8021Q || v == TACHYX_TYPE_8021AD || v == TACHYX_TYPE_TAG_888A)
            bytes = TACHYX_VLAN_HEADER_BYTES;
        else if (v == TACHYX_TYPE_PPPOE_SESSION)
            bytes = TACHYX_PPPOE_HEADER_BYTES;
        else if (v == TACHYX_TYPE_TAG_8874)
            bytes = TACHYX_TAG_8874_HEADER_BYTES;
        else
            return false;  // any other type, link-header kinds included
        if (!has(pos + bytes - 2, 2))
            return false;
        v = type_at(pos + bytes - 2);
        pos += bytes;
        if (++count > TACHYX_MAX_HEADERS_BEFORE_IPV4)
            return false;
    }
    *ip_at = pos;
    // The position may equal the frame's length here, as no byte of the IPv4 header has been
    // looked at. The caller has to check the length before reading there.
    return true;
}

// Runs the model of one parser call. `enable` is the CPU generator's enable,
// `bypass_fails` consumes the skb_bypass_hw_features fault.
template <class Enable, class Bypass> ParseOutcome parse(const ParseInput &in, Enable enable, Bypass bypass_fails)
{
    ParseOutcome out;
    const Bytes &f = *in.frame;
    const size_t len = f.size();
    // States beyond the analyzer's are not turned away here: they still go through the match and
    // reach the invalid-state line further down.
    if (in.state == TACHYX_STATE_IDLE || in.state == TACHYX_STATE_GEN_RUNNING)
        return out;
    size_t ip = 0;
    uint32_t tag_len = 0;
    if (!walk(in, &ip, &tag_len))
        return out;
    // The length test has to come first, because it covers the protocol byte and all the address
    // and port bytes compared next. Their offsets are constants from the start of the IPv4 header;
    // its own length field is not read.
    if (ip + TACHYX_FLOW_MATCH_BYTES > len || f[ip + TACHYX_IPV4_PROTOCOL_OFFSET] != TACHYX_IP_PROTO_UDP)
        return out;
    if (std::memcmp(&f[ip + TACHYX_UDP_PORTS_OFFSET], in.key + 8, 4) != 0 ||
        std::memcmp(&f[ip + TACHYX_IPV4_DST_OFFSET], in.key + 4, 4) != 0 ||
        std::memcmp(&f[ip + TACHYX_IPV4_SRC_OFFSET], in.key, 4) != 0)
        return out;

    static constexpr const char *kParser = "tachyx_parser";
    const uint32_t payload = uint32_t(ip) + TACHYX_IPV4_TO_PAYLOAD;
    out.matched = true;
    // Unsigned arithmetic that may wrap. A payload offset of 46 with a PHY overhead of 24 and a
    // tag of 4 gives 66; a PHY overhead of 0xFFFFFFFF acts as -1. It is set for any matching
    // frame, with or without the STREAM signature.
    out.overhead = payload + in.phy - tag_len;
    out.lines.push_back(loglines::debug(kParser, fmt("length %u, payload_offset %u, overhead %u, phy_overhead %u\n",
                                                     uint32_t(len), payload, out.overhead, in.phy)));
    if (payload + TACHYX_STREAM_SIGNATURE_BYTES > len ||
        std::memcmp(&f[payload], TACHYX_STREAM_SIGNATURE, TACHYX_STREAM_SIGNATURE_BYTES) != 0)
        return out;

    if (in.state == TACHYX_STATE_ANALYZER) {
        // The counting itself is left to the harness, which calls Analyzer::count with the frame's
        // length as received, without the PHY overhead.
        out.counted = true;
        out.fate = Fate::Released;
        out.result = 1;
        return out;
    }
    if (in.state != TACHYX_STATE_GEN_ARMED) {
        out.lines.push_back(loglines::error(kParser, fmt("Invalid STREAM Packet: state %u", in.state)));
        return out;
    }
    if (payload + TACHYX_STREAM_START_BYTES > len)
        return out;  // too short for the rate: not taken, still armed

    // The state changes before either generator is tried and is not put back if that fails, so a
    // failed start also leaves the running state behind.
    out.to_running = true;
    out.cfg.kbps = be32(f, payload + TACHYX_STREAM_KBPS_OFFSET);
    out.cfg.burst_bytes = 2000;
    out.cfg.copies = be32(f, payload + TACHYX_STREAM_COPIES_OFFSET);
    // What each packet costs in the bucket: the frame without its switch tag plus the PHY
    // overhead. A 64-byte frame with overhead 24 and a tag of 4 costs 84.
    out.cfg.total_length = uint32_t(len) + in.phy - tag_len;
    out.lines.push_back(loglines::debug(kParser, fmt("dev %s, kbps %u, copies %u, zel_tag_length %u, total_length %u\n",
                                                     in.dev ? in.dev_name : "(null)", out.cfg.kbps, out.cfg.copies,
                                                     tag_len, out.cfg.total_length)));
    out.cpu_generator_set = true;
    const bool cpu = in.dev;
    if (cpu) {
        out.cpu_generator = 1;
        // Decided before the start is tried, so after a failed start the caller gets the frame
        // back already without its tag. The hardware path leaves the tag in place.
        out.stripped = tag_len == TACHYX_SWITCH_TAG_BYTES;
        // A generator that does not start gives result 0 and skips the completion step, so no
        // skb_bypass_hw_features fault is consumed. The same holds for the hardware path below.
        if (enable(out.cfg, out.lines) != 0) {
            out.lines.push_back(loglines::error(kParser, "Could not tachyx_cpu_generator_enable"));
            return out;
        }
        out.fate = Fate::Template;
    } else {
        out.cpu_generator = 0;
        out.hw_called = true;
        if (in.hw_result != 0) {
            out.lines.push_back(loglines::error(kParser, "Could not tachyx_hw_generator_enable"));
            return out;
        }
    }
    // Completion.
    bool ok;
    // A fast buffer completes only when the CPU generator keeps it as its template. On the
    // hardware path it is released and the call fails, although the hardware start went through.
    if (in.tag == 3) {
        ok = cpu;
        // With a CPU generator the fate stays Template even when completion fails, here and in the
        // list case below: the frame is in use, and releasing it would take it from a running
        // generator.
        if (!cpu)
            out.fate = Fate::Released;
    } else if (bypass_fails()) {
        // The fate is left as it was: the caller keeps the frame on the hardware path, the
        // generator on the CPU path.
        ok = false;
    } else if (!in.skb_next) {
        ok = true;
    } else {
        ok = false;
        if (!cpu)
            out.fate = Fate::Released;
    }
    if (!ok) {
        out.lines.push_back(loglines::error(kParser, "Could not tachyx_complete_packet"));
        out.result = -1;
        return out;
    }
    out.result = 1;
    return out;
}

// The layer's time stamp for a time of day.
inline uint32_t usec_of(long sec, long usec) { return uint32_t(sec) * 1000000u + uint32_t(usec); }

}  // namespace fuzzmodel

#endif
