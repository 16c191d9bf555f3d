// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* Tachyx CPU layer: the receive hook (header walk, flow match, STREAM
 * packets), the CPU generator (a token bucket refilled on every 400 us tick of
 * a hardware timer; a kernel thread sends clones of a template packet) and the
 * CPU analyzer (counters of a measured stream).
 *
 * Where the code runs, and what it writes there:
 *  - receive path: tachyx_parser and the generator enable it calls; writes the
 *    analyzer counters, tachyx_g.overhead/state/cpu_generator and, when a
 *    generator starts, the generator's record;
 *  - timer interrupt: generator_timer; sets timerEvent and wakes the thread;
 *  - generator thread: generator_thread/__packetGenerator; the bucket, copies,
 *    hzCounter, txLoss, and timerEvent back to 0;
 *  - control path: the analyzer functions, the result, generator disable,
 *    construction and destruction.
 * There are no locks. A word that another context also uses is read and
 * written with READ_ONCE/WRITE_ONCE, once per use, so that the compiler
 * neither caches nor splits it. Two hand-overs need ordering: timerEvent
 * (release by the callback, acquire by the thread; release by the thread when
 * it is done with the template, acquire by disable) and sendAllowed (release by
 * enable once the run's configuration is written and the timer has started,
 * acquire by the thread before it touches any of the run's words). A tick that
 * finds sendAllowed at 0 does nothing at all, so a tick in flight outside a run
 * (a timer left running by a failed stop) cannot undo enable's set-up. Disable
 * clears sendAllowed and then waits for the thread to be between ticks: that
 * store and load, and the thread's load of timerEvent and then of sendAllowed,
 * are sequentially consistent, so that a tick which starts after disable has
 * seen the thread idle finds sendAllowed at 0.
 *
 * Built freestanding: no libc, no C++ runtime, no heap. TACHYX_CPU_REDUCED
 * leaves the generator and the analyzer out. */

#include "cpu/tachyx_cpu.h"

#include "cpu/tachyx_cpu_record.h"
#include "cpu/tachyx_wire.h"
#include "platform/compiler.h"
#include "platform/ext_timer.h"
#include "platform/kernel.h"
#include "platform/nbuff.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/tachyx_layout.h"
#include "platform/types.h"
#include "platform/wait.h"
#include "platform/zellog.h"

// The public header states the parser's deepest read as a plain number (it
// stands alone, without the wire-format header); it must be the walk's
// deepest: a link header with a switch tag, the longest encapsulation header
// as often as the depth limit lets the walk pass it, the IPv4 and UDP
// headers and the STREAM fields through the rate.
static_assert(TACHYX_PARSER_MAX_READ == TACHYX_ETH_TAGGED_HEADER_BYTES +
                                            (TACHYX_MAX_HEADERS_BEFORE_IPV4 - 1) * TACHYX_PPPOE_HEADER_BYTES +
                                            TACHYX_IPV4_TO_PAYLOAD + TACHYX_STREAM_START_BYTES,
              "the parser's deepest read");

/* ------------------------------------------------------------------ log -- */

/* A log line starts with the registry entry's name and the reporting
 * function's name (for an error, the source line too); the message text
 * stays one literal at its call site. The _AS forms take the function's name
 * as an argument: the functions the parser hands a frame to print the
 * parser's lines under its name. */
#define TACHYX_PRINT_AS(entry, head, func, fmt, ...)                                                                   \
    printk(head fmt "\033[0m\n", (entry)->name, func __VA_OPT__(, ) __VA_ARGS__)

#define TACHYX_LOG_AS(level, head, func, fmt, ...)                                                                     \
    do {                                                                                                               \
        const zelLog_entry_t *log_entry_ = zelLog_logIsEnabled(TACHYX_LOG_ID, (level));                                \
        if (log_entry_ != NULL)                                                                                        \
            TACHYX_PRINT_AS(log_entry_, head, func, fmt __VA_OPT__(, ) __VA_ARGS__);                                   \
    } while (0)

#define TACHYX_ERROR_AS(func, fmt, ...)                                                                                \
    do {                                                                                                               \
        const zelLog_entry_t *log_entry_ = zelLog_logIsEnabled(TACHYX_LOG_ID, ZELLOG_LEVEL_ERROR);                     \
        if (log_entry_ != NULL)                                                                                        \
            printk("\033[0;33;41m[ERROR %s] %-10s,%d: " fmt "\033[0m\n", log_entry_->name, func,                       \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                                               \
    } while (0)

#define TACHYX_INFO_HEAD "\033[0;32m[INF %s] %-10s: "
#define TACHYX_DEBUG_HEAD "\033[0;35m[DBG %s] %-10s: "
#define TACHYX_DEBUG_AS(func, fmt, ...)                                                                                \
    TACHYX_LOG_AS(ZELLOG_LEVEL_DEBUG, TACHYX_DEBUG_HEAD, func, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TACHYX_ERROR(fmt, ...) TACHYX_ERROR_AS(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TACHYX_INFO(fmt, ...)                                                                                          \
    TACHYX_LOG_AS(ZELLOG_LEVEL_INFO, TACHYX_INFO_HEAD, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TACHYX_DEBUG(fmt, ...)                                                                                         \
    TACHYX_LOG_AS(ZELLOG_LEVEL_DEBUG, TACHYX_DEBUG_HEAD, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

/* ------------------------------------------------------------ constants -- */
/* (Those of the generator and the analyzer go unused in the reduced
 * configuration.) */

namespace {

[[maybe_unused]] constexpr u32 kTicksPerSecond = 2500; /* the 400 us period */
[[maybe_unused]] constexpr u32 kTimerPeriodUsec = 400;
[[maybe_unused]] constexpr u32 kBucketFloor = 1600;
[[maybe_unused]] constexpr u32 kBytesPerKbit = 125;
[[maybe_unused]] constexpr u32 kKbpsPerTokenByte = kTicksPerSecond / kBytesPerKbit; /* 20 */
static_assert(kTicksPerSecond % kBytesPerKbit == 0, "kbps * 125 / 2500 is kbps / 20 exactly");
constexpr u32 kBurstBytes = 2000;
constexpr u32 kIpv4ToPayload = TACHYX_IPV4_TO_PAYLOAD;
constexpr u32 kSwitchTagLength = TACHYX_SWITCH_TAG_BYTES;
constexpr u32 kEthAddrsBytes = TACHYX_ETH_ADDRS_BYTES;
constexpr u32 kTypeBytes = TACHYX_TYPE_FIELD_BYTES; /* the next type, the last bytes of every header */
constexpr u32 kFlowMatchBytes = TACHYX_FLOW_MATCH_BYTES;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr u16 net16(u16 v) { return (u16)((v >> 8) | ((v & 0xffu) << 8)); }
inline u32 be32_to_cpu(u32 v) { return __builtin_bswap32(v); }
[[maybe_unused]] inline u32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }
[[maybe_unused]] inline u16 cpu_to_be16(u16 v) { return net16(v); }
#elif __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr u16 net16(u16 v) { return v; }
inline u32 be32_to_cpu(u32 v) { return v; }
[[maybe_unused]] inline u32 cpu_to_be32(u32 v) { return v; }
[[maybe_unused]] inline u16 cpu_to_be16(u16 v) { return v; }
#else
#error "unknown byte order"
#endif

/* Type values as they stand in a frame, for comparison with raw loads. */
constexpr u16 kTypeIpv4 = net16(TACHYX_TYPE_IPV4);
constexpr u16 kTypePppIpv4 = net16(TACHYX_TYPE_PPP_IPV4);
constexpr u16 kType8021Q = net16(TACHYX_TYPE_8021Q);
constexpr u16 kType8021AD = net16(TACHYX_TYPE_8021AD);
constexpr u16 kTypeTag888A = net16(TACHYX_TYPE_TAG_888A);
constexpr u16 kTypePppoeSession = net16(TACHYX_TYPE_PPPOE_SESSION);
constexpr u16 kTypeTag8874 = net16(TACHYX_TYPE_TAG_8874);

constexpr u8 kIpProtoUdp = TACHYX_IP_PROTO_UDP;

/* Unaligned loads, in the frame's byte order. */
inline u16 load16(const u8 *p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline u32 load32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline u64 load64(const u8 *p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

/* "STREAM" and nine full stops, compared as two 8-byte words that overlap in
 * byte 7 (bytes 0 to 7 and 7 to 14): two loads instead of four. */
constexpr u8 kSignature[TACHYX_STREAM_SIGNATURE_BYTES + 1] = TACHYX_STREAM_SIGNATURE;
constexpr u32 kSignatureLength = TACHYX_STREAM_SIGNATURE_BYTES;
static_assert(sizeof TACHYX_STREAM_SIGNATURE == TACHYX_STREAM_SIGNATURE_BYTES + 1, "signature length");

inline bool is_stream_signature(const u8 *p)
{
    return load64(p) == load64(kSignature) && load64(p + 7) == load64(kSignature + 7);
}

/* STREAM payload fields, offsets from the start of the UDP payload. */
constexpr u32 kStreamCopiesOffset = TACHYX_STREAM_COPIES_OFFSET;
constexpr u32 kStreamKbpsOffset = TACHYX_STREAM_KBPS_OFFSET;
constexpr u32 kStreamStartBytes = TACHYX_STREAM_START_BYTES;

/* The layer's time stamp: seconds * 1000000 + microseconds, in 32-bit
 * unsigned arithmetic from the start (a long product would overflow). */
constexpr u32 kUsecPerSecond = 1000000;
inline u32 usec_of(const struct kernel_timeval *tv) { return (u32)tv->tv_sec * kUsecPerSecond + (u32)tv->tv_usec; }

}  // namespace

static tachyx_cpu_t tachyx_cpu_g;

#ifdef TACHYX_HOST
extern "C" tachyx_cpu_t *tachyx_cpu_record(void) { return &tachyx_cpu_g; }
#endif

/* --------------------------------------------------------------- parser -- */

/* The receive path, in the order a frame meets it:
 *  - tachyx_parser: the gate on the service state; Ethernet then IPv4, the
 *    frames met most, straight to flow_frame; every other frame to
 *    walk_frame.
 *  - walk_frame: the link header, then walk_headers, one loop with one switch
 *    over the encapsulation headers, down to the IPv4 header.
 *  - flow_frame: the flow match, the overhead, the STREAM test, then a tail
 *    call by what the frame is: stream_counted (a STREAM packet in state 3,
 *    the per-packet path of a measurement), flow_frame_line (any other frame
 *    of the flow) or stream_start (a STREAM packet in any other state).
 * Every read of the frame goes through frame_bytes. The tail calls leave
 * tachyx_parser without a stack frame of its own on x86-64, and its callees
 * print the parser's log lines under its name. */

/* Completion after a generator started from the frame: 0 success, -1
 * failure. The CPU generator's template is never released here: it must stay
 * valid until generator disable. */
static inline int tachyx_complete_packet(nbuff_t nbuff, bool is_template)
{
    if (nbuff_tag(nbuff) == NBUFF_TAG_FKB) {
        if (is_template)
            return 0;
        nbuff_free(nbuff);
        return -1;
    }
    if (skb_bypass_hw_features(nbuff) != 0)
        return -1;
    if (nbuff_skb_next(nbuff) == NULL)
        return 0;
    if (!is_template)
        nbuff_free(nbuff);
    return -1;
}

namespace {

/* The `n` bytes at `off` of a frame of `length` bytes, or NULL when the
 * frame ends before them. Each caller has found the bytes before `off` in
 * the frame already, so `length - off` cannot wrap. */
inline const u8 *frame_bytes(const u8 *data, u32 length, u32 off, u32 n)
{
    if (n > length - off)
        return NULL;
    const u8 *bytes = data + off;
    /* A frame never lies at address 0: this spares the callers a second
     * test of the result. */
    if (bytes == NULL)
        __builtin_unreachable();
    return bytes;
}

/* What walk_headers returns for a frame it does not take. */
constexpr u32 kNoIpv4 = ~0u;
constexpr u32 kMaxHeaders = TACHYX_MAX_HEADERS_BEFORE_IPV4;

static_assert(TACHYX_VLAN_NEXT_OFFSET + kTypeBytes == TACHYX_VLAN_HEADER_BYTES &&
                  TACHYX_PPPOE_NEXT_OFFSET + kTypeBytes == TACHYX_PPPOE_HEADER_BYTES &&
                  TACHYX_TAG_8874_NEXT_OFFSET + kTypeBytes == TACHYX_TAG_8874_HEADER_BYTES &&
                  TACHYX_ETH_TYPE_OFFSET + kTypeBytes == TACHYX_ETH_HEADER_BYTES &&
                  TACHYX_ETH_TAGGED_TYPE_OFFSET + kTypeBytes == TACHYX_ETH_TAGGED_HEADER_BYTES &&
                  TACHYX_TYPE_ONLY_TYPE_OFFSET + kTypeBytes == TACHYX_TYPE_ONLY_BYTES,
              "every header ends with the type of the next one");

/* The encapsulation headers from `off` on, the first of type `type`:
 * returns the offset of the IPv4 header, or kNoIpv4. `headers_left` more
 * headers may be passed. Every header ends with the type of the next one.
 * A link-header kind met here is no type of the table: those come first
 * only, as the parser's type argument.
 *
 * The bounds rule: a header is passed only when a flow match's bytes follow
 * it in the frame, for no shorter frame can be taken. The caller has found
 * them behind `off`; as no header is longer than a flow match, the end of
 * the next one lies within them, and the offset returned always has a flow
 * match's bytes behind it. */
inline u32 walk_headers(const u8 *data, u32 length, u32 off, u16 type, u32 headers_left)
{
    static_assert(TACHYX_PPPOE_HEADER_BYTES <= kFlowMatchBytes && TACHYX_TAG_8874_HEADER_BYTES <= kFlowMatchBytes &&
                      TACHYX_VLAN_HEADER_BYTES <= kFlowMatchBytes,
                  "a header ends within the flow match's bytes behind its start");
    for (;;) {
        if (likely(type == kType8021Q)) { /* the header met most, tested first */
            off += TACHYX_VLAN_HEADER_BYTES;
        } else if (type == kTypeIpv4 || type == kTypePppIpv4) { /* the end of the walk */
            return off;
        } else {
            switch (type) {
            case kType8021AD:
            case kTypeTag888A: off += TACHYX_VLAN_HEADER_BYTES; break;
            case kTypePppoeSession: off += TACHYX_PPPOE_HEADER_BYTES; break;
            case kTypeTag8874: off += TACHYX_TAG_8874_HEADER_BYTES; break;
            default: return kNoIpv4;
            }
        }
        if (frame_bytes(data, length, off, kFlowMatchBytes) == NULL || headers_left-- == 0)
            return kNoIpv4;
        type = load16(data + off - kTypeBytes);
    }
}

/* The key's two ports, source then destination, as one word in the frame's
 * byte order: the word at TACHYX_UDP_PORTS_OFFSET is compared with it. */
typedef u32 __attribute__((may_alias)) u32_alias_t;
static_assert(__builtin_offsetof(tachyx_flow_key_t, dst_port) == __builtin_offsetof(tachyx_flow_key_t, src_port) + 2,
              "the key's ports are one word");
static_assert(__builtin_offsetof(tachyx_flow_key_t, src_port) % 4 == 0, "the key's port word is aligned");

inline u32 key_ports(const tachyx_flow_key_t *key) { return READ_ONCE(*(const u32_alias_t *)&key->src_port); }

/* The flow match on the first TACHYX_FLOW_MATCH_BYTES of an IPv4 header;
 * fields compared as stored, in this order. */
inline bool flow_matches(const u8 *ip, const tachyx_flow_key_t *key)
{
    return ip[TACHYX_IPV4_PROTOCOL_OFFSET] == kIpProtoUdp && load32(ip + TACHYX_UDP_PORTS_OFFSET) == key_ports(key) &&
           load32(ip + TACHYX_IPV4_DST_OFFSET) == READ_ONCE(key->dst_addr) &&
           load32(ip + TACHYX_IPV4_SRC_OFFSET) == READ_ONCE(key->src_addr);
}

/* Where the UDP payload starts and the length of the switch tag passed:
 * what the callees of flow_frame need besides the frame and its length,
 * packed into one register so that no callee takes more than four arguments
 * (ARMv7 passes a fifth on the stack). Both fit 16 bits. */
struct payload_at {
    u32 offset : 16;
    u32 zel_tag_length : 16;
};
static_assert(TACHYX_ETH_TAGGED_HEADER_BYTES + (kMaxHeaders - 1) * TACHYX_PPPOE_HEADER_BYTES + kIpv4ToPayload <= 0xffff,
              "the payload offset fits 16 bits");

/* The debug line of every frame of the flow. */
__attribute__((cold, noinline)) void print_flow_line(const zelLog_entry_t *entry, u32 length, payload_at at,
                                                     u32 phy_overhead)
{
    u32 overhead = at.offset + phy_overhead - at.zel_tag_length;
    TACHYX_PRINT_AS(entry, TACHYX_DEBUG_HEAD, "tachyx_parser",
                    "length %u, payload_offset %u, overhead %u, phy_overhead %u\n", length, (u32)at.offset, overhead,
                    phy_overhead);
}

inline void debug_flow_line(u32 length, payload_at at, u32 phy_overhead)
{
    const zelLog_entry_t *entry = zelLog_logIsEnabled(TACHYX_LOG_ID, ZELLOG_LEVEL_DEBUG);
    if (unlikely(entry != NULL))
        print_flow_line(entry, length, at, phy_overhead);
}

/* A frame of the flow that is no STREAM packet: not taken. */
__attribute__((noinline)) int flow_frame_line(u32 length, payload_at at, u32 phy_overhead)
{
    debug_flow_line(length, at, phy_overhead);
    return 0;
}

/* Analyzer accounting of a STREAM packet (state 3): the times of the first
 * and the latest packet, the counters, and the release. `tv` is the time
 * record do_gettimeofday fills. */
inline int analyzer_account(nbuff_t nbuff, u32 length, struct kernel_timeval *tv)
{
    tachyx_cpu_analyzer_t *a = &tachyx_cpu_g.analyzer;
    do_gettimeofday(tv);
    u32 now = usec_of(tv);
    u32 packets = READ_ONCE(a->rxPackets);
    if (packets == 0)
        WRITE_ONCE(a->rxFirstUsec, now);
    else
        WRITE_ONCE(a->rxLastUsec, now);
    WRITE_ONCE(a->rxPackets, packets + 1);
    WRITE_ONCE(a->rxBytes, READ_ONCE(a->rxBytes) + length);
    nbuff_free(nbuff);
    return 1;
}

/* A STREAM packet in state 3: the per-packet path of a measurement. */
__attribute__((noinline)) int stream_counted(nbuff_t nbuff, u32 length, payload_at at, u32 phy_overhead)
{
    debug_flow_line(length, at, phy_overhead);
    struct kernel_timeval tv;
    return analyzer_account(nbuff, length, &tv);
}

/* A STREAM packet in any state but 3: the state is read again, as the one
 * that decides; in state 1 the packet starts a generator. */
__attribute__((cold, noinline)) int stream_start(nbuff_t nbuff, struct net_device *dev, payload_at at, u32 phy_overhead)
{
    const u8 *data;
    u32 length;
    nbuff_get_data_len(nbuff, &data, &length);
    debug_flow_line(length, at, phy_overhead);

    u32 state = READ_ONCE(tachyx_g.state);
    if (state == TACHYX_STATE_GEN_ARMED) {
        /* The signature test has found the bytes before the fields. */
        if (frame_bytes(data, length, at.offset, kStreamStartBytes) == NULL)
            return 0;
        /* One start per arming: of frames racing on several processors only
         * the one that moves 1 to 2 starts a generator; the others go on with
         * the state they found. */
        state = cmpxchg32(&tachyx_g.state, TACHYX_STATE_GEN_ARMED, TACHYX_STATE_GEN_RUNNING);
    }

    if (state == TACHYX_STATE_ANALYZER) {
        struct kernel_timeval tv;
        return analyzer_account(nbuff, length, &tv);
    }
    if (state != TACHYX_STATE_GEN_ARMED) {
        TACHYX_ERROR_AS("tachyx_parser", "Invalid STREAM Packet: state %u", state);
        return 0;
    }

    /* Generator start; the state is 2 from here on, whatever follows. */
    const u8 *payload = data + at.offset;
    u32 zel_tag_length = at.zel_tag_length;
    tachyx_generator_cfg_t cfg;
    cfg.kbps = be32_to_cpu(load32(payload + kStreamKbpsOffset));
    cfg.burst_bytes = kBurstBytes;
    cfg.copies = be32_to_cpu(load32(payload + kStreamCopiesOffset));
    cfg.total_length = length + phy_overhead - zel_tag_length;
    TACHYX_DEBUG_AS("tachyx_parser", "dev %s, kbps %u, copies %u, zel_tag_length %u, total_length %u\n",
                    dev != NULL ? dev->name : (const char *)NULL, cfg.kbps, cfg.copies, zel_tag_length,
                    cfg.total_length);

    if (dev != NULL) {
        WRITE_ONCE(tachyx_g.cpu_generator, 1u);
        if (zel_tag_length == kSwitchTagLength) {
            /* Strip the switch tag: the data now starts 4 bytes on, and the
             * two addresses move up to meet the type. */
            nbuff_pull(nbuff, kSwitchTagLength);
            u8 *start = (u8 *)data + kSwitchTagLength;
            memmove(start, data, kEthAddrsBytes);
        }
        if (tachyx_cpu_generator_enable(&cfg, nbuff, dev) != 0) {
            TACHYX_ERROR_AS("tachyx_parser", "Could not tachyx_cpu_generator_enable");
            return 0;
        }
    } else {
        WRITE_ONCE(tachyx_g.cpu_generator, 0u);
        if (tachyx_hw_generator_enable(&cfg) != 0) {
            TACHYX_ERROR_AS("tachyx_parser", "Could not tachyx_hw_generator_enable");
            return 0;
        }
    }

    if (tachyx_complete_packet(nbuff, dev != NULL) != 0) {
        TACHYX_ERROR_AS("tachyx_parser", "Could not tachyx_complete_packet");
        return -1;
    }
    return 1;
}

/* A frame whose IPv4 header the walk found at `ip_offset`, with a flow
 * match's bytes behind it: the flow match, the overhead (stored before the
 * STREAM test: every frame of the flow updates it), then a tail call by what
 * the frame is. */
__attribute__((always_inline)) inline int flow_frame(nbuff_t nbuff, struct net_device *dev, const u8 *data, u32 length,
                                                     u32 ip_offset, u32 zel_tag_length, const tachyx_flow_key_t *key,
                                                     u32 phy_overhead)
{
    if (!flow_matches(data + ip_offset, key))
        return 0;

    u32 payload_offset = ip_offset + kIpv4ToPayload;
    payload_at at = {payload_offset & 0xffffu, zel_tag_length & 0xffffu};
    WRITE_ONCE(tachyx_g.overhead, payload_offset + phy_overhead - zel_tag_length);
    if (frame_bytes(data, length, 0, payload_offset + kSignatureLength) == NULL ||
        !is_stream_signature(data + payload_offset))
        return flow_frame_line(length, at, phy_overhead);
    if (READ_ONCE(tachyx_g.state) == TACHYX_STATE_ANALYZER)
        return stream_counted(nbuff, length, at, phy_overhead);
    return stream_start(nbuff, dev, at, phy_overhead);
}

/* Every frame but Ethernet then IPv4: the link header `type` names
 * (Ethernet, with or without a switch tag, a bare type field, none), or
 * none when `type` is a type value, then the walk. A frame that does not
 * hold a flow match's bytes behind its link header cannot be taken. */
__attribute__((noinline)) int walk_frame(nbuff_t nbuff, struct net_device *dev, u16 type, const tachyx_flow_key_t *key,
                                         u32 phy_overhead)
{
    const u8 *data;
    u32 length;
    nbuff_get_data_len(nbuff, &data, &length);

    u32 off = 0;
    u32 zel_tag_length = 0;
    if (type == TACHYX_L2_ETH) {
        off = TACHYX_ETH_HEADER_BYTES;
    } else if (type == TACHYX_L2_ETH_TAGGED) {
        off = TACHYX_ETH_TAGGED_HEADER_BYTES;
        zel_tag_length = kSwitchTagLength;
    } else if (type == TACHYX_L2_TYPE_ONLY) {
        off = TACHYX_TYPE_ONLY_BYTES;
    } else if (type == TACHYX_L2_NONE) {
        type = kTypeIpv4; /* the data starts at the IPv4 header */
    }
    if (frame_bytes(data, length, 0, off + kFlowMatchBytes) == NULL)
        return 0;
    u32 headers_left = kMaxHeaders;
    if (off != 0) {
        type = load16(data + off - kTypeBytes);
        headers_left = kMaxHeaders - 1;
    }
    u32 ip_offset = walk_headers(data, length, off, type, headers_left);
    if (ip_offset == kNoIpv4)
        return 0;
    return flow_frame(nbuff, dev, data, length, ip_offset, zel_tag_length, key, phy_overhead);
}

}  // namespace

extern "C" int tachyx_parser(nbuff_t nbuff, struct net_device *dev, u16 type, const tachyx_flow_key_t *key,
                             u32 phy_overhead)
{
    u32 state = READ_ONCE(tachyx_g.state);
    if (state == TACHYX_STATE_IDLE || state == TACHYX_STATE_GEN_RUNNING)
        return 0;

    /* Ethernet then IPv4, the frames met most, take no walk. */
    if (likely(type == TACHYX_L2_ETH)) {
        const u8 *data;
        u32 length;
        nbuff_get_data_len(nbuff, &data, &length);
        if (likely(frame_bytes(data, length, 0, TACHYX_ETH_HEADER_BYTES + kFlowMatchBytes) != NULL) &&
            likely(load16(data + TACHYX_ETH_TYPE_OFFSET) == kTypeIpv4))
            return flow_frame(nbuff, dev, data, length, TACHYX_ETH_HEADER_BYTES, 0, key, phy_overhead);
    }
    return walk_frame(nbuff, dev, type, key, phy_overhead);
}

#ifndef TACHYX_CPU_REDUCED

/* ------------------------------------------------- generator tick/thread -- */

/* Timer interrupt: flag a tick and wake the thread; a tick that finds the
 * previous one still pending is dropped. */
static void generator_timer(void *param)
{
    tachyx_cpu_timer_t *timer_p = (tachyx_cpu_timer_t *)param;
    if (READ_ONCE(timer_p->timerEvent) != 0)
        return;
    smp_store_release(&timer_p->timerEvent, 1u);
    __wake_up(&timer_p->threadWqh, TASK_INTERRUPTIBLE, 1, NULL);
}

/* Sequentially consistent load and store, for the two words of the
 * handshake between disable and the thread (see the top of the file): the
 * store of one and the load of the other must not pass each other, which
 * release and acquire do not forbid. (ldr/str between dmb on ARMv7, lw/sw
 * between sync on MIPS32; no library helper.) */
static inline u32 load_sc(const u32 *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void store_sc(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

/* One tick's work, in the generator thread. */
static void __packetGenerator(tachyx_cpu_timer_t *timer_p)
{
    /* Outside a run (before enable has published it, after disable, after a
     * failed start) a tick touches nothing: enable writes the bucket and the
     * counters while no tick can write them. Within a run the words are the
     * thread's and the template, device and transmit entry are valid; the
     * load pairs with enable's release. */
    if (load_sc(&timer_p->sendAllowed) == 0)
        return;

    WRITE_ONCE(timer_p->hzCounter, READ_ONCE(timer_p->hzCounter) + 1);

    u32 size = READ_ONCE(timer_p->bucketSize);
    u32 level = READ_ONCE(timer_p->bucketLevel) + READ_ONCE(timer_p->tokens);
    WRITE_ONCE(timer_p->bucketLevel, level < size ? level : size);

    for (;;) {
        u32 copies = READ_ONCE(timer_p->copies);
        if (copies == 0)
            return;
        u32 total = READ_ONCE(timer_p->totalLength);
        level = READ_ONCE(timer_p->bucketLevel);
        if (level < total)
            return;
        WRITE_ONCE(timer_p->bucketLevel, level - total);
        WRITE_ONCE(timer_p->copies, copies - 1);

        nbuff_t clone = __nbuff_clone(timer_p->nbuff);
        if (clone == NULL) {
            TACHYX_ERROR("Could not __nbuff_clone");
            WRITE_ONCE(timer_p->copies, 0u);
            return;
        }
        int rc = timer_p->xmit(clone, timer_p->dev);
        if (rc != NETDEV_TX_OK) {
            WRITE_ONCE(timer_p->txLoss, READ_ONCE(timer_p->txLoss) + 1);
            /* A busy device has not taken the buffer. */
            if (rc == NETDEV_TX_BUSY)
                nbuff_free(clone);
        }
    }
}

/* Sleeps until a tick is pending or the thread is asked to stop; the entry is
 * queued before the condition is tested, so no wake-up is lost. A pending
 * signal ends no wait: prepare_to_wait_event then reports it and leaves the
 * thread running, schedule() only yields, and the thread waits again. So a
 * tick's work is done only while timerEvent is set, which is what disable
 * waits on, and a signal that stays pending sends nothing. (Kernel threads
 * ignore signals unless they ask for them: the normal path never sees one.) */
static inline void generator_wait(tachyx_cpu_timer_t *timer_p)
{
    struct wait_queue_entry wait;
    init_wait_entry_nonexclusive(&wait);
    for (;;) {
        (void)prepare_to_wait_event(&timer_p->threadWqh, &wait, TASK_INTERRUPTIBLE);
        if (load_sc(&timer_p->timerEvent) != 0 || kthread_should_stop())
            break;
        schedule();
    }
    finish_wait(&timer_p->threadWqh, &wait);
}

static int generator_thread(void *param)
{
    tachyx_cpu_timer_t *timer_p = (tachyx_cpu_timer_t *)param;
    for (;;) {
        generator_wait(timer_p);
        if (kthread_should_stop()) {
            printk(KERN_INFO "kthread_should_stop detected on tachyx_cpu_generator_thread\n");
            return 0;
        }
        /* The wait ends otherwise only with timerEvent set. */
        __packetGenerator(timer_p);
        /* Done with the template for this tick: disable waits for this. */
        smp_store_release(&timer_p->timerEvent, 0u);
    }
}

/* ---------------------------------------------------- generator control -- */

extern "C" int tachyx_cpu_generator_enable(tachyx_generator_cfg_t *cfg, nbuff_t nbuff, struct net_device *dev)
{
    tachyx_cpu_timer_t *timer_p = &tachyx_cpu_g.timer;
    if (READ_ONCE(timer_p->enabled) != 0) {
        TACHYX_ERROR("CPU Generator is already enabled");
        return -1;
    }

    /* Bytes per tick: kbps * 125 bytes a second over 2500 ticks, which is
     * kbps / 20 exactly (rounded down alike), so no product can wrap. */
    u32 tokens = cfg->kbps / kKbpsPerTokenByte;
    u32 size = tokens + cfg->burst_bytes;
    if (size < kBucketFloor)
        size = kBucketFloor;

    /* A run that could never finish would hold the template, the device and
     * a ticking timer for good, with every disable refused: a packet dearer
     * than the whole bucket never goes out, and without tokens nothing is
     * sent after the first bucketful. (A packet costing 0 is always paid; the
     * product is exact in 64 bits.) */
    u32 copies = cfg->copies;
    u32 total = cfg->total_length;
    if (copies != 0 && (total > size || (tokens == 0 && (u64)copies * total > size))) {
        TACHYX_ERROR("CPU Generator run would never finish: copies %u, total_length %u, bucketSize %u, tokens %u",
                     copies, total, size, tokens);
        return -1;
    }

    dev_hold(dev);
    timer_p->xmit = dev->netdev_ops->ndo_start_xmit;
    timer_p->nbuff = nbuff;
    timer_p->dev = dev;
    WRITE_ONCE(timer_p->copies, copies);

    WRITE_ONCE(timer_p->tokens, tokens);
    WRITE_ONCE(timer_p->bucketSize, size);
    WRITE_ONCE(timer_p->bucketLevel, size);
    TACHYX_DEBUG("Generator: kbps %u, HZ %u, tokens %u, bucketSize %u\n", cfg->kbps, kTicksPerSecond, tokens, size);

    WRITE_ONCE(timer_p->totalLength, total);
    WRITE_ONCE(timer_p->txLoss, 0u);
    WRITE_ONCE(timer_p->hzCounter, 0u);

    /* Ticks do nothing until the run is published below: a timer left
     * running by a failed stop may tick during this call, and after a failed
     * start the template is the caller's again and the reference is dropped. */
    if (ext_timer_start(timer_p->timerId) != 0) {
        TACHYX_ERROR("Could not ext_timer_start");
        dev_put(dev);
        return -1;
    }
    /* The configuration is complete: its release pairs with the thread's
     * load before it touches any of the run's words. */
    smp_store_release(&timer_p->sendAllowed, 1u);
    TACHYX_INFO("EXT_TIMER %u: START", (u32)timer_p->timerId);
    WRITE_ONCE(timer_p->enabled, 1u);
    return 0;
}

/* Waits until the thread is between ticks, so that it no longer uses the
 * template or the device. Yields between looks. */
static inline void generator_wait_idle(tachyx_cpu_timer_t *timer_p)
{
    while (load_sc(&timer_p->timerEvent) != 0)
        schedule();
}

extern "C" int tachyx_cpu_generator_disable(void)
{
    tachyx_cpu_timer_t *timer_p = &tachyx_cpu_g.timer;
    if (READ_ONCE(timer_p->enabled) == 0) {
        TACHYX_ERROR("CPU Generator is not enabled");
        return -1;
    }
    if (READ_ONCE(timer_p->copies) != 0) {
        TACHYX_ERROR("CPU Generator is still enabled");
        return -1;
    }

    /* The last packet was charged; it may still be in flight. Later ticks
     * (if the timer does not stop) find sendAllowed at 0 and do nothing. */
    store_sc(&timer_p->sendAllowed, 0u);
    if (ext_timer_stop(timer_p->timerId) != 0)
        TACHYX_ERROR("Could not ext_timer_stop");
    generator_wait_idle(timer_p);

    nbuff_free(timer_p->nbuff);
    timer_p->nbuff = NULL;
    dev_put(timer_p->dev);
    TACHYX_INFO("EXT_TIMER %u: STOP", (u32)timer_p->timerId);
    WRITE_ONCE(timer_p->enabled, 0u);
    printk("CPU Generator: hzCounter %u/%u, txLoss %u\n", READ_ONCE(timer_p->hzCounter), kTicksPerSecond,
           READ_ONCE(timer_p->txLoss));
    return 0;
}

/* ----------------------------------------------------- analyzer, result -- */

extern "C" int tachyx_cpu_analyzer_enable(tachyx_analyzer_cfg_t *cfg)
{
    tachyx_cpu_analyzer_t *a = &tachyx_cpu_g.analyzer;
    if (READ_ONCE(a->analyzerEnabled) != 0) {
        TACHYX_ERROR("CPU Analyzer is already enabled");
        return -1;
    }

    u32 dst_family = cfg->dst.family;
    u32 src_family = cfg->src.family;
    if (dst_family == TACHYX_FAMILY_IPV6 && src_family == TACHYX_FAMILY_IPV6) {
        TACHYX_ERROR("IPv6 not supported yet");
        return -1;
    }
    if (dst_family != TACHYX_FAMILY_IPV4 || src_family != TACHYX_FAMILY_IPV4) {
        TACHYX_ERROR("Unsupported IP adress family: %u, %u", dst_family, src_family);
        return -1;
    }

    /* The endpoints' IPv4 addresses are host-order words at the start of addr. */
    tachyx_flow_key_t *flow = &tachyx_g.flow_key;
    WRITE_ONCE(flow->src_addr, cpu_to_be32(load32(cfg->src.addr)));
    WRITE_ONCE(flow->dst_addr, cpu_to_be32(load32(cfg->dst.addr)));
    WRITE_ONCE(flow->src_port, cpu_to_be16(cfg->src.port));
    WRITE_ONCE(flow->dst_port, cpu_to_be16(cfg->dst.port));

    WRITE_ONCE(a->analyzerEnabled, 1u);
    TACHYX_DEBUG("Packet Analyzer: START\n");
    return 0;
}

extern "C" int tachyx_cpu_analyzer_disable(void)
{
    tachyx_cpu_analyzer_t *a = &tachyx_cpu_g.analyzer;
    if (READ_ONCE(a->analyzerEnabled) == 0) {
        TACHYX_ERROR("CPU Analyzer is not enabled");
        return -1;
    }
    WRITE_ONCE(a->analyzerEnabled, 0u);
    WRITE_ONCE(a->rxPackets, 0u);
    WRITE_ONCE(a->rxBytes, 0u);
    WRITE_ONCE(a->rxFirstUsec, 0u);
    WRITE_ONCE(a->rxLastUsec, 0u);
    TACHYX_DEBUG("Packet Analyzer: STOP\n");
    return 0;
}

extern "C" int tachyx_cpu_get_result(tachyx_cpu_result_t *result)
{
    const tachyx_cpu_analyzer_t *a = &tachyx_cpu_g.analyzer;
    const tachyx_cpu_timer_t *timer_p = &tachyx_cpu_g.timer;

    u32 packets = READ_ONCE(a->rxPackets);
    u32 first = READ_ONCE(a->rxFirstUsec);
    u32 last = READ_ONCE(a->rxLastUsec);
    result->running = READ_ONCE(timer_p->copies) != 0 ? 1 : 0;
    result->rx_packets = packets;
    result->rx_bytes = READ_ONCE(a->rxBytes);
    /* A duration needs two packets; with one, the latest time is still 0. */
    result->rx_time_usec = packets < 2 ? 0 : last - first;
    result->tx_packets = 0;
    result->tx_discards = READ_ONCE(timer_p->txLoss);

    TACHYX_DEBUG("running %u, rx_packets %u, rx_bytes %u, rx_time_usec %u, tx_packets %u, tx_discards %u",
                 (u32)result->running, result->rx_packets, result->rx_bytes, result->rx_time_usec, result->tx_packets,
                 result->tx_discards);
    return 0;
}

/* ------------------------------------------------ construct / destruct -- */

static struct lock_class_key generator_wq_key;

extern "C" TACHYX_INIT_TEXT int tachyx_cpu_construct(void)
{
    memset(&tachyx_cpu_g, 0, sizeof tachyx_cpu_g);
    tachyx_cpu_timer_t *timer_p = &tachyx_cpu_g.timer;

    int id = ext_timer_alloc_only(EXT_TIMER_NUM_ANY, generator_timer, timer_p);
    timer_p->timerId = id;
    if (id < 0) {
        TACHYX_ERROR("Could not ext_timer_alloc_only");
        return -1;
    }
    printk("Allocated EXT_TIMER number %u\n", (u32)id);

    int rc = ext_timer_set_period(id, kTimerPeriodUsec);
    if (rc != 0) {
        TACHYX_ERROR("Could not ext_timer_set_period: %u usec", kTimerPeriodUsec);
        return rc;
    }
    rc = ext_timer_set_mode(id, EXT_TIMER_MODE_PERIODIC);
    if (rc != 0) {
        TACHYX_ERROR("Could not ext_timer_set_mode: EXT_TIMER_MODE_PERIODIC");
        return rc;
    }

    WRITE_ONCE(timer_p->timerEvent, 0u);
    __init_waitqueue_head(&timer_p->threadWqh, "&timer_p->threadWqh", &generator_wq_key);

    struct task_struct *thread =
        kthread_create_on_node(generator_thread, timer_p, NUMA_NO_NODE, "tachyx_cpu_generator_thread");
    timer_p->thread = thread;
    if (IS_ERR(thread)) {
        TACHYX_ERROR("Could not kthread_create");
        return -1;
    }
    wake_up_process(thread);

    printk("Tachyx CPU Layer Initialized\n");
    return 0;
}

extern "C" TACHYX_EXIT_TEXT void tachyx_cpu_destruct(void)
{
    tachyx_cpu_timer_t *timer_p = &tachyx_cpu_g.timer;
    if (ext_timer_free(timer_p->timerId) != 0)
        TACHYX_ERROR("Could not ext_timer_free");

    /* The thread must not outlive the layer: the stop request ends its wait
     * even when no tick comes. */
    struct task_struct *thread = timer_p->thread;
    if (!IS_ERR_OR_NULL(thread)) {
        kthread_stop(thread);
        timer_p->thread = NULL;
    }

    /* A run that never finished still holds its template and device. */
    if (READ_ONCE(timer_p->enabled) != 0) {
        WRITE_ONCE(timer_p->sendAllowed, 0u);
        nbuff_free(timer_p->nbuff);
        timer_p->nbuff = NULL;
        dev_put(timer_p->dev);
        WRITE_ONCE(timer_p->enabled, 0u);
    }
}

#else /* TACHYX_CPU_REDUCED: fixed results, no timer, thread or transmission */

extern "C" TACHYX_INIT_TEXT int tachyx_cpu_construct(void) { return 0; }

extern "C" TACHYX_EXIT_TEXT void tachyx_cpu_destruct(void) {}

extern "C" int tachyx_cpu_generator_enable(tachyx_generator_cfg_t *, nbuff_t, struct net_device *) { return -1; }

extern "C" int tachyx_cpu_generator_disable(void) { return 0; }

extern "C" int tachyx_cpu_analyzer_enable(tachyx_analyzer_cfg_t *) { return 0; }

extern "C" int tachyx_cpu_analyzer_disable(void) { return 0; }

extern "C" int tachyx_cpu_get_result(tachyx_cpu_result_t *result)
{
    memset(result, 0, sizeof *result);
    return 0;
}

#endif
