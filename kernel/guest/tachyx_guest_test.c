// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * The guest's test program (a static binary of the guest's architecture),
 * run by the guest's init, or itself the init of a guest without a shell.
 *
 *   tachyx_guest_test run [reduced]
 *        the scenario, with the modules loaded. Full layer: an analyzer run
 *        over STREAM packets sent on veth0 (plain and double-tagged) and
 *        received by the service module on veth1; CPU generator runs started
 *        by a STREAM packet (socket-buffer and fast-buffer templates) whose
 *        clones the counting device counts; a hardware-generator start; the
 *        disables. Reduced layer: the parser's results and the stored
 *        overhead for plain, double-tagged, switch-tagged, other-flow,
 *        signature-less and truncated frames; the fixed results of the
 *        other functions; the hardware-generator start; the refused CPU
 *        generator start; a socket buffer in a list.
 *   tachyx_guest_test measure SECONDS
 *        after the full scenario, in a guest at native speed: the CPU
 *        generator's packets per second and its pacing at 100 Mbit/s and
 *        1 Gbit/s (runs of SECONDS), and pktgen's on the same counting device,
 *        printed as "MEASURE" lines.
 *   tachyx_guest_test log [reduced]
 *        after the modules are unloaded: the kernel log holds the layer's
 *        lines in order, and no warning, oops or bug.
 *   as the init (process 1, see guest_init)
 *        mounts, loads the modules, makes the veth pair, runs both parts and
 *        powers off; /lib/tachyx/scenario names the layer ("full" or
 *        "reduced").
 *
 * Each check prints "ok" or "FAIL" with its name; the last line is
 * "COUNTS PASSED FAILED". Waits poll with generous deadlines and compare
 * counts, never times.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "guest_util.h"

#define TX_IF "veth0"
#define TX_DEV_NAME "tachyxtx0"
#define OVERHEAD 24u

/* ------------------------------------------------------------- control */

static long get(const struct result *r, const char *key) { return kv_get(r->text, key); }

/* Polls until key reads want; returns the last value read. */
static long wait_for(const char *key, long want, long deadline_ms) { return wait_value(key, want, 0, deadline_ms, 20); }

static int thread_present(void)
{
    DIR *d = opendir("/proc");
    struct dirent *e;
    int found = 0;
    while (d && (e = readdir(d)) != NULL) {
        char path[300], comm[64];
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        if (read_file(path, comm, sizeof comm) >= 0 && strncmp(comm, "tachyx_cpu_gene", 15) == 0)
            found = 1;
    }
    if (d)
        closedir(d);
    return found;
}

/* -------------------------------------------------------------- frames */

enum { PAYLOAD_STREAM, PAYLOAD_OTHER };

/* A frame to send: the test flow's UDP packet in Ethernet, with two VLAN
 * tags (802.1ad outside 802.1Q) when tagged, a 4-byte switch tag after the
 * addresses when switch_tag, cut to `cut` bytes when that is not 0. */
struct frame_spec {
    int tagged;
    int switch_tag;
    uint16_t dport;
    int payload;
    uint32_t copies;
    uint32_t kbps;
    size_t cut;
};

/* Switch-tag bytes: below 0x600 as a type, so the stack takes the frame for
 * an 802.3 one and leaves it alone. */
static const uint8_t kSwitchTag[4] = {0x00, 0x01, 0x00, 0x02};

/* Writes the frame; returns its length. */
static size_t build_spec(uint8_t *f, const struct frame_spec *fs)
{
    static const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    static const uint8_t src_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    size_t n = 0;
    const int tagged = fs->tagged;
    const uint16_t dport = fs->dport;
    const int payload = fs->payload;
    memcpy(f, dst_mac, 6);
    memcpy(f + 6, src_mac, 6);
    n = 12;
    if (fs->switch_tag) {
        memcpy(f + n, kSwitchTag, sizeof kSwitchTag);
        n += sizeof kSwitchTag;
    }
    if (tagged) {
        n += put16(f + n, 0x88a8);
        n += put16(f + n, 100);
        n += put16(f + n, 0x8100);
        n += put16(f + n, 200);
    }
    n += put16(f + n, 0x0800);

    uint8_t *ip = f + n;
    put_flow_ipv4(ip);

    uint8_t *udp = ip + 20;
    put16(udp, SRC_PORT);
    put16(udp + 2, dport);
    put16(udp + 4, 8 + PAYLOAD_BYTES);
    put16(udp + 6, 0);

    uint8_t *pl = udp + 8;
    memset(pl, 0, PAYLOAD_BYTES);
    memcpy(pl, payload == PAYLOAD_STREAM ? "STREAM........." : "NOTSTREAM......", 15);
    put32(pl + 16, fs->copies);
    put32(pl + 20, fs->kbps);
    n += 20 + 8 + PAYLOAD_BYTES;
    return fs->cut != 0 && fs->cut < n ? fs->cut : n;
}

static int tx_sock = -1;
static int tx_ifindex;

static int send_spec(int count, const struct frame_spec *fs)
{
    uint8_t f[256];
    size_t len = build_spec(f, fs);
    struct sockaddr_ll to = packet_to(tx_ifindex, f);
    for (int i = 0; i < count; i++) {
        if (sendto(tx_sock, f, len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)len) {
            printf("sendto: %s\n", strerror(errno));
            return -1;
        }
    }
    return (int)len;
}

static int send_frames(int count, int tagged, uint16_t dport, int payload, uint32_t copies, uint32_t kbps)
{
    struct frame_spec fs = {tagged, 0, dport, payload, copies, kbps, 0};
    return send_spec(count, &fs);
}

/* ------------------------------------------------------------ scenario */

static const size_t kPlain = 14 + 20 + 8 + PAYLOAD_BYTES; /* 106 */
static const size_t kTagged = kPlain + 8;                 /* 114 */

