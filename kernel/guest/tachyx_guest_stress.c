/* SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause */
/*
 * The debug guest's stress program (static ARM binary, user space in the
 * guest), run by kernel/stress/init after the functional scenario, with the
 * layer's modules not loaded:
 *
 *   tachyx_guest_stress run CYCLES
 *   tachyx_guest_stress rate SECONDS   the senders alone, no module: the
 *                                      frame rate this guest reaches
 *
 * Two sender threads, one pinned to each processor, send frames of the flow
 * (plain and double-tagged STREAM packets, a payload that is not STREAM) and
 * of other flows (another port, a runt) on veth0 as fast as they can, in
 * every service state, while the main thread loads the platform and service
 * modules, runs one phase of the control path, and unloads them again under
 * traffic, CYCLES times. The phases: analyzer runs (flow frames from one
 * processor, then from both while analyzer enable/result/disable cycles),
 * CPU generator runs ended by their last copy (socket- and fast-buffer
 * templates), runs on a counting device that is busy or refuses, a hardware
 * generator start, and runs still sending when the service module goes.
 *
 * Counts are compared only while the senders are paused and every frame they
 * sent has reached the receive hook: frames handed to the parser and the
 * parser's results per kind, clones offered, sent, refused and counted by
 * the device, the device's references before and after a run, and the fast
 * buffers the platform module allocated and freed.
 *
 * Then the kernel log is searched for the kernel checkers' reports and
 * kmemleak is scanned; afterwards the planted faults of the self-check build
 * (a sleeping allocation in the timer callback, a leaked clone) are loaded
 * and must be reported by the same checkers.
 *
 * Each check prints "ok" or "FAIL" with its name; the last line is
 * "COUNTS PASSED FAILED". Waits poll counts with generous deadlines.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "guest_util.h"

#define MOD_DIR "/lib/tachyx/"
#define PLANTED_DIR "/lib/tachyx/planted/"
#define PLAT_COUNTS "/sys/module/tachyx_plat/parameters/counts"
#define KMEMLEAK "/sys/kernel/debug/kmemleak"
#define TX_IF "veth0"
#define RX_IF "veth1"

/* -------------------------------------------------------------- files -- */

static long wait_for(const char *key, long want, long deadline_ms) { return wait_value(key, want, 0, deadline_ms, 5); }

static long wait_at_least(const char *key, long want, long deadline_ms)
{
    return wait_value(key, want, 1, deadline_ms, 5);
}

static long plat_count(const char *key)
{
    char text[256];
    if (read_file(PLAT_COUNTS, text, sizeof text) < 0)
        return -999999;
    return kv_get(text, key);
}

static long net_stat(const char *ifname, const char *stat)
{
    char path[128], text[32];
    snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", ifname, stat);
    if (read_file(path, text, sizeof text) < 0)
        return -1;
    return strtol(text, NULL, 10);
}

/* ------------------------------------------------------------- frames -- */

enum kind { K_FLOW, K_FLOW_TAGGED, K_OTHER_FLOW, K_NOT_STREAM, K_RUNT, N_KINDS };
static const char *const kKindName[N_KINDS] = {"flow", "flow-tagged", "other-flow", "not-stream", "runt"};
static const long kKindLen[N_KINDS] = {106, 114, 106, 106, 30};
#define FLOW_STREAM_KINDS ((1u << K_FLOW) | (1u << K_FLOW_TAGGED))
#define ALL_KINDS ((1u << N_KINDS) - 1u)
#define OTHER_KINDS (ALL_KINDS & ~FLOW_STREAM_KINDS)

/* A frame of the given kind; STREAM payloads carry copies and kbps. */
static size_t build_frame(uint8_t *f, enum kind kind, uint32_t copies, uint32_t kbps)
{
    static const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    size_t n = 12;
    memcpy(f, macs, 12);
    if (kind == K_FLOW_TAGGED) {
        put16(f + 12, 0x88a8);
        put16(f + 14, 100);
        put16(f + 16, 0x8100);
        put16(f + 18, 200);
        n = 20;
    }
    put16(f + n, 0x0800);
    n += 2;
    uint8_t *ip = f + n;
    put_flow_ipv4(ip);
    if (kind == K_RUNT)
        return (size_t)kKindLen[K_RUNT]; /* ends inside the IPv4 header */
    uint8_t *udp = ip + 20;
    put16(udp, SRC_PORT);
    put16(udp + 2, kind == K_OTHER_FLOW ? DST_PORT + 1 : DST_PORT);
    put16(udp + 4, 8 + PAYLOAD_BYTES);
    put16(udp + 6, 0);
    uint8_t *pl = udp + 8;
    memset(pl, 0, PAYLOAD_BYTES);
    memcpy(pl, kind == K_NOT_STREAM ? "NOTSTREAM......" : "STREAM.........", 15);
    put32(pl + 16, copies);
    put32(pl + 20, kbps);
    return n + 20 + 8 + PAYLOAD_BYTES;
}

/* ------------------------------------------------------------ senders -- */

