/*
 * The guest's test program (static ARM binary), run by the guest's init.
 *
 *   tachyx_guest_test run   the scenario, with the modules loaded: an analyzer
 *                           run over STREAM packets sent on veth0 (plain and
 *                           double-tagged) and received by the service module
 *                           on veth1; CPU generator runs started by a STREAM
 *                           packet (socket-buffer and fast-buffer templates)
 *                           whose clones the counting device counts; a
 *                           hardware-generator start; the disables.
 *   tachyx_guest_test log   after the modules are unloaded: the kernel log
 *                           holds the layer's lines in order, the thread's
 *                           stop line, and no warning, oops or bug.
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
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CTL_DIR "/sys/kernel/debug/tachyx/"
#define TX_IF "veth0"
#define TX_DEV_NAME "tachyxtx0"
#define OVERHEAD 24u

static int passed, failed;

static void check(int ok, const char *name, const char *fmt, ...)
{
    if (ok) {
        passed++;
        printf("ok   %s\n", name);
    } else {
        failed++;
        printf("FAIL %s: ", name);
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        printf("\n");
    }
    fflush(stdout);
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* ------------------------------------------------------------- control */

static int write_str(const char *path, const char *s)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, s, strlen(s));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

static int read_str(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    size_t have = 0;
    ssize_t n;
    while (have + 1 < size && (n = read(fd, buf + have, size - 1 - have)) > 0)
        have += (size_t)n;
    buf[have] = '\0';
    close(fd);
    return 0;
}

/* Runs one control command and returns its result (the layer's, or an
 * error of the control interface). */
static int ctl(const char *fmt, ...)
{
    char cmd[128], rc[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    int err = write_str(CTL_DIR "ctl", cmd);
    if (err != 0)
        return err;
    if (read_str(CTL_DIR "ctl", rc, sizeof rc) != 0)
        return -9999;
    return atoi(rc);
}

static void set_state(unsigned state)
{
    char s[16];
    snprintf(s, sizeof s, "%u", state);
    write_str(CTL_DIR "state", s);
}

/* The result file: "key value" pairs. */
struct result {
    char text[1024];
};

static void read_result(struct result *r)
{
    if (read_str(CTL_DIR "result", r->text, sizeof r->text) != 0)
        r->text[0] = '\0';
}

static long get(const struct result *r, const char *key)
{
    size_t k = strlen(key);
    const char *p = r->text;
    while ((p = strstr(p, key)) != NULL) {
        int starts = p == r->text || p[-1] == ' ' || p[-1] == '\n';
        if (starts && p[k] == ' ')
            return strtol(p + k + 1, NULL, 10);
        p += k;
    }
    return -999999;
}

static long value(const char *key)
{
    struct result r;
    read_result(&r);
    return get(&r, key);
}

/* Polls until key reads want; returns the last value read. */
static long wait_for(const char *key, long want, long deadline_ms)
{
    long end = now_ms() + deadline_ms, v;
    for (;;) {
        v = value(key);
        if (v == want || now_ms() > end)
            return v;
        sleep_ms(20);
    }
}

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
        if (read_str(path, comm, sizeof comm) == 0 && strncmp(comm, "tachyx_cpu_gene", 15) == 0)
            found = 1;
    }
    if (d)
        closedir(d);
    return found;
}

/* -------------------------------------------------------------- frames */

#define SRC_ADDR 0x0a000001u /* 10.0.0.1 */
#define DST_ADDR 0x0a000002u /* 10.0.0.2 */
#define SRC_PORT 5001
#define DST_PORT 5002
#define PAYLOAD_BYTES 64

enum { PAYLOAD_STREAM, PAYLOAD_OTHER };

static size_t put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return 2;
}

static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint16_t ip_checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* An Ethernet frame of the test flow (or with dport changed), with two VLAN
 * tags (802.1ad outside 802.1Q) when tagged; returns its length. */