static void analyzer_run(void)
{
    ctl("reset");
    set_state(0);
    int rc = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    check(rc == 0, "analyzer enable", "rc %d", rc);
    rc = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    check(rc == -1, "second analyzer enable refused", "rc %d", rc);

    /* Idle: nothing is taken. */
    send_frames(3, 0, DST_PORT, PAYLOAD_STREAM, 0, 0);
    long seen = wait_for("rx_seen", 3, 10000);
    check(seen == 3 && value("rx_not_taken") == 3 && value("rx_packets") == 0, "idle service takes no frame",
          "rx_seen %ld rx_not_taken %ld rx_packets %ld", seen, value("rx_not_taken"), value("rx_packets"));

    set_state(3);
    send_frames(20, 0, DST_PORT, PAYLOAD_STREAM, 0, 0);
    send_frames(10, 1, DST_PORT, PAYLOAD_STREAM, 0, 0);
    send_frames(5, 0, DST_PORT + 1, PAYLOAD_STREAM, 0, 0); /* another flow */
    send_frames(5, 0, DST_PORT, PAYLOAD_OTHER, 0, 0);      /* the flow, not STREAM */
    seen = wait_for("rx_seen", 3 + 40, 10000);
    check(seen == 43, "every frame reached the receive hook", "rx_seen %ld", seen);

    struct result r;
    read_result(&r);
    check(get(&r, "rx_packets") == 30, "analyzer counts plain and double-tagged STREAM packets", "rx_packets %ld",
          get(&r, "rx_packets"));
    long bytes = (long)(20 * kPlain + 10 * kTagged);
    check(get(&r, "rx_bytes") == bytes, "analyzer bytes", "rx_bytes %ld, want %ld", get(&r, "rx_bytes"), bytes);
    check(get(&r, "rx_taken") == 30 && get(&r, "rx_not_taken") == 3 + 10 && get(&r, "rx_err") == 0,
          "frames of other flows and other payloads are not taken", "taken %ld not_taken %ld err %ld",
          get(&r, "rx_taken"), get(&r, "rx_not_taken"), get(&r, "rx_err"));
    check(get(&r, "overhead") == (long)(14 + 28 + OVERHEAD), "overhead of the last matching frame", "overhead %ld",
          get(&r, "overhead"));
    check(get(&r, "running") == 0 && get(&r, "tx_discards") == 0, "no generator during the analyzer run",
          "running %ld tx_discards %ld", get(&r, "running"), get(&r, "tx_discards"));

    set_state(0);
    rc = ctl("analyzer_disable");
    check(rc == 0, "analyzer disable", "rc %d", rc);
    read_result(&r);
    check(get(&r, "rx_packets") == 0 && get(&r, "rx_bytes") == 0 && get(&r, "rx_time_usec") == 0,
          "analyzer disable clears the counters", "%s", r.text);
    rc = ctl("analyzer_disable");
    check(rc == -1, "second analyzer disable refused", "rc %d", rc);
}

/* One CPU generator run started by a STREAM packet: the clones reach the
 * counting device, exactly copies of them with the template's bytes. */
static void generator_run(const char *kind, uint32_t copies, uint32_t kbps, int watch_running)
{
    char name[96];
    ctl("reset");
    ctl("rx_kind %s", kind);
    ctl("txdev 1");
    long refs = value("dev_refcnt");
    long ticks0 = value("timer_ticks");
    set_state(1);
    send_frames(1, 0, DST_PORT, PAYLOAD_STREAM, copies, kbps);
    long state = wait_for("state", 2, 10000);
    snprintf(name, sizeof name, "%s template: STREAM packet starts the CPU generator", kind);
    check(state == 2 && value("cpu_generator") == 1 && value("rx_taken") == 1, name,
          "state %ld cpu_generator %ld rx_taken %ld", state, value("cpu_generator"), value("rx_taken"));

    if (watch_running) {
        struct result r;
        read_result(&r);
        check(get(&r, "running") == 1, "generator running", "running %ld", get(&r, "running"));
        check(get(&r, "dev_refcnt") == refs + 1, "generator holds one device reference", "refcnt %ld, before %ld",
              get(&r, "dev_refcnt"), refs);
        check(thread_present(), "generator thread exists", "no tachyx_cpu_gene task");
        int rc = ctl("generator_disable");
        check(rc == -1, "disable during the run refused", "rc %d", rc);
    }

    long running = wait_for("running", 0, 120000);
    long count = wait_for("tx_count", (long)copies, 10000);
    struct result r;
    read_result(&r);
    snprintf(name, sizeof name, "%s template: exact clone count on the transmit device", kind);
    check(running == 0 && count == (long)copies, name, "running %ld tx_count %ld want %u", running, count, copies);
    snprintf(name, sizeof name, "%s template: clone bytes", kind);
    check(get(&r, "tx_bytes") == (long)(copies * kPlain), name, "tx_bytes %ld want %ld", get(&r, "tx_bytes"),
          (long)(copies * kPlain));
    long fkb_clones = strcmp(kind, "fkb") == 0 ? (long)copies : 0;
    snprintf(name, sizeof name, "%s template: clone kind", kind);
    check(get(&r, "tx_fkb") == fkb_clones, name, "tx_fkb %ld want %ld", get(&r, "tx_fkb"), fkb_clones);
    check(get(&r, "tx_discards") == 0 && get(&r, "rx_err") == 0, "no refusals or receive errors",
          "tx_discards %ld rx_err %ld", get(&r, "tx_discards"), get(&r, "rx_err"));
    check(get(&r, "timer_ticks") > ticks0, "the timer ticked during the run", "ticks %ld before %ld",
          get(&r, "timer_ticks"), ticks0);
    /* Only the template is left: a fast-buffer master and its data block. */
    long live = strcmp(kind, "fkb") == 0 ? 2 : 0;
    check(get(&r, "fkb_live") == live, "only the template's fast buffers are held", "fkb_live %ld want %ld",
          get(&r, "fkb_live"), live);

    int rc = ctl("generator_disable");
    check(rc == 0, "generator disable after the run", "rc %d", rc);
    read_result(&r);
    check(get(&r, "dev_refcnt") == refs, "disable gives the device reference back", "refcnt %ld want %ld",
          get(&r, "dev_refcnt"), refs);
    check(get(&r, "fkb_live") == 0, "disable releases the template", "fkb_live %ld", get(&r, "fkb_live"));
    long t1 = get(&r, "timer_ticks");
    sleep_ms(50);
    long t2 = value("timer_ticks");
    check(t1 == t2, "no tick after disable", "ticks %ld then %ld", t1, t2);
    rc = ctl("generator_disable");
    check(rc == -1, "second generator disable refused", "rc %d", rc);
    set_state(0);
    ctl("rx_kind skb");
}