struct sender {
    int cpu;
    int sock;
    pthread_t thread;
    atomic_uint kinds; /* mask of kinds this sender sends */
    atomic_int paused;
    atomic_ulong sent[N_KINDS];
    atomic_ulong errors;
};

static struct sender senders[2];
static atomic_int want_pause, want_stop;
static atomic_uint stream_copies, stream_kbps;
static int tx_ifindex;

static void *sender_main(void *arg)
{
    struct sender *s = arg;
    /* The senders yield to the control path and the generator thread when
     * those want the processor, and take all the rest. */
    setpriority(PRIO_PROCESS, (id_t)gettid(), 10);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(s->cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    struct sockaddr_ll to = packet_to(tx_ifindex, "\x02\0\0\0\0\x02");
    unsigned next = 0;
    uint8_t f[256];
    while (!atomic_load(&want_stop)) {
        if (atomic_load(&want_pause)) {
            atomic_store(&s->paused, 1);
            while (atomic_load(&want_pause) && !atomic_load(&want_stop))
                sleep_ms(1);
            atomic_store(&s->paused, 0);
            continue;
        }
        unsigned mask = atomic_load(&s->kinds);
        if (mask == 0) {
            sleep_ms(1);
            continue;
        }
        do
            next = (next + 1) % N_KINDS;
        while (!(mask & (1u << next)));
        size_t len = build_frame(f, (enum kind)next, atomic_load(&stream_copies), atomic_load(&stream_kbps));
        if (sendto(s->sock, f, len, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)len)
            atomic_fetch_add(&s->sent[next], 1);
        else
            atomic_fetch_add(&s->errors, 1);
    }
    atomic_store(&s->paused, 1);
    return NULL;
}

/* Frames sent per kind since the last mark. */
static unsigned long mark[N_KINDS];

static unsigned long sent_now(int kind)
{
    return atomic_load(&senders[0].sent[kind]) + atomic_load(&senders[1].sent[kind]);
}

static long sent_since(unsigned mask)
{
    long n = 0;
    for (int k = 0; k < N_KINDS; k++)
        if (mask & (1u << k))
            n += (long)(sent_now(k) - mark[k]);
    return n;
}

static long bytes_since(unsigned mask)
{
    long n = 0;
    for (int k = 0; k < N_KINDS; k++)
        if (mask & (1u << k))
            n += (long)(sent_now(k) - mark[k]) * kKindLen[k];
    return n;
}

static void set_kinds(unsigned cpu0, unsigned cpu1)
{
    atomic_store(&senders[0].kinds, cpu0);
    atomic_store(&senders[1].kinds, cpu1);
}

static int pause_senders(void)
{
    atomic_store(&want_pause, 1);
    long end = now_ms() + 20000;
    while (!(atomic_load(&senders[0].paused) && atomic_load(&senders[1].paused))) {
        if (now_ms() > end)
            return -1;
        sleep_ms(1);
    }
    return 0;
}

static void resume_senders(void) { atomic_store(&want_pause, 0); }

/* Pauses the senders and waits until every frame they sent since the mark
 * reached the receive hook; returns 1 when the counts agree. */
static int quiesce(const char *where)
{
    char name[96];
    int paused = pause_senders() == 0;
    long want = sent_since(ALL_KINDS);
    long seen = wait_for("rx_seen", want, 30000);
    snprintf(name, sizeof name, "%s: every frame sent reached the parser", where);
    check(paused && seen == want, name, "paused %d rx_seen %ld, sent %ld", paused, seen, want);
    return paused && seen == want;
}

/* With the senders paused: zero the service's counters and the mark. */
static void restart_counts(void)
{
    ctl("reset");
    for (int k = 0; k < N_KINDS; k++)
        mark[k] = sent_now(k);
}

/* The parser's results add up to the frames it was handed; `released` of
 * them were released by the parser with result -1. */
static void check_results_add_up(const char *where, const struct result *r, long released)
{
    char name[96];
    snprintf(name, sizeof name, "%s: parser results add up", where);
    long seen = kv_get(r->text, "rx_seen");
    long sum = kv_get(r->text, "rx_taken") + kv_get(r->text, "rx_not_taken") + kv_get(r->text, "rx_err");
    check(sum == seen && kv_get(r->text, "rx_err") == released, name,
          "taken+not_taken+err %ld, seen %ld, err %ld (want %ld)", sum, seen, kv_get(r->text, "rx_err"), released);
}

/* Drains the receive backlogs with the senders paused: a marker frame
 * (ethertype 0x88b5) sent from each processor, where the backlog of that
 * processor takes it, arrives after every frame sent there before it. A
 * socket on veth1 that a filter limits to the markers sees them arrive. */
static int marker_sock = -1;

static int drain_backlogs(void)
{
    static struct sock_filter code[] = {
        {0x28, 0, 0, 12},         /* ldh [12] */
        {0x15, 0, 1, 0x88b5},     /* jeq #0x88b5, accept, drop */
        {0x06, 0, 0, 0xffffffff}, /* accept */
        {0x06, 0, 0, 0},          /* drop */
    };
    static uint8_t serial;
    if (marker_sock < 0) {
        struct sock_fprog prog = {sizeof code / sizeof code[0], code};
        struct sockaddr_ll at;
        memset(&at, 0, sizeof at);
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(0x0003); /* ETH_P_ALL */
        at.sll_ifindex = (int)if_nametoindex(RX_IF);
        marker_sock = socket(AF_PACKET, SOCK_RAW, htons(0x0003));
        if (marker_sock < 0 || setsockopt(marker_sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
            bind(marker_sock, (struct sockaddr *)&at, sizeof at) != 0)
            return -1;
    }
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    serial++;
    for (int cpu = 0; cpu < 2; cpu++) {
        uint8_t f[60];
        memset(f, 0, sizeof f);
        memcpy(f, "\x02\0\0\0\0\x02\x02\0\0\0\0\x01", 12);
        put16(f + 12, 0x88b5);
        f[14] = serial;
        f[15] = (uint8_t)cpu;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        struct sockaddr_ll to = packet_to(tx_ifindex, f);
        sendto(senders[cpu].sock, f, sizeof f, 0, (struct sockaddr *)&to, sizeof to);
    }
    sched_setaffinity(0, sizeof all, &all);
    int seen = 0;
    long end = now_ms() + 30000;
    while (seen != 3 && now_ms() < end) {
        uint8_t f[64];
        ssize_t n = recv(marker_sock, f, sizeof f, MSG_DONTWAIT);
        if (n >= 16 && f[14] == serial && f[15] < 2)
            seen |= 1 << f[15];
        else if (n < 0)
            sleep_ms(1);
    }
    return seen == 3 ? 0 : -1;
}

/* ------------------------------------------------------------ modules -- */

/* With the senders paused: both modules, then the counts start. */
static int load_layer(const char *dir, const char *plat_params, const char *svc_params)
{
    char plat[128], svc[128], name[320];
    snprintf(plat, sizeof plat, "%stachyx_plat.ko", dir);
    snprintf(svc, sizeof svc, "%stachyx_svc.ko", dir);
    int rc = load_module(plat, plat_params);
    snprintf(name, sizeof name, "load %s (%s)", plat, plat_params);
    check(rc == 0, name, "%s", strerror(-rc));
    if (rc != 0)
        return rc;
    rc = load_module(svc, svc_params);
    snprintf(name, sizeof name, "load %s (%s)", svc, svc_params);
    check(rc == 0, name, "%s", strerror(-rc));
    if (rc != 0) {
        unload_module("tachyx_plat");
        return rc;
    }
    struct result r;
    read_result(&r);
    check(kv_get(r.text, "get_rc") == 0 && kv_get(r.text, "timers") == 1 && kv_get(r.text, "state") == 0 &&
              kv_get(r.text, "running") == 0,
          "service constructed: one timer, idle", "%s", r.text);
    /* The flow key the parser matches is the one analyzer enable wrote. */
    int e = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    int d = ctl("analyzer_disable");
    check(e == 0 && d == 0, "analyzer enable and disable set the flow key", "enable %d disable %d", e, d);
    restart_counts();
    return 0;
}

/* The service module goes (under traffic when the senders run), then the
 * platform module, once its buffers and timers are all back. */
static void unload_layer(const char *where)
{
    char name[96];
    int rc = unload_module("tachyx_svc");
    snprintf(name, sizeof name, "%s: unload tachyx_svc", where);
    check(rc == 0, name, "%s", strerror(-rc));
    char text[256];
    read_file(PLAT_COUNTS, text, sizeof text);
    long ticks = kv_get(text, "timer_ticks");
    snprintf(name, sizeof name, "%s: platform buffers balanced, timers free", where);
    check(kv_get(text, "fkb_live") == 0 && kv_get(text, "fkb_allocs") == kv_get(text, "fkb_frees") &&
              kv_get(text, "timers") == 0,
          name, "%s", text);
    sleep_ms(20);
    snprintf(name, sizeof name, "%s: no tick after the service is gone", where);
    check(plat_count("timer_ticks") == ticks, name, "ticks %ld then %ld", ticks, plat_count("timer_ticks"));
    rc = unload_module("tachyx_plat");
    snprintf(name, sizeof name, "%s: unload tachyx_plat", where);
    check(rc == 0, name, "%s", strerror(-rc));
}

/* ------------------------------------------------------------- phases -- */

/* Analyzer over traffic. With flow frames from one processor the counters
 * are exact; from both, the parser's plain read-modify-writes of the
 * analyzer counters can lose increments (the layer takes no lock), so the
 * frames taken are exact and the count is at most that. */
static void phase_analyzer(const char *where, int both, int cycles)
{
    char name[96];
    set_kinds(ALL_KINDS, both ? ALL_KINDS : OTHER_KINDS);
    for (int i = 0; i < cycles; i++) {
        int e = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
        set_state(3);
        sleep_ms(10);
        struct result r;
        read_result(&r);
        set_state(0);
        int d = ctl("analyzer_disable");
        if (e != 0 || d != 0 || kv_get(r.text, "get_rc") != 0) {
            snprintf(name, sizeof name, "%s: analyzer enable/result/disable cycle %d", where, i);
            check(0, name, "enable %d disable %d get_rc %ld", e, d, kv_get(r.text, "get_rc"));
        }
    }
    if (cycles)
        check(1, "analyzer enable/result/disable cycles under traffic", "");

    if (!quiesce(where))
        return;
    /* A frame that read state 3 before a disable may have counted after it:
     * one more enable/disable pair clears the counters. */
    ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    ctl("analyzer_disable");
    restart_counts();
    int rc = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    snprintf(name, sizeof name, "%s: analyzer enable", where);
    check(rc == 0, name, "rc %d", rc);
    set_state(3);
    resume_senders();
    /* Readers of the result while frames are counted. */
    for (int i = 0; i < 20; i++) {
        value("rx_packets");
        sleep_ms(10);
    }
    if (!quiesce(where))
        return;
    struct result r;
    read_result(&r);
    long flow = sent_since(FLOW_STREAM_KINDS);
    long bytes = bytes_since(FLOW_STREAM_KINDS);
    long packets = kv_get(r.text, "rx_packets");
    snprintf(name, sizeof name, "%s: frames taken = STREAM frames of the flow", where);
    check(kv_get(r.text, "rx_taken") == flow && kv_get(r.text, "rx_not_taken") == sent_since(OTHER_KINDS) && flow > 0,
          name, "taken %ld not_taken %ld, flow %ld others %ld", kv_get(r.text, "rx_taken"),
          kv_get(r.text, "rx_not_taken"), flow, sent_since(OTHER_KINDS));
    check_results_add_up(where, &r, 0);
    if (!both) {
        snprintf(name, sizeof name, "%s: analyzer packets and bytes exact", where);
        check(packets == flow && kv_get(r.text, "rx_bytes") == (long)(uint32_t)bytes, name,
              "rx_packets %ld want %ld, rx_bytes %ld want %ld", packets, flow, kv_get(r.text, "rx_bytes"),
              (long)(uint32_t)bytes);
    } else {
        snprintf(name, sizeof name, "%s: analyzer packets at most the frames taken", where);
        check(packets > 0 && packets <= flow, name, "rx_packets %ld, taken %ld", packets, flow);
        printf("  analyzer from both processors: %ld of %ld increments kept (%ld lost to the unlocked "
               "counters)\n",
               packets, flow, flow - packets);
    }
    set_state(0);
    rc = ctl("analyzer_disable");
    read_result(&r);
    snprintf(name, sizeof name, "%s: analyzer disable clears the counters", where);
    check(rc == 0 && kv_get(r.text, "rx_packets") == 0 && kv_get(r.text, "rx_bytes") == 0, name, "rc %d %s", rc,
          r.text);
    set_kinds(ALL_KINDS, ALL_KINDS);
}

enum refuse { REFUSE_NONE = 0, REFUSE_BUSY = 1, REFUSE_DROP = 2 };

struct run {
    const char *kind; /* rx_kind: skb or fkb */
    uint32_t copies;
    uint32_t kbps;
    enum refuse refuse;
    unsigned every;
};

/* Arms the service with the senders running; returns once a frame started
 * the CPU generator (state 2 and a clone offered), or 0 on a timeout. */
static int start_run(const char *where, const struct run *run, long *refs0)
{
    char name[128];
    if (!quiesce(where))
        return 0;
    restart_counts();
    ctl("rx_kind %s", run->kind);
    ctl("txdev 1");
    ctl("tx_refuse %u %u", run->refuse, run->every);
    *refs0 = value("dev_refcnt");
    atomic_store(&stream_copies, run->copies);
    atomic_store(&stream_kbps, run->kbps);
    resume_senders();
    set_state(1);
    long state = wait_for("state", 2, 20000);
    long offered = wait_at_least("tx_offered", 1, 20000);
    snprintf(name, sizeof name, "%s: a STREAM frame starts the CPU generator (%s template, %u copies)", where,
             run->kind, run->copies);
    check(state == 2 && offered >= 1 && value("cpu_generator") == 1, name, "state %ld offered %ld cpu_generator %ld",
          state, offered, value("cpu_generator"));
    return state == 2 && offered >= 1;
}

/* A run ended by its last copy, frames flowing throughout. */
static void phase_generator(const char *where, const struct run *run)
{
    char name[128];
    long refs0;
    if (!start_run(where, run, &refs0))
        return;
    long running = wait_for("running", 0, 180000);
    snprintf(name, sizeof name, "%s: the run ends by its last copy", where);
    check(running == 0, name, "running %ld, offered %ld", running, value("tx_offered"));
    if (!quiesce(where))
        return;
    struct result r;
    read_result(&r);
    long copies = run->copies, count = kv_get(r.text, "tx_count"), busy = kv_get(r.text, "tx_busy"),
         dropped = kv_get(r.text, "tx_dropped");
    long refused = run->refuse == REFUSE_NONE ? 0 : copies / run->every;
    snprintf(name, sizeof name, "%s: clones offered = copies; sent, busy, refused exact", where);
    check(kv_get(r.text, "tx_offered") == copies && count + busy + dropped == copies &&
              busy == (run->refuse == REFUSE_BUSY ? refused : 0) &&
              dropped == (run->refuse == REFUSE_DROP ? refused : 0),
          name, "offered %ld count %ld busy %ld dropped %ld, copies %ld refused %ld", kv_get(r.text, "tx_offered"),
          count, busy, dropped, copies, refused);
    snprintf(name, sizeof name, "%s: the layer's discards are the device's refusals", where);
    check(kv_get(r.text, "tx_discards") == busy + dropped, name, "tx_discards %ld", kv_get(r.text, "tx_discards"));
    long per = count ? kv_get(r.text, "tx_bytes") / count : 0;
    snprintf(name, sizeof name, "%s: every clone sent has the template's length", where);
    check(count == 0 || ((per == kKindLen[K_FLOW] || per == kKindLen[K_FLOW_TAGGED]) &&
                         kv_get(r.text, "tx_bytes") == per * count),
          name, "tx_bytes %ld count %ld", kv_get(r.text, "tx_bytes"), count);
    int fkb = strcmp(run->kind, "fkb") == 0;
    snprintf(name, sizeof name, "%s: clone kind", where);
    check(kv_get(r.text, "tx_fkb") == (fkb ? count : 0), name, "tx_fkb %ld count %ld", kv_get(r.text, "tx_fkb"), count);
    snprintf(name, sizeof name, "%s: one start per arming, among frames from both processors", where);
    check(kv_get(r.text, "rx_taken") == 1 && kv_get(r.text, "hw_calls") == 0, name, "rx_taken %ld hw_calls %ld",
          kv_get(r.text, "rx_taken"), kv_get(r.text, "hw_calls"));
    check_results_add_up(where, &r, 0);
    snprintf(name, sizeof name, "%s: the run holds one device reference and its template only", where);
    check(kv_get(r.text, "dev_refcnt") == refs0 + 1 && kv_get(r.text, "fkb_live") == (fkb ? 2 : 0), name,
          "refcnt %ld (before %ld) fkb_live %ld", kv_get(r.text, "dev_refcnt"), refs0, kv_get(r.text, "fkb_live"));
    int rc = ctl("generator_disable");
    read_result(&r);
    snprintf(name, sizeof name, "%s: disable gives back the reference and the template", where);
    check(rc == 0 && kv_get(r.text, "dev_refcnt") == refs0 && kv_get(r.text, "fkb_live") == 0, name,
          "rc %d refcnt %ld fkb_live %ld", rc, kv_get(r.text, "dev_refcnt"), kv_get(r.text, "fkb_live"));
    set_state(0);
    ctl("tx_refuse 0 0");
    ctl("rx_kind skb");
    resume_senders();
}

/* A run still sending when the service module is unloaded (by the caller,
 * under traffic). */
static void phase_unload_running(const char *where, const char *kind)
{
    char name[128];
    struct run run = {kind, 1000000000u, 100000, REFUSE_NONE, 0};
    long refs0;
    if (!start_run(where, &run, &refs0))
        return;
    long offered = wait_at_least("tx_offered", 50, 60000);
    snprintf(name, sizeof name, "%s: still sending when the module goes", where);
    check(offered >= 50 && value("running") == 1, name, "offered %ld running %ld", offered, value("running"));
}

static void phase_hardware(const char *where, const char *kind)
{
    char name[128];
    if (!quiesce(where))
        return;
    restart_counts();
    ctl("rx_kind %s", kind);
    ctl("txdev 0");
    atomic_store(&stream_copies, 77);
    atomic_store(&stream_kbps, 5000);
    resume_senders();
    set_state(1);
    wait_at_least("hw_calls", 1, 20000);
    sleep_ms(20); /* frames of both processors in state 2 */
    if (!quiesce(where))
        return;
    struct result r;
    read_result(&r);
    /* A socket buffer that started the hardware generator is the caller's
     * again (result 1); a fast buffer is released by the parser (-1). */
    int fkb = strcmp(kind, "fkb") == 0;
    snprintf(name, sizeof name, "%s: one hardware start per arming (%s frames)", where, kind);
    check(kv_get(r.text, "hw_calls") == 1 && kv_get(r.text, "rx_hw_done") == (fkb ? 0 : 1) &&
              kv_get(r.text, "rx_taken") == (fkb ? 0 : 1) && kv_get(r.text, "state") == 2 &&
              kv_get(r.text, "cpu_generator") == 0 && kv_get(r.text, "tx_offered") == 0 &&
              kv_get(r.text, "hw_copies") == 77 && kv_get(r.text, "hw_kbps") == 5000,
          name, "%s", r.text);
    check_results_add_up(where, &r, fkb ? 1 : 0);
    snprintf(name, sizeof name, "%s: received fast buffers all freed", where);
    check(kv_get(r.text, "fkb_live") == 0, name, "fkb_live %ld", kv_get(r.text, "fkb_live"));
    set_state(0);
    ctl("txdev 1");
    ctl("rx_kind skb");
    resume_senders();
}

/* One load/unload cycle of the layer with phase number p. */
static void cycle(int c)
{
    char where[64];
    static const char *const kinds[2] = {"skb", "fkb"};
    const char *kind = kinds[(c / 8) % 2], *other = kinds[1 - (c / 8) % 2];
    int p = c % 8;
    long t0 = now_ms();
    if (pause_senders() != 0 || drain_backlogs() != 0) {
        check(0, "senders pause and backlogs drain", "timeout");
        return;
    }
    if (load_layer(MOD_DIR, "log_levels=0x1", "rx_dev=" RX_IF) != 0)
        return;
    long t1 = now_ms();
    resume_senders();
    sleep_ms(20); /* idle state under traffic */
    snprintf(where, sizeof where, "cycle %d", c);
    struct run run = {kind, 400, 1000000, REFUSE_NONE, 0};
    switch (p) {
    case 0: phase_analyzer(where, 0, 0); break;
    case 1: phase_generator(where, &run); break;
    case 2:
        run.kind = other;
        phase_generator(where, &run);
        break;
    case 3: phase_hardware(where, kind); break;
    case 4:
        run.refuse = REFUSE_BUSY;
        run.every = 3;
        phase_generator(where, &run);
        break;
    case 5:
        run.kind = other;
        run.refuse = REFUSE_DROP;
        run.every = 1;
        run.copies = 150;
        phase_generator(where, &run);
        break;
    case 6: phase_analyzer(where, 1, 20); break;
    default: phase_unload_running(where, kind); break;
    }
    resume_senders();
    long t2 = now_ms();
    unload_layer(where);
    printf("TACHYX-STRESS: cycle %d (phase %d): load %ld ms, phase %ld ms, unload %ld ms\n", c, p, t1 - t0, t2 - t1,
           now_ms() - t2);
}

/* ------------------------------------------------------- kernel's log -- */

static char *read_kernel_log(void)
{
    int size = klogctl(10, NULL, 0);
    if (size <= 0)
        size = 1 << 22;
    char *buf = malloc((size_t)size + 1);
    int n = buf ? klogctl(3, buf, size) : -1;
    if (n < 0)
        n = 0;
    if (buf)
        buf[n] = '\0';
    return buf;
}

/* The kernel checkers' reports and the texts they start with. */
struct checker {
    const char *name;
    const char *texts[4];
};

static const struct checker kCheckers[] = {
    {"KASAN", {"BUG: KASAN", NULL}},
    {"lockdep",
     {"possible circular locking", "inconsistent lock state", "possible recursive locking", "suspicious RCU usage"}},
    {"atomic sleep", {"BUG: sleeping function called from invalid context", "scheduling while atomic", NULL}},
    {"WARN", {"WARNING:", "------------[ cut here ]", NULL}},
    {"lockup", {"soft lockup", "hard LOCKUP", "detected stalls", "self-detected stall"}},
    {"hung task", {"blocked for more than", NULL}},
    {"debug objects", {"ODEBUG:", NULL}},
    {"other bug", {"BUG:", "Oops", "Unable to handle", "Internal error"}},
    {"device references", {"unregister_netdevice: waiting", "refcount_t:", NULL}},
};
#define N_CHECKERS (sizeof kCheckers / sizeof kCheckers[0])

/* Counts reports per checker in the log lines between the marker lines
 * `from` (NULL: the start) and `to` (NULL: the end); prints each line that
 * counts. A line counts once, for the first checker it names. */
static void count_reports(const char *from, const char *to, long counts[N_CHECKERS], const char *prefix)
{
    char *log = read_kernel_log();
    memset(counts, 0, sizeof(long) * N_CHECKERS);
    int on = from == NULL, context = 0;
    for (char *line = log ? strtok(log, "\n") : NULL; line != NULL; line = strtok(NULL, "\n")) {
        if (from && strstr(line, from))
            on = 1;
        if (to && strstr(line, to))
            on = 0;
        if (!on)
            continue;
        /* The lines after a report (its backtrace) go to the console too. */
        if (context > 0) {
            context--;
            printf("    | %s\n", line);
        }
        for (size_t i = 0; i < N_CHECKERS; i++) {
            int hit = 0;
            for (int t = 0; t < 4 && kCheckers[i].texts[t]; t++)
                hit |= strstr(line, kCheckers[i].texts[t]) != NULL;
            if (hit) {
                counts[i]++;
                printf("  %s %s: %s\n", prefix, kCheckers[i].name, line);
                context = 40;
                break;
            }
        }
    }
    free(log);
}

/* Whether a line of the log after `from` contains `text`. */
static int log_has_after(const char *from, const char *text)
{
    char *log = read_kernel_log();
    int on = 0, found = 0;
    for (char *line = log ? strtok(log, "\n") : NULL; line != NULL && !found; line = strtok(NULL, "\n")) {
        if (strstr(line, from))
            on = 1;
        else if (on && strstr(line, text))
            found = 1;
    }
    free(log);
    return found;
}

static void kmsg(const char *text) { write_str("/dev/kmsg", text); }

/* ----------------------------------------------------------- kmemleak -- */

/* A suspected leak is the layer's when a frame of its allocation is in
 * module space (all modules of this guest are the layer's or veth; an
 * unloaded module's frames print as bare addresses there), names one of
 * those modules, or the task is the generator thread. */
static int leak_is_ours(const char *obj)
{
    if (strstr(obj, "[tachyx_") || strstr(obj, "[veth]") || strstr(obj, "tachyx_cpu_gene"))
        return 1;
    /* A frame is "[<ADDRESS>] SYMBOL+OFF/SIZE", ADDRESS hashed; an address
     * that no symbol covers any more prints as "0x..." in place of SYMBOL. */
    const char *p = obj;
    while ((p = strstr(p, ">] 0x")) != NULL) {
        unsigned long a = strtoul(p + 3, NULL, 16);
        if (a >= 0xbf000000ul && a < 0xc0000000ul)
            return 1;
        p += 3;
    }
    return 0;
}

/* Scans and reads the suspected leaks; returns the layer's, and those of
 * the rest of the kernel in *others. Objects must be 5 s old to be reported. */
static long kmemleak_scan(const char *prefix, long *others, const char *must_name, int *named)
{
    static char text[1 << 18];
    *others = 0;
    if (named)
        *named = 0;
    /* An object whose contents changed since the previous scan is held
     * back for one scan: two scans report every unreferenced one. */
    for (int i = 0; i < 2; i++) {
        int rc = write_str(KMEMLEAK, "scan");
        if (rc != 0) {
            check(0, "kmemleak scan", "%s", strerror(-rc));
            return -1;
        }
    }
    long n = read_file(KMEMLEAK, text, sizeof text);
    if (n < 0)
        return -1;
    long ours = 0;
    char *obj = strstr(text, "unreferenced object");
    while (obj) {
        char *next = strstr(obj + 1, "unreferenced object");
        if (next)
            next[-1] = '\0';
        int mine = leak_is_ours(obj);
        if (mine)
            ours++;
        else
            (*others)++;
        if (mine && named && must_name && strstr(obj, must_name))
            *named = 1;
        printf("  %s kmemleak (%s):\n", prefix, mine ? "the layer's" : "the kernel's");
        for (char *l = strtok(obj, "\n"); l; l = strtok(NULL, "\n"))
            printf("    %s\n", l);
        obj = next;
    }
    write_str(KMEMLEAK, "clear");
    return ours;
}

/* ------------------------------------------------------------ planted -- */

#define PLANTED_MARK "tachyx-stress: planted faults from here"

static void planted(void)
{
    kmsg(PLANTED_MARK "\n");
    if (pause_senders() != 0 || drain_backlogs() != 0)
        return;
    if (load_layer(PLANTED_DIR, "log_levels=0x1 fault_sleep_in_tick=1", "rx_dev=" RX_IF " fault_leak_clones=1") != 0)
        return;
    struct run run = {"skb", 50, 100000, REFUSE_NONE, 0};
    resume_senders();
    phase_generator("planted", &run);
    resume_senders();
    unload_layer("planted");

    long counts[N_CHECKERS];
    count_reports(PLANTED_MARK, NULL, counts, "planted, reported by");
    check(counts[2] >= 1 && log_has_after(PLANTED_MARK, "ext_timer_expired"),
          "planted sleeping allocation in the timer callback is reported, naming the callback",
          "atomic-sleep reports %ld", counts[2]);
    sleep_ms(6000);
    long others;
    int named;
    long ours = kmemleak_scan("planted", &others, "skb_clone", &named);
    check(ours >= 1 && named, "planted leaked clone is reported by kmemleak, allocated by skb_clone",
          "layer's suspects %ld, named %d", ours, named);
}

/* --------------------------------------------------------------- main -- */

/* The processors' time by kind, from /proc/stat, in clock ticks. */
static void cpu_times(long t[7])
{
    char text[512];
    memset(t, 0, sizeof(long) * 7);
    if (read_file("/proc/stat", text, sizeof text) > 0)
        sscanf(text, "cpu %ld %ld %ld %ld %ld %ld %ld", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]);
}

static void print_cpu_times(const char *what, const long a[7], const long b[7])
{
    static const char *const kName[7] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq"};
    printf("TACHYX-STRESS: %s, processor time (ticks):", what);
    for (int i = 0; i < 7; i++)
        printf(" %s %ld", kName[i], b[i] - a[i]);
    printf("\n");
}

/* The two senders' packet sockets on TX_IF, every kind of frame to send;
 * their threads are not started yet. */
static void open_senders(void)
{
    tx_ifindex = (int)if_nametoindex(TX_IF);
    for (int i = 0; i < 2; i++) {
        senders[i].cpu = i;
        senders[i].sock = socket(AF_PACKET, SOCK_RAW, 0);
        atomic_store(&senders[i].kinds, ALL_KINDS);
    }
}

static void start_senders(void)
{
    for (int i = 0; i < 2; i++)
        pthread_create(&senders[i].thread, NULL, sender_main, &senders[i]);
}

/* Frames of every kind the senders have sent. */
static unsigned long sent_all(void)
{
    unsigned long n = 0;
    for (int k = 0; k < N_KINDS; k++)
        n += sent_now(k);
    return n;
}

static int stress(int ncycles)
{
    open_senders();
    check(tx_ifindex > 0 && senders[0].sock >= 0 && senders[1].sock >= 0, "packet sockets on " TX_IF, "ifindex %d: %s",
          tx_ifindex, strerror(errno));
    if (tx_ifindex <= 0 || senders[0].sock < 0 || senders[1].sock < 0)
        return 1;
    /* Every frame the senders hand to veth must reach the hook. */
    write_str("/proc/sys/net/core/netdev_max_backlog", "100000");
    /* veth's own drops; veth1's rx_dropped also counts the frames the stack
     * drops after the hook saw them (tagged frames without a VLAN device). */
    long drops0 = net_stat(TX_IF, "tx_dropped");
    /* Scans only when asked, not by kmemleak's own thread in between. */
    write_str(KMEMLEAK, "scan=off");

    atomic_store(&want_pause, 1);
    start_senders();
    long cpu0[7], cpu1[7];
    cpu_times(cpu0);
    long t0 = now_ms();
    for (int c = 0; c < ncycles; c++)
        cycle(c);
    long t1 = now_ms();
    cpu_times(cpu1);
    print_cpu_times("the cycles", cpu0, cpu1);
    long frames = (long)sent_all();
    printf("TACHYX-STRESS: %d cycles in %ld ms, %ld frames sent (%ld per second)", ncycles, t1 - t0, frames,
           t1 > t0 ? frames * 1000 / (t1 - t0) : 0);
    for (int k = 0; k < N_KINDS; k++)
        printf(", %s %lu", kKindName[k], sent_now(k));
    printf("\n");
    long send_errors = (long)(atomic_load(&senders[0].errors) + atomic_load(&senders[1].errors));
    long drops = net_stat(TX_IF, "tx_dropped") - drops0;
    check(send_errors == 0 && drops == 0, "no frame refused by the socket or dropped by veth",
          "send errors %ld, veth drops %ld", send_errors, drops);

    /* The clean part's verdict: the checkers' reports, kmemleak. */
    long counts[N_CHECKERS];
    count_reports(NULL, NULL, counts, "reported by");
    for (size_t i = 0; i < N_CHECKERS; i++) {
        char name[64];
        snprintf(name, sizeof name, "no %s report", kCheckers[i].name);
        check(counts[i] == 0, name, "%ld lines", counts[i]);
    }
    char text[8192];
    read_file("/sys/kernel/warn_count", text, sizeof text);
    check(strtol(text, NULL, 10) == 0, "warn_count 0", "warn_count %s", text);
    read_file("/proc/lockdep_stats", text, sizeof text);
    char *dl = strstr(text, "debug_locks:");
    check(dl && strtol(dl + 12, NULL, 10) == 1, "lockdep still on (no splat turned it off)", "%s",
          dl ? dl : "no debug_locks line");
    sleep_ms(6000); /* kmemleak reports objects 5 s old */
    long others;
    long ours = kmemleak_scan("after the stress", &others, NULL, NULL);
    check(ours == 0, "kmemleak: no suspected leak of the layer or its modules", "%ld (and %ld of the kernel)", ours,
          others);
    printf("TACHYX-STRESS: kmemleak suspects of the rest of the kernel (boot included): %ld\n", others);

    planted();

    /* The senders end with the process. */
    atomic_store(&want_stop, 1);
    return 0;
}

/* The senders alone for `seconds`, no module loaded: the rate the guest
 * reaches. */
static int rate(int seconds)
{
    open_senders();
    start_senders();
    long cpu0[7], cpu1[7];
    cpu_times(cpu0);
    long t0 = now_ms();
    unsigned long n0 = sent_all();
    sleep_ms(seconds * 1000L);
    unsigned long n1 = sent_all();
    long t1 = now_ms();
    cpu_times(cpu1);
    print_cpu_times("senders alone", cpu0, cpu1);
    printf("TACHYX-STRESS: senders alone: %lu frames in %ld ms (%lu per second)\n", n1 - n0, t1 - t0,
           (n1 - n0) * 1000 / (unsigned long)(t1 - t0));
    atomic_store(&want_stop, 1);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "rate") == 0 && atoi(argv[2]) >= 1) {
        rate(atoi(argv[2]));
        return 0;
    }
    if (argc != 3 || strcmp(argv[1], "run") != 0 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: %s run CYCLES | rate SECONDS\n", argv[0]);
        return 2;
    }
    stress(atoi(argv[2]));
    printf("COUNTS %d %d\n", passed, failed);
    return failed != 0;
}