static size_t build_frame(uint8_t *f, int tagged, uint16_t dport, int payload, uint32_t copies, uint32_t kbps)
{
    static const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    static const uint8_t src_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    size_t n = 0;
    memcpy(f, dst_mac, 6);
    memcpy(f + 6, src_mac, 6);
    n = 12;
    if (tagged) {
        n += put16(f + n, 0x88a8);
        n += put16(f + n, 100);
        n += put16(f + n, 0x8100);
        n += put16(f + n, 200);
    }
    n += put16(f + n, 0x0800);

    uint8_t *ip = f + n;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, 20 + 8 + PAYLOAD_BYTES);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, SRC_ADDR);
    put32(ip + 16, DST_ADDR);
    put16(ip + 10, ip_checksum(ip, 20));

    uint8_t *udp = ip + 20;
    put16(udp, SRC_PORT);
    put16(udp + 2, dport);
    put16(udp + 4, 8 + PAYLOAD_BYTES);
    put16(udp + 6, 0);

    uint8_t *pl = udp + 8;
    memset(pl, 0, PAYLOAD_BYTES);
    memcpy(pl, payload == PAYLOAD_STREAM ? "STREAM........." : "NOTSTREAM......", 15);
    put32(pl + 16, copies);
    put32(pl + 20, kbps);
    return n + 20 + 8 + PAYLOAD_BYTES;
}

static int tx_sock = -1;
static int tx_ifindex;

static int send_frames(int count, int tagged, uint16_t dport, int payload, uint32_t copies, uint32_t kbps)
{
    uint8_t f[256];
    size_t len = build_frame(f, tagged, dport, payload, copies, kbps);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = tx_ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, f, 6);
    for (int i = 0; i < count; i++) {
        if (sendto(tx_sock, f, len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)len) {
            printf("sendto: %s\n", strerror(errno));
            return -1;
        }
    }
    return (int)len;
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
    check(get(&r, "overhead") == (long)(14 + 28 + OVERHEAD), "overhead of the last matching frame",
          "overhead %ld", get(&r, "overhead"));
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

static int scenario(void)
{
    /* One processor sends everything, so frames reach the receive hook in
     * the order they were sent. */
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    tx_sock = socket(AF_PACKET, SOCK_RAW, 0);
    tx_ifindex = (int)if_nametoindex(TX_IF);
    check(tx_sock >= 0 && tx_ifindex > 0, "packet socket on " TX_IF, "socket %d ifindex %d: %s", tx_sock,
          tx_ifindex, strerror(errno));
    if (tx_sock < 0 || tx_ifindex <= 0)
        return 1;
    struct result r;
    read_result(&r);
    check(get(&r, "get_rc") == 0 && get(&r, "state") == 0 && get(&r, "timers") == 1 && get(&r, "running") == 0,
          "service loaded: layer constructed, one timer allocated", "%s", r.text);
    check(thread_present(), "generator thread started at construction", "no tachyx_cpu_gene task");

    analyzer_run();
    generator_run("skb", 2000, 1000, 1);
    generator_run("fkb", 200, 100000, 0);
    hardware_run();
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

/* The layer's lines, in the order the scenario makes them. */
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

/* Texts that must appear on no line of the log. */
static const char *const kForbidden[] = {
    "WARNING", "BUG:", "BUG at", "Oops", "scheduling while atomic", "Unable to handle", "Internal error",
    "Call trace", "Backtrace", "unregister_netdevice: waiting", "still allocated", "Could not",
    "Invalid STREAM", "refcount_t",
};

static int log_check(void)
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

    size_t next = 0, nexpected = sizeof kExpected / sizeof kExpected[0];
    int forbidden_hits = 0, stop_lines = 0, first_seen = 0;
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
        if (strncmp(line, "Allocated EXT_TIMER", 19) == 0)
            first_seen = 1;
        for (size_t i = 0; i < sizeof kForbidden / sizeof kForbidden[0]; i++) {
            if (strstr(line, kForbidden[i]) != NULL) {
                forbidden_hits++;
                printf("  forbidden: %s\n", line);
            }
        }
        if (strcmp(line, "kthread_should_stop detected on tachyx_cpu_generator_thread") == 0)
            stop_lines++;
        if (next < nexpected && line_matches(line, kExpected[next]))
            next++;
    }
    check(first_seen, "the log reaches back to the layer's construction", "log buffer too small");
    check(next == nexpected, "the layer's lines, in order", "missing from line %zu on: %s", next,
          next < nexpected ? kExpected[next] : "");
    check(stop_lines == 1, "one thread stop line at unload", "%d stop lines", stop_lines);
    check(forbidden_hits == 0, "no warning, oops, bug or layer error in the log", "%d lines", forbidden_hits);
    check(!thread_present(), "no generator thread after unload", "tachyx_cpu_gene still runs");
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "run") == 0)
        scenario();
    else if (argc == 2 && strcmp(argv[1], "log") == 0)
        log_check();
    else {
        fprintf(stderr, "usage: %s run|log\n", argv[0]);
        return 2;
    }
    printf("COUNTS %d %d\n", passed, failed);
    return failed != 0;
}