static void hardware_run(void)
{
    ctl("reset");
    ctl("txdev 0");
    set_state(1);
    send_frames(1, 0, DST_PORT, PAYLOAD_STREAM, 77, 5000);
    long calls = wait_for("hw_calls", 1, 10000);
    struct result r;
    read_result(&r);
    check(calls == 1 && get(&r, "hw_kbps") == 5000 && get(&r, "hw_copies") == 77 && get(&r, "hw_burst") == 2000 &&
              get(&r, "hw_total_length") == (long)(kPlain + OVERHEAD),
          "STREAM packet without a transmit device starts the hardware generator", "%s", r.text);
    check(get(&r, "state") == 2 && get(&r, "cpu_generator") == 0 && get(&r, "rx_hw_done") == 1 &&
              get(&r, "tx_count") == 0 && get(&r, "running") == 0,
          "hardware start: state, no CPU generator", "%s", r.text);
    set_state(0);
    ctl("txdev 1");
}

/* Opens the packet socket on the sending end of the veth pair. */
static int open_tx(void)
{
    /* One processor sends everything, so frames reach the receive hook in
     * the order they were sent. */
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    tx_sock = socket(AF_PACKET, SOCK_RAW, 0);
    tx_ifindex = (int)if_nametoindex(TX_IF);
    check(tx_sock >= 0 && tx_ifindex > 0, "packet socket on " TX_IF, "socket %d ifindex %d: %s", tx_sock, tx_ifindex,
          strerror(errno));
    return tx_sock >= 0 && tx_ifindex > 0 ? 0 : 1;
}

/* -------------------------------------------------------- measurement */

/* The generator's speed and pacing inside the kernel, for a guest at native
 * speed (hardware virtualisation): figures are printed as "MEASURE" lines;
 * the checks are only that every packet was sent. Run after the scenario,
 * with `seconds` the length of each paced run. */

/* The last "CPU Generator: hzCounter N/2500" line of the log: N, or -1. */
static long last_hz_counter(void)
{
    int size = klogctl(10, NULL, 0);
    char *buf = size > 0 ? malloc((size_t)size + 1) : NULL;
    int n = buf ? klogctl(3, buf, size) : -1;
    long hz = -1;
    if (n > 0) {
        buf[n] = '\0';
        for (char *p = buf; (p = strstr(p, "CPU Generator: hzCounter ")) != NULL; p++)
            hz = strtol(p + 25, NULL, 10);
    }
    free(buf);
    return hz;
}

static void measure_generator(const char *name, uint32_t kbps, uint32_t copies)
{
    char what[128];
    ctl("reset");
    ctl("rx_kind skb");
    ctl("txdev 1");
    ctl("timing 1");
    long t0 = now_ms();
    set_state(1);
    send_frames(1, 0, DST_PORT, PAYLOAD_STREAM, copies, kbps);
    long state = wait_for("state", 2, 10000);
    long running = wait_for("running", 0, 600000);
    long count = wait_for("tx_count", (long)copies, 10000);
    struct result r;
    read_result(&r);
    int rc = ctl("generator_disable");
    long elapsed_ms = now_ms() - t0;
    long hz = last_hz_counter();
    ctl("timing 0");
    set_state(0);
    snprintf(what, sizeof what, "measure %s: every packet sent", name);
    check(state == 2 && running == 0 && count == (long)copies && rc == 0 && get(&r, "tx_discards") == 0, what,
          "state %ld running %ld tx_count %ld of %u, disable %d; %s", state, running, count, copies, rc, r.text);
    double span_s = (double)get(&r, "tx_span_ns") / 1e9;
    printf("MEASURE layer %s: kbps %u, %ld packets of %zu bytes in %.3f s: %.0f packets/s; per 400 us timer period: "
           "largest %ld, smallest %ld over %ld periods that sent (a tick's tokens pay for %.1f); largest 400 us window "
           "%ld; ticks "
           "processed %ld in %.3f s: %.0f/s of 2500\n",
           name, kbps, count, kPlain, span_s, span_s > 0 ? (double)count / span_s : 0.0, get(&r, "tx_tick_max"),
           get(&r, "tx_tick_min"), get(&r, "tx_ticks"), (double)kbps * 125.0 / 2500.0 / (double)(kPlain + OVERHEAD),
           get(&r, "tx_window_max"), hz, (double)elapsed_ms / 1000.0,
           elapsed_ms > 0 ? (double)hz * 1000.0 / (double)elapsed_ms : 0.0);
}

#define PKTGEN_DIR "/proc/net/pktgen/"

/* One pktgen command: a line, as its files read them. */
static int pg_write(const char *path, const char *cmd)
{
    char line[96];
    snprintf(line, sizeof line, "%s\n", cmd);
    return write_str(path, line);
}

/* pktgen on the same counting device, the same frame length; rate_mbps 0
 * for as fast as it goes. */
static void measure_pktgen(const char *name, unsigned rate_mbps, uint32_t count)
{
    char what[128], cmd[64], text[1024];
    snprintf(what, sizeof what, "measure pktgen %s: configured", name);
    int err = pg_write(PKTGEN_DIR "kpktgend_0", "rem_device_all");
    err = err ? err : pg_write(PKTGEN_DIR "kpktgend_0", "add_device " TX_DEV_NAME);
    snprintf(cmd, sizeof cmd, "count %u", count);
    err = err ? err : pg_write(PKTGEN_DIR TX_DEV_NAME, cmd);
    err = err ? err : pg_write(PKTGEN_DIR TX_DEV_NAME, "clone_skb 1000000");
    snprintf(cmd, sizeof cmd, "pkt_size %zu", kPlain);
    err = err ? err : pg_write(PKTGEN_DIR TX_DEV_NAME, cmd);
    if (rate_mbps) {
        snprintf(cmd, sizeof cmd, "rate %u", rate_mbps);
        err = err ? err : pg_write(PKTGEN_DIR TX_DEV_NAME, cmd);
    } else {
        err = err ? err : pg_write(PKTGEN_DIR TX_DEV_NAME, "delay 0");
    }
    check(err == 0, what, "%s", strerror(-err));
    if (err)
        return;
    ctl("reset");
    ctl("timing 1");
    err = pg_write(PKTGEN_DIR "pgctrl", "start"); /* returns when done */
    ctl("timing 0");
    struct result r;
    read_result(&r);
    read_file(PKTGEN_DIR TX_DEV_NAME, text, sizeof text);
    const char *pps = strstr(text, "pps");
    while (pps && pps > text && pps[-1] >= '0' && pps[-1] <= '9')
        pps--;
    snprintf(what, sizeof what, "measure pktgen %s: every packet sent", name);
    check(err == 0 && get(&r, "tx_count") == (long)count, what, "start %d, tx_count %ld of %u", err,
          get(&r, "tx_count"), count);
    double span_s = (double)get(&r, "tx_span_ns") / 1e9;
    /* pktgen paces by its own clock (its rate counts the frame without the
     * PHY overhead); the layer's timer is stopped, so there are no periods. */
    printf("MEASURE pktgen %s: %ld packets of %zu bytes in %.3f s: %.0f packets/s (pktgen: %.*s); largest 400 us "
           "window %ld\n",
           name, get(&r, "tx_count"), kPlain, span_s, span_s > 0 ? (double)get(&r, "tx_count") / span_s : 0.0,
           pps ? (int)strcspn(pps, " \n") : 1, pps ? pps : "?", get(&r, "tx_window_max"));
    pg_write(PKTGEN_DIR "kpktgend_0", "rem_device_all");
}

static int link_set(const char *name, int up);

static void measure(double seconds)
{
    if (open_tx() != 0)
        return;
    /* Packets per second of the tick's work: a rate no tick can spend. */
    measure_generator("unpaced", 30000000, (uint32_t)(500000 * seconds));
    const uint32_t per_s_100m = (uint32_t)(100e6 / 8 / (double)(kPlain + OVERHEAD));
    measure_generator("100 Mbit/s", 100000, (uint32_t)(per_s_100m * seconds));
    measure_generator("1 Gbit/s", 1000000, (uint32_t)(per_s_100m * 10 * seconds));
    /* pktgen needs the device up; the stack has nothing to send on it. */
    int err = link_set(TX_DEV_NAME, 1);
    check(err == 0, "counting device up for pktgen", "%s", strerror(-err));
    if (err == 0) {
        measure_pktgen("unpaced", 0, (uint32_t)(500000 * seconds));
        measure_pktgen("100 Mbit/s", 100, (uint32_t)(per_s_100m * seconds));
        measure_pktgen("1 Gbit/s", 1000, (uint32_t)(per_s_100m * 10 * seconds));
        link_set(TX_DEV_NAME, 0);
    }
}

/* ------------------------------------------------------ reduced layer */

/* Frames of the reduced layer's parser runs, in state 3. Each row follows
 * the one before, so a frame that must not store the overhead comes after
 * one that stored a different value. */
struct parser_case {
    const char *name;
    struct frame_spec frame;
    unsigned l2; /* link-header kind handed to the parser */
    int count;
    int taken;     /* 1: every frame gives 1 (released), 0: every one 0 */
    long overhead; /* tachyx_g.overhead afterwards */
};

#define STREAM_FRAME(tagged, sw, dport, cut)                                                                           \
    {                                                                                                                  \
        tagged, sw, dport, PAYLOAD_STREAM, 0, 0, cut                                                                   \
    }
static const struct parser_case kParserCases[] = {
    {"plain STREAM", STREAM_FRAME(0, 0, DST_PORT, 0), 0, 5, 1, 14 + 28 + OVERHEAD},
    {"double-tagged STREAM", STREAM_FRAME(1, 0, DST_PORT, 0), 0, 5, 1, 22 + 28 + OVERHEAD},
    {"another flow", STREAM_FRAME(0, 0, DST_PORT + 1, 0), 0, 3, 0, 22 + 28 + OVERHEAD},
    {"switch-tagged STREAM", STREAM_FRAME(0, 1, DST_PORT, 0), 1, 4, 1, 18 + 28 + OVERHEAD - 4},
    {"double-tagged, no signature", {1, 0, DST_PORT, PAYLOAD_OTHER, 0, 0, 0}, 0, 3, 0, 22 + 28 + OVERHEAD},
    {"truncated in the signature", STREAM_FRAME(0, 0, DST_PORT, 14 + 28 + 10), 0, 2, 0, 14 + 28 + OVERHEAD},
    {"double-tagged, truncated in the IPv4 header", STREAM_FRAME(1, 0, DST_PORT, 22 + 18), 0, 2, 0, 14 + 28 + OVERHEAD},
};

static void reduced_parser_runs(void)
{
    ctl("reset");
    set_state(3);
    /* The reduced analyzer enable returns 0 and leaves the flow key alone:
     * the flow's frames do not match. */
    int rc = ctl("analyzer_enable %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    check(rc == 0, "reduced analyzer enable returns 0", "rc %d", rc);
    send_frames(2, 0, DST_PORT, PAYLOAD_STREAM, 0, 0);
    long seen = wait_for("rx_seen", 2, 10000);
    struct result r;
    read_result(&r);
    check(seen == 2 && get(&r, "rx_not_taken") == 2 && get(&r, "overhead") == 0,
          "the flow key stays unset after the reduced analyzer enable", "%s", r.text);

    rc = ctl("flow %u %u %u %u", SRC_ADDR, SRC_PORT, DST_ADDR, DST_PORT);
    check(rc == 0, "service core writes the flow key", "rc %d", rc);
    long total_taken = 0;
    for (size_t i = 0; i < sizeof kParserCases / sizeof kParserCases[0]; i++) {
        const struct parser_case *c = &kParserCases[i];
        char name[128];
        ctl("reset");
        ctl("l2 %u", c->l2);
        send_spec(c->count, &c->frame);
        seen = wait_for("rx_seen", c->count, 10000);
        read_result(&r);
        long want_taken = c->taken ? c->count : 0;
        snprintf(name, sizeof name, "%s: parser results", c->name);
        check(seen == c->count && get(&r, "rx_taken") == want_taken &&
                  get(&r, "rx_not_taken") == c->count - want_taken && get(&r, "rx_err") == 0 &&
                  get(&r, "rx_last_rc") == c->taken,
              name, "%s", r.text);
        snprintf(name, sizeof name, "%s: overhead", c->name);
        check(get(&r, "overhead") == c->overhead, name, "overhead %ld want %ld", get(&r, "overhead"), c->overhead);
        total_taken += want_taken;
    }
    ctl("l2 0");
    read_result(&r);
    check(get(&r, "get_rc") == 0 && get(&r, "rx_packets") == 0 && get(&r, "rx_bytes") == 0 &&
              get(&r, "rx_time_usec") == 0 && get(&r, "running") == 0 && get(&r, "tx_discards") == 0,
          "the reduced result is all zeros after counted frames", "%ld frames taken; %s", total_taken, r.text);
    int rcs[3] = {ctl("analyzer_disable"), ctl("analyzer_disable"), ctl("generator_disable")};
    check(rcs[0] == 0 && rcs[1] == 0 && rcs[2] == 0, "reduced disables return 0 without an enable",
          "analyzer %d, again %d, generator %d", rcs[0], rcs[1], rcs[2]);
    set_state(0);
}

/* One STREAM packet in state 1 with the reduced layer. */
static void reduced_start(const char *name, int txdev, int as_list, int switch_tag, uint32_t copies, uint32_t kbps)
{
    ctl("reset");
    ctl("txdev %d", txdev);
    ctl("l2 %d", switch_tag ? 1 : 0);
    set_state(1);
    if (as_list)
        ctl("list 1");
    struct frame_spec fs = {0, switch_tag, DST_PORT, PAYLOAD_STREAM, copies, kbps, 0};
    send_spec(1, &fs);
    long seen = wait_for("rx_seen", 1, 10000);
    struct result r;
    read_result(&r);
    char what[128];
    if (!txdev) {
        /* The hardware generator gets the exact record. */
        snprintf(what, sizeof what, "%s: hardware generator record", name);
        check(seen == 1 && get(&r, "hw_calls") == 1 && get(&r, "hw_kbps") == (long)kbps &&
                  get(&r, "hw_copies") == (long)copies && get(&r, "hw_burst") == 2000 &&
                  get(&r, "hw_total_length") == (long)(kPlain + OVERHEAD),
              what, "%s", r.text);
        snprintf(what, sizeof what, "%s: result and state", name);
        if (as_list)
            check(get(&r, "rx_last_rc") == -1 && get(&r, "rx_err") == 1 && get(&r, "rx_hw_done") == 0 &&
                      get(&r, "state") == 2 && get(&r, "cpu_generator") == 0,
                  what, "%s", r.text);
        else
            check(get(&r, "rx_last_rc") == 1 && get(&r, "rx_hw_done") == 1 && get(&r, "rx_err") == 0 &&
                      get(&r, "state") == 2 && get(&r, "cpu_generator") == 0,
                  what, "%s", r.text);
    } else {
        /* The CPU generator start fails: result 0, the frame stays the
         * caller's, without its switch tag. */
        snprintf(what, sizeof what, "%s: refused", name);
        check(seen == 1 && get(&r, "rx_last_rc") == 0 && get(&r, "rx_not_taken") == 1 && get(&r, "hw_calls") == 0 &&
                  get(&r, "tx_count") == 0 && get(&r, "state") == 2 && get(&r, "cpu_generator") == 1,
              what, "%s", r.text);
        snprintf(what, sizeof what, "%s: the frame left without its switch tag", name);
        check(get(&r, "rx_last_len") == (long)kPlain, what, "length %ld want %zu", get(&r, "rx_last_len"), kPlain);
    }
    /* State 2: the gate turns the next matching frame away. */
    ctl("l2 0");
    send_frames(1, 0, DST_PORT, PAYLOAD_STREAM, copies, kbps);
    seen = wait_for("rx_seen", 2, 10000);
    read_result(&r);
    snprintf(what, sizeof what, "%s: the next frame is turned away in state 2", name);
    check(seen == 2 && get(&r, "rx_last_rc") == 0 && get(&r, "hw_calls") == (txdev ? 0 : 1), what, "%s", r.text);
    set_state(0);
    ctl("txdev 1");
}

/* Opens the packet socket and checks the service as loaded. */
static int scenario_setup(int reduced)
{
    if (open_tx() != 0)
        return 1;
    struct result r;
    read_result(&r);
    if (reduced) {
        check(get(&r, "get_rc") == 0 && get(&r, "state") == 0 && get(&r, "timers") == 0 && get(&r, "running") == 0,
              "service loaded: reduced layer constructed, no timer", "%s", r.text);
        check(!thread_present(), "no generator thread in the reduced layer", "a tachyx_cpu_gene task runs");
    } else {
        check(get(&r, "get_rc") == 0 && get(&r, "state") == 0 && get(&r, "timers") == 1 && get(&r, "running") == 0,
              "service loaded: layer constructed, one timer allocated", "%s", r.text);
        check(thread_present(), "generator thread started at construction", "no tachyx_cpu_gene task");
    }
    return 0;
}

static int scenario(int reduced)
{
    if (scenario_setup(reduced) != 0)
        return 1;
    if (reduced) {
        reduced_parser_runs();
        reduced_start("STREAM without a device", 0, 0, 0, 77, 5000);
        reduced_start("switch-tagged STREAM with a device", 1, 0, 1, 300, 2000);
        reduced_start("STREAM in a socket buffer list", 0, 1, 0, 5, 100);
    } else {
        analyzer_run();
        generator_run("skb", 2000, 1000, 1);
        generator_run("fkb", 200, 100000, 0);
        hardware_run();
    }
    return 0;
}

/* ----------------------------------------------------------- log check */

/* Matches a log line against a pattern in which "%d" stands for a decimal
 * number and everything else is literal. */
static int line_matches(const char *line, const char *pat)
{
    while (*pat) {
        if (pat[0] == '%' && pat[1] == 'd') {
            if (*line < '0' || *line > '9')
                return 0;
            while (*line >= '0' && *line <= '9')
                line++;
            pat += 2;
        } else if (*line++ != *pat++) {
            return 0;
        }
    }
    return *line == '\0';
}

#define ERR_HEAD "\033[0;33;41m[ERROR tachyx] "
#define INF_HEAD "\033[0;32m[INF tachyx] "
#define DBG_HEAD "\033[0;35m[DBG tachyx] "
#define RESET "\033[0m"

/* The layer's lines, in the order the full scenario makes them. */
static const char *const kExpected[] = {
    "Allocated EXT_TIMER number 0",
    "Tachyx CPU Layer Initialized",
    DBG_HEAD "tachyx_cpu_analyzer_enable: Packet Analyzer: START",
    ERR_HEAD "tachyx_cpu_analyzer_enable,%d: CPU Analyzer is already enabled" RESET,
    DBG_HEAD "tachyx_parser: length 106, payload_offset 42, overhead 66, phy_overhead 24",
    DBG_HEAD "tachyx_parser: length 114, payload_offset 50, overhead 74, phy_overhead 24",
    DBG_HEAD "tachyx_cpu_get_result: running 0, rx_packets 30, rx_bytes 3260, rx_time_usec %d, tx_packets 0, "
             "tx_discards 0" RESET,
    DBG_HEAD "tachyx_cpu_analyzer_disable: Packet Analyzer: STOP",
    ERR_HEAD "tachyx_cpu_analyzer_disable,%d: CPU Analyzer is not enabled" RESET,
    DBG_HEAD "tachyx_parser: dev " TX_DEV_NAME ", kbps 1000, copies 2000, zel_tag_length 0, total_length 130",
    DBG_HEAD "tachyx_cpu_generator_enable: Generator: kbps 1000, HZ 2500, tokens 50, bucketSize 2050",
    INF_HEAD "tachyx_cpu_generator_enable: EXT_TIMER 0: START" RESET,
    ERR_HEAD "tachyx_cpu_generator_disable,%d: CPU Generator is still enabled" RESET,
    INF_HEAD "tachyx_cpu_generator_disable: EXT_TIMER 0: STOP" RESET,
    "CPU Generator: hzCounter %d/2500, txLoss 0",
    ERR_HEAD "tachyx_cpu_generator_disable,%d: CPU Generator is not enabled" RESET,
    DBG_HEAD "tachyx_parser: dev " TX_DEV_NAME ", kbps 100000, copies 200, zel_tag_length 0, total_length 130",
    DBG_HEAD "tachyx_cpu_generator_enable: Generator: kbps 100000, HZ 2500, tokens 5000, bucketSize 7000",
    INF_HEAD "tachyx_cpu_generator_enable: EXT_TIMER 0: START" RESET,
    INF_HEAD "tachyx_cpu_generator_disable: EXT_TIMER 0: STOP" RESET,
    "CPU Generator: hzCounter %d/2500, txLoss 0",
    DBG_HEAD "tachyx_parser: dev (null), kbps 5000, copies 77, zel_tag_length 0, total_length 130",
    "kthread_should_stop detected on tachyx_cpu_generator_thread",
    "tachyx_svc: unloaded",
    "tachyx_plat: unloaded, %d timer ticks",
};

/* The reduced scenario's: only the parser logs. */
static const char *const kExpectedReduced[] = {
    DBG_HEAD "tachyx_parser: length 106, payload_offset 42, overhead 66, phy_overhead 24",
    DBG_HEAD "tachyx_parser: length 114, payload_offset 50, overhead 74, phy_overhead 24",
    DBG_HEAD "tachyx_parser: length 110, payload_offset 46, overhead 66, phy_overhead 24",
    DBG_HEAD "tachyx_parser: length 114, payload_offset 50, overhead 74, phy_overhead 24",
    DBG_HEAD "tachyx_parser: length 52, payload_offset 42, overhead 66, phy_overhead 24",
    DBG_HEAD "tachyx_parser: dev (null), kbps 5000, copies 77, zel_tag_length 0, total_length 130",
    DBG_HEAD "tachyx_parser: dev " TX_DEV_NAME ", kbps 2000, copies 300, zel_tag_length 4, total_length 130",
    ERR_HEAD "tachyx_parser,%d: Could not tachyx_cpu_generator_enable" RESET,
    DBG_HEAD "tachyx_parser: dev (null), kbps 100, copies 5, zel_tag_length 0, total_length 130",
    ERR_HEAD "tachyx_parser,%d: Could not tachyx_complete_packet" RESET,
    "tachyx_svc: unloaded",
    "tachyx_plat: unloaded, 0 timer ticks",
};

/* Texts that must appear on no line of the log. */
static const char *const kForbidden[] = {
    "WARNING",          "BUG:",           "BUG at",         "Oops",       "scheduling while atomic",
    "Unable to handle", "Internal error", "Call trace",     "Backtrace",  "unregister_netdevice: waiting",
    "still allocated",  "Could not",      "Invalid STREAM", "refcount_t",
};

/* The reduced layer's: the parser's two refusals are expected, and nothing
 * of a timer, a thread or a generator run may show. */
static const char *const kForbiddenReduced[] = {
    "WARNING",
    "BUG:",
    "BUG at",
    "Oops",
    "scheduling while atomic",
    "Unable to handle",
    "Internal error",
    "Call trace",
    "Backtrace",
    "unregister_netdevice: waiting",
    "still allocated",
    "Invalid STREAM",
    "refcount_t",
    "EXT_TIMER",
    "Tachyx CPU Layer",
    "CPU Generator",
    "kthread_should_stop",
};

struct log_expectation {
    const char *const *expected;
    size_t nexpected;
    const char *const *forbidden;
    size_t nforbidden;
    const char *first; /* the layer's first line, to prove the log reaches back */
    int stop_lines;    /* thread stop lines at unload */
    int refusals;      /* "Could not" lines */
    int parser_only;   /* every line of the layer's registry is the parser's */
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))
static const struct log_expectation kLogFull = {
    kExpected, COUNT(kExpected), kForbidden, COUNT(kForbidden), "Allocated EXT_TIMER", 1, 0, 0,
};
static const struct log_expectation kLogReduced = {
    kExpectedReduced,
    COUNT(kExpectedReduced),
    kForbiddenReduced,
    COUNT(kForbiddenReduced),
    DBG_HEAD "tachyx_parser: ",
    0,
    2,
    1,
};

static int log_check(const struct log_expectation *x)
{
    int size = klogctl(10, NULL, 0);
    if (size <= 0)
        size = 1 << 20;
    char *buf = malloc((size_t)size + 1);
    int n = buf ? klogctl(3, buf, size) : -1;
    check(n > 0, "kernel log read", "klogctl: %s", strerror(errno));
    if (n <= 0)
        return 1;
    buf[n] = '\0';

    size_t next = 0;
    int forbidden_hits = 0, stop_lines = 0, first_seen = 0, refusals = 0, foreign = 0;
    for (char *line = strtok(buf, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        /* Strip the "<level>" and "[time] " prefixes. */
        if (line[0] == '<') {
            char *e = strchr(line, '>');
            if (e)
                line = e + 1;
        }
        if (line[0] == '[') {
            char *e = strstr(line, "] ");
            if (e)
                line = e + 2;
        }
        if (strncmp(line, x->first, strlen(x->first)) == 0)
            first_seen = 1;
        for (size_t i = 0; i < x->nforbidden; i++) {
            if (strstr(line, x->forbidden[i]) != NULL) {
                forbidden_hits++;
                printf("  forbidden: %s\n", line);
            }
        }
        if (strcmp(line, "kthread_should_stop detected on tachyx_cpu_generator_thread") == 0)
            stop_lines++;
        if (strstr(line, "Could not") != NULL)
            refusals++;
        if (x->parser_only && strstr(line, " tachyx] ") != NULL && strstr(line, " tachyx] tachyx_parser") == NULL) {
            foreign++;
            printf("  not the parser's: %s\n", line);
        }
        if (next < x->nexpected && line_matches(line, x->expected[next]))
            next++;
    }
    free(buf);
    check(first_seen, "the log reaches back to the layer's first line", "log buffer too small");
    check(next == x->nexpected, "the layer's lines, in order", "missing from line %zu on: %s", next,
          next < x->nexpected ? x->expected[next] : "");
    check(stop_lines == x->stop_lines, "thread stop lines at unload", "%d stop lines, want %d", stop_lines,
          x->stop_lines);
    check(refusals == x->refusals, "the layer's refusals", "%d \"Could not\" lines, want %d", refusals, x->refusals);
    if (x->parser_only)
        check(foreign == 0, "no layer line outside the parser", "%d lines", foreign);
    check(forbidden_hits == 0, "no warning, oops, bug or unexpected layer line in the log", "%d lines", forbidden_hits);
    check(!thread_present(), "no generator thread after unload", "tachyx_cpu_gene still runs");
    return 0;
}

/* ----------------------------------------------------------------- init */

/* The init of a guest without a shell: what kernel/guest/init does with
 * busybox, with system calls. Module files and the list of the kernel's own
 * modules (kernel-modules, one file name a line) are in MODULE_DIR. */
#define MODULE_DIR "/lib/tachyx/"

static int step(const char *name, int ok, const char *why)
{
    check(ok, name, "%s", why);
    return ok;
}

/* Loads FILE of MODULE_DIR. */
static int load_lib_module(const char *file, const char *params)
{
    char path[256];
    snprintf(path, sizeof path, MODULE_DIR "%s", file);
    return load_module(path, params);
}

/* Adds a netlink attribute; returns the new end. */
static size_t nl_attr(uint8_t *msg, size_t at, uint16_t type, const void *data, size_t len)
{
    struct rtattr *a = (struct rtattr *)(msg + at);
    a->rta_type = type;
    a->rta_len = (unsigned short)RTA_LENGTH(len);
    if (len)
        memcpy(RTA_DATA(a), data, len);
    return at + RTA_ALIGN(a->rta_len);
}

static void nl_close(uint8_t *msg, size_t start, size_t end)
{
    ((struct rtattr *)(msg + start))->rta_len = (unsigned short)(end - start);
}

/* ip link add NAME type veth peer name PEER */
static int make_veth(const char *name, const char *peer)
{
    uint8_t msg[512] __attribute__((aligned(4)));
    memset(msg, 0, sizeof msg);
    struct nlmsghdr *h = (struct nlmsghdr *)msg;
    h->nlmsg_type = RTM_NEWLINK;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    h->nlmsg_seq = 1;
    size_t at = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    at = nl_attr(msg, at, IFLA_IFNAME, name, strlen(name) + 1);
    size_t linkinfo = at;
    at = nl_attr(msg, at, IFLA_LINKINFO, NULL, 0);
    at = nl_attr(msg, at, IFLA_INFO_KIND, "veth", 5);
    size_t data = at;
    at = nl_attr(msg, at, IFLA_INFO_DATA, NULL, 0);
    size_t peer_at = at;
    at = nl_attr(msg, at, VETH_INFO_PEER, NULL, 0);
    at += sizeof(struct ifinfomsg);
    at = nl_attr(msg, at, IFLA_IFNAME, peer, strlen(peer) + 1);
    nl_close(msg, peer_at, at);
    nl_close(msg, data, at);
    nl_close(msg, linkinfo, at);
    h->nlmsg_len = (uint32_t)at;

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    int err = 0;
    if (sendto(fd, msg, at, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) {
        err = -errno;
    } else {
        uint8_t reply[512] __attribute__((aligned(4)));
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        const struct nlmsghdr *r = (const struct nlmsghdr *)reply;
        if (n < (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)) || r->nlmsg_type != NLMSG_ERROR)
            err = -EPROTO;
        else
            err = ((const struct nlmsgerr *)NLMSG_DATA(r))->error;
    }
    close(fd);
    return err;
}

static int link_set(const char *name, int up)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    int err = 0;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        err = -errno;
    } else {
        ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            err = -errno;
    }
    close(fd);
    return err;
}

static void print_log_tail(int lines)
{
    int size = klogctl(10, NULL, 0);
    char *buf = size > 0 ? malloc((size_t)size + 1) : NULL;
    int n = buf ? klogctl(3, buf, size) : -1;
    if (n <= 0) {
        free(buf);
        return;
    }
    buf[n] = '\0';
    char *p = buf + n;
    for (int seen = 0; p > buf && seen <= lines; p--)
        if (p[-1] == '\n')
            seen++;
    printf("---- kernel log\n%s", p);
    free(buf);
}

__attribute__((noreturn)) static void guest_init(void)
{
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);

    struct utsname u;
    uname(&u);
    printf("TACHYX-GUEST: up, kernel %s, %ld processors\n", u.release, sysconf(_SC_NPROCESSORS_ONLN));

    char text[160];
    int reduced = read_file(MODULE_DIR "scenario", text, sizeof text) >= 0 && strncmp(text, "reduced", 7) == 0;
    char why[160];
    FILE *list = fopen(MODULE_DIR "kernel-modules", "r");
    char line[128];
    while (list && fgets(line, sizeof line, list)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (!line[0])
            continue;
        int rc = load_lib_module(line, "");
        snprintf(why, sizeof why, "%s", strerror(-rc));
        snprintf(text, sizeof text, "load %s", line);
        step(text, rc == 0, why);
    }
    if (list)
        fclose(list);

    int rc = make_veth("veth1", "veth0");
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("veth pair", rc == 0, why);
    rc = link_set("veth0", 1);
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("veth0 up", rc == 0, why);
    rc = link_set("veth1", 1);
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("veth1 up", rc == 0, why);
    rc = load_lib_module("tachyx_plat.ko", "log_levels=0xd");
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("load tachyx_plat", rc == 0, why);
    rc = load_lib_module("tachyx_svc.ko", "rx_dev=veth1");
    snprintf(why, sizeof why, "%s", strerror(-rc));
    if (step("load tachyx_svc", rc == 0, why))
        scenario(reduced);

    rc = unload_module("tachyx_svc");
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("unload tachyx_svc", rc == 0, why);
    rc = unload_module("tachyx_plat");
    snprintf(why, sizeof why, "%s", strerror(-rc));
    step("unload tachyx_plat", rc == 0, why);
    log_check(reduced ? &kLogReduced : &kLogFull);
    if (failed != 0)
        print_log_tail(60);

    printf("TACHYX-GUEST: VERDICT %s PASSED %d FAILED %d\n", failed == 0 ? "PASS" : "FAIL", passed, failed);
    fflush(stdout);
    sync();
    /* A restart, not a power-off: the stages run qemu with -no-reboot, so
     * this ends the emulator, and Malta without PCI has no power-off. */
    reboot(RB_AUTOBOOT);
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (getpid() == 1)
        guest_init();
    int reduced = argc == 3 && strcmp(argv[2], "reduced") == 0;
    if ((argc == 2 || reduced) && strcmp(argv[1], "run") == 0)
        scenario(reduced);
    else if ((argc == 2 || reduced) && strcmp(argv[1], "log") == 0)
        log_check(reduced ? &kLogReduced : &kLogFull);
    else if (argc == 3 && strcmp(argv[1], "measure") == 0 && atof(argv[2]) > 0)
        measure(atof(argv[2]));
    else {
        fprintf(stderr, "usage: %s run|log [reduced] | measure SECONDS\n", argv[0]);
        return 2;
    }
    printf("COUNTS %d %d\n", passed, failed);
    return failed != 0;
}
